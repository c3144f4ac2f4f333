// The stream list of a repository on the native back end: the repository opens its native
// database (a ".tdf" file and no ".db" file under its name), and the list shows its streams.

#include <gtest/gtest.h>

#include <filesystem>

#include "serverobjects/ViewTestSupport.h"
#include "serverobjects/streams/CStreamEnum.h"
#include "vdb/CDatabase.h"
#include "vdb/ConnectionString.h"

namespace KORVAN::VSO::Test {
namespace {

class NativeStreamListTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    // The fixture's repository is a SQLite one: put a new native database in its place.
    ReplaceWithNativeRepository();
    m_events.clear();
    m_recorder->Calls.clear();
    Hello(2011, 1);
  }
};

TEST_F(NativeStreamListTest, TheListShowsTheStreamsOfANativeRepository) {
  const std::uint32_t main = AddStream(0, 10, "Main");
  const std::uint32_t folder = AddStream(0, 0, "Folder");
  const std::uint32_t dev = AddStream(folder, 20, "Dev");
  SetDeveloperUser(false);
  CReposView* view = NewView();
  Request(0, {}, view->GetTargetId());
  ASSERT_NE(view->GetStreamList(), nullptr);
  std::vector<std::uint32_t> ids;
  for (const KORVAN::Test::TFrame& frame : Output()) {
    if (frame.Target != view->GetStreamList()->GetTargetId() || frame.Message != 1) continue;
    VCM::CBuffer message = frame.AsBuffer();
    ids.push_back(message.ReadUInt32());
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{main, folder, dev}));
}

}  // namespace
}  // namespace KORVAN::VSO::Test
