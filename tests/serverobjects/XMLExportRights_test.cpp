// The repository XML export (the view's request 48) holds only what its user may see (SQLite
// and native), through the connection: no stream he may not see, no change item in a folder he
// may not read, no description of a change all of whose items he may not read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serverobjects/CXMLGenerator.h"
#include "serverobjects/DeniedPlacesTest.h"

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

KORVAN_BUILT_REPOSITORY_BACK_ENDS(XMLExportRightsTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
