// An export of a repository whose names and texts hold markup, quotes, control characters,
// characters beyond the BMP, carriage returns and bytes that are not UTF-8, in streams, files,
// users, changes, issue types, issues, history, views, projects, file types, policy sets,
// clients and events: libxml2 and Python's xml.etree read the whole document, and each stored
// text reads back as it was stored (docs/formats/repository-export.md); the texts that were not
// UTF-8 read back mended and are reported with W0463.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ExportFixture.h"
#include "ExportReader.h"
#include "support/TempDir.h"
#include "vdb/tables/ClientTables.h"

namespace KORVAN::VSO::Test {
namespace {

// Markup, quoted: "a<b&c]]>d"e'f\g".
const std::string kMarkup = "a<b&c]]>d\"e'f\\g";
// Starts and ends with a quote of its own.
const std::string kQuoted = "\"q\"";
// Control characters: base64.
const std::string kControl = "c\x01t\x1bl\x7f";
// Carriage returns, alone and before a line feed, and a tab.
const std::string kLineEnds = "line\r\nend\r\tx";
// Characters beyond the BMP and a euro sign: as they are.
const std::string kWide = "\xF0\x9F\x98\x80 \xE2\x82\xAC";
// U+FFFE and U+FFFF: base64.
const std::string kNonCharacters = "x\xEF\xBF\xBE\xEF\xBF\xBF";
// Not UTF-8 (property list texts only: records refuse it) and what the export makes of it.
const std::string kInvalid = "bad\xFF\xC3(";
const std::string kMended = "bad\xEF\xBF\xBD\xEF\xBF\xBD(";

// The server refuses new names with control characters; the two files whose names hold them
// are added under plain names, which their change items are then given (as names stored before
// that refusal still are).
const std::vector<std::pair<std::string, std::string>> kStoredNames = {
    {"f-control.txt", "f\x01\r\xF0\x9F\x98\x80.txt"}, {"g-return.txt", "g\r.txt"}};

const char* const kHostileHistory =
    "user alice\n"
    "user \"u<&>\\\"'\" \"m<&>@x.org\"\n"
    "user \"u\\x01\\r\\xF0\\x9F\\x98\\x80\"\n"
    "stream \"S&']]\"\n"
    "stream \"S\\x01\\r\\xEF\\xBF\\xBF\" base \"S&']]\"\n"
    "change \"S&']]\" alice 2024-01-01T00:00:00Z \"d<&]]>\\r\\n\\x02\"\n"
    "  add \"f<&\\\"'.txt\" \"x\"\n"
    "  add \"f-control.txt\" \"y\"\n"
    "end\n"
    "change \"S\\x01\\r\\xEF\\xBF\\xBF\" \"u<&>\\\"'\" 2024-01-02T00:00:00Z \"\\\"quoted\\\"\"\n"
    "  add \"g-return.txt\" \"z\"\n"
    "end\n";

class HostileTextsTest : public ExportFixture {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    // A name the server refuses stops the build; its message says which.
    try {
      Build(kHostileHistory);
      StoreHostileItemNames();
    } catch (const EBaseException& error) {
      FAIL() << error.GetMessageText();
    }
    AddRecords([this] { AddHostileRecords(); });
  }

  // Expects the value under the key (its item's id, "/", its element).
  void Expect(const std::string& key, const std::string& value) {
    m_expected.push_back({key, value});
  }

  // The change items of the files named in kStoredNames take their hostile names.
  void StoreHostileItemNames() {
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    VDB::CIterator items(m_repository->GetChangeItemTable(), 0, &transaction);
    std::vector<VDB::TChangeItemRecord> renamed;
    VDB::TChangeItemRecord item;
    for (bool found = items.GetFirst(item); found; found = items.GetNext(item)) {
      for (const auto& [plain, hostile] : kStoredNames) {
        if (item.Path.GetCount() == 0 || item.Path.GetName() != plain) continue;
        VCM::CFilePath path;
        for (std::uint32_t i = 0; i + 1 < item.Path.GetCount(); ++i)
          path.AppendComponent(item.Path.GetComponent(i));
        path.AppendComponent(hostile);
        item.Path = path;
        renamed.push_back(item);
      }
    }
    ASSERT_EQ(renamed.size(), kStoredNames.size());
    for (VDB::TChangeItemRecord& record : renamed) {
      VDB::TChangeItemRecord locked = record;
      ASSERT_TRUE(items.GetEqual(locked, true));
      items.Update(record);
    }
    items.Close();
    transaction.Commit();
  }

  void AddHostileRecords() {
    const std::uint32_t repository = m_repository->GetRecord().ID;
    VDB::TIssueTypeRecord type;
    type.Name = kMarkup;
    type.IssueRefFormat = kControl;
    Put(m_application->GetIssueTypeTable(), type, true);
    const std::string typeId = "issuetype-" + std::to_string(type.ID);
    Expect(typeId + "/Name", kMarkup);
    Expect(typeId + "/IssueRefFormat", kControl);

    VDB::CIssueFieldTable fieldTable(*m_application->GetDatabase());
    ASSERT_TRUE(fieldTable.Open());
    auto field = [&](const std::string& name, std::uint8_t valueType, const std::string& label,
                     const std::string& defaultText, const std::string& values) {
      VDB::TIssueFieldRecord record;
      record.Type = type.ID;
      record.Name = name;
      record.Label = label;
      record.ValueType = valueType;
      record.Default = defaultText;
      record.Values = values;
      Put(&fieldTable, record, true);
      const std::string id = "issuefield-" + std::to_string(record.ID);
      Expect(id + "/Name", name);
      Expect(id + "/Label", label);
      return record.ID;
    };
    const std::uint32_t text =
        field(kLineEnds, VDB::TIssueFieldRecord::kValueString, kWide, kNonCharacters, "");
    Expect("issuefield-" + std::to_string(text) + "/StringDefaultValue", kNonCharacters);
    const std::uint32_t number = field("n", VDB::TIssueFieldRecord::kValueInteger, kQuoted, "", "");
    const std::uint32_t choice =
        field(kQuoted, VDB::TIssueFieldRecord::kValueEnum, kControl, "", kMarkup + ";" + kControl);
    Expect("issuefield-" + std::to_string(choice) + "/Value", kMarkup);
    Expect("issuefield-" + std::to_string(choice) + "/Value", kControl);
    const std::uint32_t date = field("d", VDB::TIssueFieldRecord::kValueDate, "D", "", "");

    VDB::TIssueStateRecord state;
    state.IssueTypeID = type.ID;
    state.Name = kLineEnds;
    state.Label = kControl;
    Put(m_application->GetIssueStateTable(), state, true);
    Expect("issuestate-" + std::to_string(state.ID) + "/Name", kLineEnds);
    Expect("issuestate-" + std::to_string(state.ID) + "/Label", kControl);
    VDB::TIssueActionRecord action;
    action.Type = type.ID;
    action.Name = kControl;
    action.Label = kWide;
    action.EndState = state.ID;
    Put(m_application->GetIssueActionTable(), action, true);
    Expect("issueaction-" + std::to_string(action.ID) + "/Name", kControl);
    Expect("issueaction-" + std::to_string(action.ID) + "/Label", kWide);

    // The values of an integer field may be anything stored before values were checked: a
    // forged element stays a text.
    const std::string forged = "1</IntegerValue><StringValue>forged</StringValue><IntegerValue>2";
    VDB::TIssueRecord issue;
    issue.Type = type.ID;
    issue.Ref = kMarkup;
    issue.State = state.ID;
    issue.FieldValues.SetString(static_cast<std::uint16_t>(text), kControl);
    issue.FieldValues.SetString(static_cast<std::uint16_t>(number), forged);
    issue.FieldValues.SetString(static_cast<std::uint16_t>(choice), kLineEnds);
    issue.FieldValues.SetString(static_cast<std::uint16_t>(date), kQuoted);
    Put(m_repository->GetIssueTable(), issue);
    const std::string issueId = "issue-" + std::to_string(issue.ID);
    Expect(issueId + "/Reference", kMarkup);
    Expect("/StringValue", kControl);
    Expect("/IntegerValue", forged);
    Expect("/EnumValue", kLineEnds);
    Expect("/DateValue", kQuoted);
    VDB::TIssueRecord mended;
    mended.Type = type.ID;
    mended.Ref = kWide;
    mended.State = state.ID;
    mended.FieldValues.SetString(static_cast<std::uint16_t>(text), kInvalid);
    Put(m_repository->GetIssueTable(), mended);
    m_mendedIssue = "issue-" + std::to_string(mended.ID);
    Expect(m_mendedIssue + "/Reference", kWide);
    Expect("/StringValue", kMended);

    // One history entry per change, so that each change (with its items) is exported.
    const std::string completions[] = {"1<2&3>\r", kControl, "9" + kInvalid};
    for (const std::string& completion : completions) {
      VDB::TIssueHistoryRecord entry;
      entry.IssueID = issue.ID;
      entry.ChangeRef = Change(completion == kControl ? "\"quoted\"" : "d<&]]>\r\n\x02").RefNo;
      entry.ActionID = action.ID;
      entry.OperatorID = UserId("alice");
      entry.Description = completion == kControl ? kLineEnds : kMarkup;
      entry.Properties.SetString(1, completion);
      entry.TimeStamp = Day(1);
      Put(m_repository->GetIssueHistoryTable(), entry);
      const std::string id = "issuehistory-" + std::to_string(entry.ID);
      Expect(id + "/Description", entry.Description);
      if (completion == completions[2]) {
        m_mendedHistory = id;
        Expect(id + "/CompletionTime", "9" + kMended);
      } else {
        Expect(id + "/CompletionTime", completion);
      }
    }

    VDB::TIssueViewRecord view;
    view.Name = kMarkup + "\r";
    view.FilterTypes.Add(type.ID);
    view.Filters.SetString(static_cast<std::uint16_t>(type.ID), "<BOOL>1</BOOL>");
    Put(m_repository->GetIssueViewTable(), view);
    m_issueView = view.ID;
    Expect("repos-" + std::to_string(repository) + "/Name", kMarkup + "\r");

    VDB::TStreamDataRecord project;
    project.Name = kControl;
    project.Description = kMarkup;
    project.Type = VDB::TStreamDataRecord::kTypeProject;
    Put(m_repository->GetStreamDataTable(), project);
    Expect("streamdata-" + std::to_string(project.ID) + "/Name", kControl);
    Expect("streamdata-" + std::to_string(project.ID) + "/Description", kMarkup);

    VDB::TMIMERecord fileType;
    fileType.Type = "text/x-hostile";
    fileType.Description = kLineEnds;
    fileType.Filters = kQuoted + "," + kControl;
    Put(m_repository->GetMIMETable(), fileType);
    Expect("repos-" + std::to_string(repository) + "/Description", kLineEnds);
    Expect("repos-" + std::to_string(repository) + "/Extension", kQuoted);
    Expect("repos-" + std::to_string(repository) + "/Extension", kControl);

    VDB::TPolicySetRecord set;
    set.Name = kMarkup;
    set.Description = kControl;
    set.Repos = repository;
    set.Stream = Stream("S&']]").ID;
    set.PolicySet.SetString(21, kLineEnds);
    set.PolicySet.SetString(22, kInvalid);
    Put(m_application->GetPolicySetTable(), set, true);
    m_mendedPolicySet = "policyset-" + std::to_string(set.ID);
    Expect(m_mendedPolicySet + "/Name", kMarkup);
    Expect(m_mendedPolicySet + "/Description", kControl);
    Expect(m_mendedPolicySet + "/StringValue", kLineEnds);
    Expect(m_mendedPolicySet + "/StringValue", kMended);

    VDB::TClientIdentityRecord client;
    client.HostName = kControl + kWide;
    client.UserID = UserId("alice");
    Put(m_repository->GetClientIdentityTable(), client);
    Expect("client-" + std::to_string(client.ID) + "/Name", kControl + kWide);

    VDB::TEventRecord event;
    event.MsgID = VSM::Event::E0254;
    event.Repos = repository;
    event.Param1 = kMarkup + kControl;
    event.Timestamp = Day(2);
    Put(m_application->GetEventTable(), event, true);
    Expect("/Message", "Handled exception generating xml (" + kMarkup + kControl + ").");

    // The names the script made.
    Expect("stream-" + std::to_string(Stream("S&']]").ID) + "/Name", "S&']]");
    Expect("stream-" + std::to_string(Stream("S\x01\r\xEF\xBF\xBF").ID) + "/Name",
           "S\x01\r\xEF\xBF\xBF");
    Expect("user-" + std::to_string(UserId("u<&>\"'")) + "/Name", "u<&>\"'");
    Expect("user-" + std::to_string(UserId("u<&>\"'")) + "/Email", "m<&>@x.org");
    Expect("user-" + std::to_string(UserId("u\x01\r\xF0\x9F\x98\x80")) + "/Name",
           "u\x01\r\xF0\x9F\x98\x80");
    Expect("change-" + std::to_string(Change("d<&]]>\r\n\x02").RefNo) + "/Description",
           "d<&]]>\r\n\x02");
    Expect("change-" + std::to_string(Change("\"quoted\"").RefNo) + "/Description", "\"quoted\"");
  }

  // Whether the reader found the value under the key; a key "/name" matches any item's name.
  static bool Found(const std::vector<TExportValue>& values, const TExportValue& wanted) {
    for (const TExportValue& value : values) {
      const bool keyMatches = wanted.Key.front() == '/'
                                  ? value.Key.size() >= wanted.Key.size() &&
                                        value.Key.compare(value.Key.size() - wanted.Key.size(),
                                                          wanted.Key.size(), wanted.Key) == 0
                                  : value.Key == wanted.Key;
      if (keyMatches && value.Value == wanted.Value) return true;
    }
    return false;
  }

  std::vector<TExportValue> m_expected;
  std::string m_mendedIssue;
  std::string m_mendedHistory;
  std::string m_mendedPolicySet;
};

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return hex;
}

TEST_P(HostileTextsTest, TheExportReadsBackUnderLibxml2AndPython) {
  const std::string schema = "x\"<&>\r\n.xsd";
  const TReceived received = ExportThroughTarget(kAllParts, schema);
  EXPECT_EQ(received.Ends, std::vector<std::uint16_t>{XMLGeneratorMessage::kComplete});
  const std::string document = Joined(received);

  CExportReader reader;
  ASSERT_TRUE(reader.Read(document)) << document;
  EXPECT_EQ(reader.SchemaLocation, schema);
  for (const TExportValue& wanted : m_expected)
    EXPECT_TRUE(Found(reader.Values, wanted)) << wanted.Key << " " << Hex(wanted.Value);
  // Every path component of the script's files.
  for (const char* name : {"f<&\"'.txt", "f\x01\r\xF0\x9F\x98\x80.txt", "g\r.txt"})
    EXPECT_TRUE(Found(reader.Values, {"/Item", name})) << Hex(name);

  // The texts that were not UTF-8, each with W0463 naming its element and item.
  std::vector<std::string> warnings;
  for (const auto& event : m_events)
    if (event.Code == std::string("W0463")) warnings.push_back(event.Text);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"Failed to send 'CompletionTime' for item with id '" +
                                          m_mendedHistory + "'. The record is invalid.",
                                      "Failed to send 'StringValue' for item with id '" +
                                          m_mendedIssue + "'. The record is invalid.",
                                      "Failed to send 'StringValue' for item with id '" +
                                          m_mendedPolicySet + "'. The record is invalid."}));

  // Python reads the same values.
  KORVAN::Test::TempDir temp;
  const std::string path = (temp.Path() / "export.xml").string();
  const std::string out = (temp.Path() / "values.txt").string();
  std::ofstream(path, std::ios::binary) << document;
  ASSERT_EQ(
      std::system(("python3 '" KORVAN_XMLEXPORT_READER "' '" + path + "' > '" + out + "'").c_str()),
      0);
  std::ifstream lines(out, std::ios::binary);
  std::vector<std::string> python;
  for (std::string line; std::getline(lines, line);) python.push_back(line);
  std::vector<std::string> libxml2;
  for (const TExportValue& value : reader.Values)
    libxml2.push_back(value.Key + "\t" + Hex(value.Value));
  EXPECT_EQ(python, libxml2);
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(HostileTextsTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
