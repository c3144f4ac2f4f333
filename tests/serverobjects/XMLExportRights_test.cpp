// The repository XML export (the view's request 48) holds only what its user may see (SQLite
// and native), through the connection: no stream he may not see, no change item in a folder he
// may not read, no description of a change all of whose items he may not read, no project item
// out of his sight.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repository/ProjectItemValues.h"
#include "serverobjects/CXMLGenerator.h"
#include "serverobjects/DeniedPlacesTest.h"
#include "vdb/tables/StreamDataTables.h"
#include "vdb/tables/StreamTables.h"

namespace KORVAN::VSO::Test {
namespace {

using KORVAN::Test::TFrame;

class XMLExportRightsTest : public DeniedPlacesTest {
 protected:
  // Changesets with their items, every file and folder with their revisions, stream relations,
  // head revisions, clients, users and groups.
  static constexpr std::uint32_t kFlags =
      0x40 | 0x80 | 0x1000 | 0x2000 | 0x8000 | 0x80000 | 0x4 | 0x2;

  // The whole document as the session's user is sent it.
  std::string Export() {
    const std::uint16_t target = Open(48);
    Ask(target, XMLGeneratorRequest::kOptions,
        CRequestBody().Text("korvan.xsd").U32(0).U32(kFlags).Properties());
    const std::vector<TFrame> frames = Ask(target, XMLGeneratorRequest::kStart);
    EXPECT_EQ(MessagesOf(frames, target).back(), XMLGeneratorMessage::kComplete);
    std::string document;
    for (const TFrame& frame : FramesOf(frames, target, XMLGeneratorMessage::kChunk)) {
      const Bytes body = frame.Body();
      document.append(body.begin(), body.end());
    }
    return document;
  }
};

TEST_P(XMLExportRightsTest, TheDocumentHoldsNothingOfThePlacesItsUserMayNotSee) {
  As(m_alice);
  const std::string alice = Export();
  for (const char* shown :
       {"<Item>vault</Item>", "Shadow", "shadow-work", "vault-work", "<Item>key.txt</Item>"})
    EXPECT_NE(alice.find(shown), std::string::npos) << "alice: " << shown;

  As(m_bob);
  const std::string bob = Export();
  for (const char* hidden : {"vault", "Shadow", "shad"})
    EXPECT_EQ(bob.find(hidden), std::string::npos) << "bob: " << hidden;
  // What bob may see is all there: the open file's items, the mixed change's description,
  // and Main and Dev.
  for (const char* shown : {"<Item>o.txt</Item>", "mixed-work", "<Name>Main<", "<Name>Dev<"})
    EXPECT_NE(bob.find(shown), std::string::npos) << "bob: " << shown;
  // The change of the denied folder alone is there, without its description.
  const std::string vaultWork = "id=\"change-" + std::to_string(Change("vault-work").RefNo) + "\"";
  const std::size_t at = bob.find(vaultWork);
  ASSERT_NE(at, std::string::npos);
  const std::size_t end = bob.find("</Changeset>", at);
  EXPECT_EQ(bob.substr(at, end - at).find("<Description>"), std::string::npos);
}

// The projects of the export: an item whose every stream bob may not see ("Shadow", owning the
// stream Shadow and named as it) is left out with what it holds, and so is every history entry
// of it, or naming Shadow's change; the project and a feature of Dev under it stay.
TEST_P(XMLExportRightsTest, TheProjectsHoldNoItemOutOfItsUsersSight) {
  using Item = VDB::TStreamDataRecord;
  const auto add = [this](const std::string& name, std::uint8_t type, std::uint32_t parent,
                          std::uint32_t project, std::uint32_t version, std::uint32_t stream) {
    Item item;
    item.Name = name;
    item.Description = name + " notes";
    item.Type = type;
    item.ParentID = parent;
    item.ProjectID = project;
    item.VersionID = version;
    item.StreamID = stream;
    Add(m_repository->GetStreamDataTable(), item);
    Add(m_repository->GetStreamDataHistoryTable(),
        VRO::MakeStreamDataHistory(item, m_alice, Item()));
    if (stream != 0) {
      VDB::TStreamXRefRecord link;
      link.StreamDataID = item.ID;
      link.StreamID = stream;
      Add(m_repository->GetStreamXRefTable(), link);
    }
    return item;
  };
  const Item project = add("Apollo", Item::kTypeProject, 0, 0, 0, 0);
  const Item shadow = add("Shadow", Item::kTypeVersion, project.ID, project.ID, 0, m_shadow);
  add("shadeline", Item::kTypeFeature, shadow.ID, project.ID, shadow.ID, m_shadow);
  const Item open = add("Release 1", Item::kTypeVersion, project.ID, project.ID, 0, m_main);
  const Item devline = add("devline", Item::kTypeFeature, open.ID, project.ID, open.ID, m_dev);
  Add(m_repository->GetStreamDataHistoryTable(),
      VRO::MakeStreamDataChangesetHistory(Change("shadow-work").RefNo, m_shadow, m_alice,
                                          VRO::kChangeChangeset, devline));
  constexpr std::uint32_t kProjects = 0x400000 | 0x800000 | 0x1000000 | 0x2000000 | 0x40;
  const auto exported = [this] {
    const std::uint16_t target = Open(48);
    Ask(target, XMLGeneratorRequest::kOptions,
        CRequestBody().Text("korvan.xsd").U32(0).U32(kProjects).Properties());
    std::string document;
    for (const TFrame& frame :
         FramesOf(Ask(target, XMLGeneratorRequest::kStart), target, XMLGeneratorMessage::kChunk)) {
      const Bytes body = frame.Body();
      document.append(body.begin(), body.end());
    }
    return document;
  };
  As(m_alice);
  const std::string alice = exported();
  const std::string shadowWork = "change-" + std::to_string(Change("shadow-work").RefNo);
  for (const std::string& shown : std::vector<std::string>{"<Name>Apollo<", "<Name>Shadow<",
                                                           "shadeline", "devline", shadowWork})
    EXPECT_NE(alice.find(shown), std::string::npos) << "alice: " << shown;
  As(m_bob);
  const std::string bob = exported();
  for (const char* hidden : {"Shadow", "shad"})
    EXPECT_EQ(bob.find(hidden), std::string::npos) << "bob: " << hidden;
  EXPECT_EQ(bob.find(shadowWork), std::string::npos);
  for (const char* shown : {"<Name>Apollo<", "<Name>Release 1<", "devline"})
    EXPECT_NE(bob.find(shown), std::string::npos) << "bob: " << shown;
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(XMLExportRightsTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
