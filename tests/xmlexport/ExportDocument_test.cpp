// The repository XML export document on the shared fixture: the golden document with every
// part, its well-formedness (xmllint) and the integrity of its references, and what each
// option changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ExportFixture.h"
#include "support/TempDir.h"
#include "xmlexport/CIssueTypeGenerator.h"

namespace KORVAN::VSO::Test {
namespace {

// Opens in binary mode so the comparison sees the file's bytes with no newline translation. A file
// that cannot be opened gives an empty string, so a missing golden file shows up as a content
// mismatch and not as an open error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The refids that name no id. A TaskHistoryAction's ChangesetRef is passed over when
// `taskChangesMayDangle`: the history names its change whether or not the change is exported.
std::vector<std::string> DanglingReferences(const std::string& document,
                                            bool taskChangesMayDangle) {
  // The ids are gathered from the whole document before any reference is checked, so an element
  // may be referred to before the place where it is written.
  std::set<std::string> ids;
  // The leading space keeps refid attributes out: in ` refid="x"` the letters `id=` follow an f,
  // not a space.
  const std::regex id(" id=\"([^\"]+)\"");
  for (std::sregex_iterator it(document.begin(), document.end(), id), end; it != end; ++it)
    ids.insert((*it)[1]);
  std::vector<std::string> dangling;
  std::istringstream lines(document);
  std::string line;
  // Holds the last element opened on a line of its own. Closing tags do not reset it, so it is the
  // nearest opening line above and not a true parent stack.
  std::string openElement;
  // Matches an empty element whose sole attribute is refid, capturing the element name and the
  // target.
  const std::regex ref("<(\\w+) refid=\"([^\"]+)\"/>");
  // Must match the whole line, so lines such as `<Name>x</Name>` or `<XRef refid="x"/>` leave
  // openElement as it was.
  const std::regex open("^\\t*<(\\w+)( id=\"[^\"]*\")?>$");
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_match(line, match, open)) openElement = match[1];
    // Reuses match, which is fine because openElement already holds its own copy of the name. One
    // reference is looked at per line.
    if (!std::regex_search(line, match, ref) || ids.count(match[2]) != 0) continue;
    if (taskChangesMayDangle && openElement == "TaskHistoryAction" && match[1] == "ChangesetRef")
      continue;
    // The whole line is kept, indentation included, so a failed comparison prints the element that
    // refers to nothing.
    dangling.push_back(line);
  }
  return dangling;
}

// The document without its indentation.
std::string Flat(std::string document) {
  // Tabs go but newlines stay, so expected fragments put "\n" between elements and need not know
  // their depth.
  document.erase(std::remove(document.begin(), document.end(), '\t'), document.end());
  return document;
}

class ExportDocumentTest : public ExportFixture {
 protected:
  // The test data macro must expand to a string literal, since it is joined to "/export." by
  // literal concatenation. The result ends in export.sqlite.xml for SQLite and in
  // export.native.xml for any other back end.
  std::string GoldenPath() const {
    return std::string(KORVAN_XMLEXPORT_TEST_DATA "/export.") +
           (GetParam() == CRepositoryBuilder::EBackEnd::kSQLite ? "sqlite" : "native") + ".xml";
  }
  // Walks the stream table and returns the first record marked as a folder. With none it records a
  // non-fatal failure and returns 0, so the calling test still runs on and is reported as failed.
  std::uint32_t FolderStreamId() {
    VDB::CIterator streams(m_repository->GetStreamTable(), 0);
    VDB::TStreamRecord stream;
    for (bool found = streams.GetFirst(stream); found; found = streams.GetNext(stream))
      if (stream.IsFolder != 0) return stream.ID;
    ADD_FAILURE() << "no folder stream";
    return 0;
  }
};

// Every part of the document, compared byte for byte with the golden file (one per back end: the
// server records they start with differ); it is well-formed and its references resolve.
TEST_P(ExportDocumentTest, GoldenDocument) {
  const std::string document = Export(kAllParts, {}, m_issueView);
  const std::string golden = GoldenPath();
  // Setting the variable, even to an empty value, rewrites the golden file first, so the
  // comparison below then reads back what was just written. The temporary stream closes at the end
  // of the statement, before ReadFile opens the file.
  if (std::getenv("KORVAN_UPDATE_GOLDEN") != nullptr) std::ofstream(golden) << document;
  EXPECT_EQ(document, ReadFile(golden));

  KORVAN::Test::TempDir temp;
  const std::string path = (temp.Path() / "export.xml").string();
  std::ofstream(path) << document;
  // Needs xmllint on the path: if the shell cannot find it, the status is non-zero and the test
  // fails.
  EXPECT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0);
  // No time window is set here, so even the change references of the task history have to resolve.
  EXPECT_EQ(DanglingReferences(document, false), std::vector<std::string>{});
  // Events of this repository and of none; one of another repository and one whose message row
  // is outside the catalogue are passed over.
  EXPECT_EQ(Count(document, "<Event>"), 2u);
  // Both counts are unsigned, so the sum is zero only when neither text occurs.
  EXPECT_EQ(Count(document, "elsewhere") + Count(document, "no such row"), 0u);
  EXPECT_EQ(Count(document, "<Name>[Deleted]</Name>"), 1u);

  // The children of Repository and of the root, in their order.
  std::vector<std::string> repository, root;
  std::istringstream lines(document);
  std::string line;
  // Captures the indentation and the name of an opening or empty element; a closing tag fails
  // because a slash follows its "<".
  const std::regex child("^(\\t*)<(\\w+)[ >/]");
  bool inRepository = false;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (line.rfind("\t\t<Repository ", 0) == 0) inRepository = true;
    if (line == "\t\t</Repository>") inRepository = false;
    if (!std::regex_search(line, match, child)) continue;
    // Depth is the number of tabs: the root has none, its children one, Repository two and the
    // children of Repository three.
    if (inRepository && match[1].length() == 3) repository.push_back(match[2]);
    if (match[1].length() == 1) root.push_back(match[2]);
  }
  EXPECT_EQ(repository,
            (std::vector<std::string>{"Name", "Projects", "IssueTypes", "Streams", "Files",
                                      "Folders", "FileTypes", "Clients", "IssueView"}));
  EXPECT_EQ(root, (std::vector<std::string>{"Repositories", "Events", "Policysets", "Policies",
                                            "Users", "Groups"}));
  EXPECT_EQ(document.rfind("<Korvan xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                           "xsi:noNamespaceSchemaLocation=\"korvan.xsd\">\n",
                           0),
            0u);
}

// A revision names the change item by the ID of its change, as the item's own id does; the
// change IDs of the fixture differ from the change numbers.
TEST_P(ExportDocumentTest, RevisionsNameTheirChangeItemsByChangeId) {
  const std::string document = Export(ExportFlag::kChangesets | ExportFlag::kChangesetItems |
                                      ExportFlag::kAllFiles | ExportFlag::kAllFolders);
  // Keeps the next check from passing merely because the document holds no references.
  EXPECT_GT(Count(document, "<ChangesetItemRef "), 4u);
  EXPECT_EQ(DanglingReferences(document, false), std::vector<std::string>{});
}

// With a time window the task history still names its change, which is not exported.
TEST_P(ExportDocumentTest, TaskHistoryNamesChangesOutsideTheWindow) {
  VCM::CPropertyList options;
  options.SetUInt32(ExportOption::kTimeFrom,
                    static_cast<std::uint32_t>(Change("third").Timestamp.GetTicks()));
  const std::string document = Export(kAllParts, options, m_issueView);
  // Ends with the closing quote, so that change-1 would not also match change-12.
  const std::string devChange = "change-" + std::to_string(Change("dev").RefNo) + "\"";
  EXPECT_EQ(Count(Flat(document),
                  "<TaskHistoryAction id=\"streamdataaction-1\">\n"
                  "<OperatorUserRef refid=\"user-" +
                      std::to_string(UserId("bob")) + "\"/>\n<NewOwnerUserRef refid=\"user-" +
                      std::to_string(UserId("carol")) +
                      "\"/>\n<State>InProgress</State>\n<ChangesetRef refid=\"" + devChange + "/>"),
            1u);
  // The leading space restricts the count to elements that define the id, leaving out the refid
  // found above.
  EXPECT_EQ(Count(document, " id=\"" + devChange), 0u);
  // The window starts exactly at this change's timestamp, so finding it shows that the lower bound
  // is inclusive.
  EXPECT_EQ(Count(document, " id=\"change-" + std::to_string(Change("third").RefNo) + "\""), 1u);
}

// Malformed numbers such as "1.2.3" and "4." are written as "0", while a plain "0" is written as
// empty text; well-formed non-zero values pass through unchanged.
TEST(CompletionTimeText, KeptBlankedOrZero) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.5", "1.5"}, {"1.2.3", "0"}, {"4.", "0"}, {"0", ""}, {"", ""}, {"12", "12"}};
  for (const auto& [text, written] : cases)
    EXPECT_EQ(VSX::CIssueTypeGenerator::CompletionTimeText(text), written) << text;
}

// What single options change, as parts of the document that must (or must not) be there.
TEST_P(ExportDocumentTest, OptionsTable) {
  // Present and Absent are searched in the whole flattened document, so an Absent text must not
  // occur legitimately in any other part.
  struct TCase {
    const char* Name;
    std::uint32_t Flags;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> Options;
    std::vector<std::string> Present;
    std::vector<std::string> Absent;
  };
  const std::string user = std::to_string(UserId("alice"));
  // Built at run time because several rows look up stream or task IDs in the fixture. Rows using
  // `kAllParts & ~flag` switch off one part and leave the others on. In "no bounds" a time of 0
  // means unbounded, so changes at both ends stay listed; in the enum row, "<Value>\n" is absent
  // because an empty value is still closed on its own line.
  const std::vector<TCase> cases = {
      {"no issue type details",
       kAllParts & ~ExportFlag::kIssueTypeDetails,
       {},
       {"<IssueType id=\"issuetype-1\">\n<Name>Bug</Name>\n<Fields>",
        "<IssueState id=\"issuestate-2\">\n<Name>Closed</Name>\n</IssueState>",
        "<IssueField id=\"issuefield-1\">\n<Name>Title</Name>\n<ValueType>String</ValueType>\n"
        "</IssueField>"},
       {"<Label>", "<DisplayFieldRef", "<IsActiveState>", "<MaxChars>"}},
      {"no head revisions",
       kAllParts & ~ExportFlag::kHeadRevisions,
       {},
       {"<Files>\n<File id=\"file-1\"/>\n<File id=\"file-2\"/>"},
       {"<HeadRevisions>"}},
      {"no items",
       kAllParts & ~ExportFlag::kChangesetItems,
       {},
       {"<Changeset id=\"change-2\">\n<Name>Alpha/2</Name>\n<Description>first</Description>\n"
        "<ClientRef refid=\"client-1\"/>"},
       {"<Items>", "<ChangesetItemRef"}},
      {"enum values and completion times",
       kAllParts,
       {},
       {"<EnumValues>\n<EnumValue>\n<Value>a</Value>\n</EnumValue>\n<EnumValue>\n<Value></Value>\n"
        "</EnumValue>\n<EnumValue>\n<Value>b</Value>\n</EnumValue>\n</EnumValues>",
        "<CompletionTime>1.5</CompletionTime>", "<CompletionTime>0</CompletionTime>"},
       {"<CompletionTime>1.2.3", "<CompletionTime>4.", "<Value>\n"}},
      {"policy sets bound to a stream", kAllParts, {}, {"<Name>trunk rules</Name>"}, {"unbound"}},
      {"no bounds",
       ExportFlag::kChangesets,
       {{ExportOption::kTimeFrom, 0}, {ExportOption::kTimeTo, 0}},
       {"<Description>first</Description>", "<Description>third</Description>",
        "<Description>dev</Description>"},
       {}},
      {"a folder stream",
       ExportFlag::kChangesets,
       {{ExportOption::kStream, FolderStreamId()}},
       {"<Name>Alpha</Name>\n</Repository>"},
       {"<Streams>"}},
      {"one stream",
       ExportFlag::kChangesets,
       {{ExportOption::kStream, Stream("Box/Spare").ID}},
       {"<Streams>\n<Stream id=\"stream-" + std::to_string(Stream("Box/Spare").ID) +
        "\">\n<Name>Box/Spare</Name>"},
       {"<Name>Trunk</Name>"}},
      {"the project of a task",
       kAllParts,
       {{ExportOption::kProjectItem, m_taskId}},
       {"<Projects>\n<Project id=\"streamdata-1\">\n<Name>Apollo</Name>", "<Name>Form</Name>"},
       {"Gemini"}},
      {"a project",
       kAllParts,
       {{ExportOption::kProjectItem, 1}},
       {"<Project id=\"streamdata-1\">\n<Name>Apollo</Name>", "<Version id=\"streamdata-3\">"},
       {"Gemini"}},
      {"merged changes grouped by issue type",
       ExportFlag::kChangesets | ExportFlag::kMergedChanges | ExportFlag::kMergedIssues,
       {{ExportOption::kFirstStream, Stream("Trunk").ID},
        {ExportOption::kStream, Stream("Dev").ID}},
       {"<IssueTypes>\n<IssueType id=\"issuetype-1\">\n<Name>Bug</Name>\n<States>",
        "<Issues>\n<Issue id=\"issue-1\">\n<Reference>BUG-1</Reference>",
        "<Description>dev</Description>"},
       {"BUG-2", "<Description>first</Description>", "<Name>Trunk</Name>"}},
  };
  // Each case fills a fresh property list, so no option carries over to the next one, and the
  // expectations are non-fatal, so one run reports every mismatch.
  for (const TCase& test : cases) {
    VCM::CPropertyList options;
    for (const auto& [id, value] : test.Options) options.SetUInt32(id, value);
    const std::string document = Flat(Export(test.Flags, options, m_issueView));
    for (const std::string& part : test.Present)
      EXPECT_NE(document.find(part), std::string::npos) << test.Name << ": " << part;
    for (const std::string& part : test.Absent)
      EXPECT_EQ(document.find(part), std::string::npos) << test.Name << ": " << part;
  }
}

// GoogleTest runs TEST_P cases only for an instantiated suite; CompletionTimeText is a plain TEST
// and does not depend on this.
KORVAN_BUILT_REPOSITORY_BACK_ENDS(ExportDocumentTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
