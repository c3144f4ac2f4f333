// What the change lists tell a user of places he may not read or see (SQLite and native),
// through the view's requests 15, 16, 17 and 52 on the connection: nothing of a stream he may
// not see (its changes, their descriptions, the branch entries and links into it, the merges
// into it), and no description or item of a change that touches only a folder he may not read.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "serverobjects/DeniedPlacesTest.h"
#include "serverobjects/lists/CChangeEnum.h"

namespace KORVAN::VSO::Test {
namespace {

using KORVAN::Test::TFrame;

class DeniedChangeListsTest : public DeniedPlacesTest {
 protected:
  // The change's reference (its ChangeID).
  std::string Reference(const std::string& description) { return Change(description).ChangeID; }

  // The change entries (message 1) of a list: {ChangeID, description}.
  static std::vector<std::pair<std::string, std::string>> Entries(const std::vector<TFrame>& frames) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const TFrame& frame : frames) {
      if (frame.Target == 0 || frame.Message != ChangeListMessage::kEntry) continue;
      VCM::CBuffer entry = frame.AsBuffer();
      entry.ReadUInt32();
      const std::string name = entry.ReadString();
      for (int i = 0; i < 4; ++i) entry.ReadUInt32();  // client id, number, stream, mapping
      for (int i = 0; i < 7; ++i) entry.ReadUInt16();  // the time
      entries.emplace_back(name, entry.ReadString());
    }
    return entries;
  }
};

struct TListRequest {
  const char* Name;
  std::uint16_t Code;
  std::function<Bytes()> Body;
};

// Each list as alice sees it shows the denied places; as bob sees it, nothing of them.
TEST_P(DeniedChangeListsTest, NoListNamesOrDescribesWhatTheUserMayNotRead) {
  const VCM::CPropertyList none;
  VCM::CPropertyList branches;  // filter kind 3 collects the branch entries of child streams
  branches.SetUInt16(1, 3);
  VCM::CPropertyList search;
  search.SetString(14, "work");
  const TListRequest requests[] = {
      {"the changes of Main", 15,
       [&]() { return CRequestBody().U32(m_main).Properties(none); }},
      {"the changes of Main with branch entries", 15,
       [&]() { return CRequestBody().U32(m_main).Properties(branches); }},
      {"the changes of Shadow", 15,
       [&]() { return CRequestBody().U32(m_shadow).Properties(none); }},
      {"every change (a search without text)", 15,
       [&]() { return CRequestBody().U32(0).Properties(none); }},
      {"a search for \"work\"", 15,
       [&]() { return CRequestBody().U32(0).Properties(search); }},
      {"vault-work by reference", 16,
       [&]() {
         return CRequestBody().U32(0).U32(0).Text(Reference("vault-work"));
       }},
      {"shadow-work by number", 16,
       [&]() {
         return CRequestBody().U32(Change("shadow-work").RefNo).U32(0);
       }},
      {"the items of mixed-work", 17,
       [&]() {
         return CRequestBody().Text(Reference("mixed-work")).Properties();
       }},
      {"where mixed-work has gone (merged into Shadow)", 52,
       [&]() { return CRequestBody().U32(Change("mixed-work").RefNo); }},
      {"the items of shadow-work", 17,
       [&]() {
         return CRequestBody().Text(Reference("shadow-work")).Properties();
       }},
  };
  for (const TListRequest& request : requests) {
    As(m_alice);
    EXPECT_TRUE(ShowsDenied(Ask(m_view->GetTargetId(), request.Code, request.Body())))
        << "alice: " << request.Name;
    As(m_bob);
    const std::vector<TFrame> bob = Ask(m_view->GetTargetId(), request.Code, request.Body());
    EXPECT_FALSE(ShowsDenied(bob)) << "bob: " << request.Name;
    EXPECT_FALSE(bob.empty()) << "bob: " << request.Name;
  }
}

// A change that touches only the denied folder is listed to bob, without its description; one
// that touches it beside an open file keeps it. The stream's own changes are his.
TEST_P(DeniedChangeListsTest, AChangeOfTheDeniedFolderAloneIsListedWithoutItsDescription) {
  As(m_bob);
  const std::vector<std::pair<std::string, std::string>> entries =
      Entries(Ask(m_view->GetTargetId(), 15, CRequestBody().U32(m_main).Properties()));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {Reference("mixed-work"), "mixed-work"},
      {Reference("vault-work"), ""},
      {Reference("start"), "start"},
      {Change("Created stream Main").ChangeID, "Created stream Main"},
  };
  EXPECT_EQ(entries, expected);
  // The search by a text leaves out what bob may not read of: that it matched would say it.
  VCM::CPropertyList search;
  search.SetString(14, "work");
  const std::vector<std::pair<std::string, std::string>> found =
      Entries(Ask(m_view->GetTargetId(), 15, CRequestBody().U32(0).Properties(search)));
  const std::vector<std::pair<std::string, std::string>> expectedFound = {
      {Reference("dev-work"), "dev-work"},
      {Reference("mixed-work"), "mixed-work"},
  };
  EXPECT_EQ(found, expectedFound);
}

// The links of a change into a stream bob may not see (message 3) are left out, and those that
// lead on from there.
TEST_P(DeniedChangeListsTest, LinksIntoAStreamTheUserMayNotSeeAreLeftOut) {
  const Bytes devChanges = CRequestBody().U32(m_dev).Properties();
  As(m_alice);
  std::vector<TFrame> frames = Ask(m_view->GetTargetId(), 15, devChanges);
  std::vector<std::uint32_t> linkedStreams;
  for (const TFrame& frame : frames) {
    if (frame.Target == 0 || frame.Message != ChangeListMessage::kLinkedChange) continue;
    VCM::CBuffer link = frame.AsBuffer();
    link.ReadUInt32();
    link.ReadUInt32();
    linkedStreams.push_back(link.ReadUInt32());
  }
  // dev-work merged shadow-work, which merged mixed-work of Main.
  EXPECT_EQ(linkedStreams, (std::vector<std::uint32_t>{m_shadow, m_main}));
  As(m_bob);
  frames = Ask(m_view->GetTargetId(), 15, devChanges);
  for (const TFrame& frame : frames)
    EXPECT_FALSE(frame.Target != 0 && frame.Message == ChangeListMessage::kLinkedChange);
  EXPECT_EQ(Entries(frames).size(), 2u);  // dev-work and the stream's creation
}

KORVAN_BUILT_REPOSITORY_BACK_ENDS(DeniedChangeListsTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
