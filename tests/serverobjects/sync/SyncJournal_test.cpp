// The journal of an open change item sync: it gives back every kept request whole and in the
// order it came, fields readable from the first, however many times it is replayed; a clear
// forgets them; and its file is out of the folder from the start, so nothing is left behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "serverobjects/sync/CSyncJournal.h"
#include "support/TempDir.h"
#include "vcm/CBuffer.h"

namespace KORVAN::VSO::Test {
namespace {

struct TJournalledRequest {
  std::uint16_t Message;
  std::string Name;
  std::uint32_t Value;
  bool operator==(const TJournalledRequest&) const = default;
};

VCM::CBuffer JournalRequestOf(const TJournalledRequest& request) {
  VCM::CBuffer buffer;
  buffer.SetMessageId(request.Message);
  buffer.WriteString(request.Name);
  buffer.WriteUInt32(request.Value);
  return buffer;
}

std::vector<TJournalledRequest> ReplayedRequests(CSyncJournal& journal) {
  std::vector<TJournalledRequest> got;
  journal.Replay([&](VCM::CBuffer& message) {
    TJournalledRequest request;
    request.Message = message.GetMessageId();
    request.Name = message.ReadString();
    request.Value = message.ReadUInt32();
    got.push_back(request);
  });
  return got;
}

TEST(SyncJournalTest, KeepsRequestsWholeAndInOrderUntilCleared) {
  KORVAN::Test::TempDir folder;
  std::unique_ptr<CSyncJournal> journal = CSyncJournal::Create(folder.Path().string());
  ASSERT_NE(journal, nullptr);
  // Nothing of it shows in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));

  // The last request is long enough to need a block of its own.
  const std::vector<TJournalledRequest> requests = {
      {1, "cs", 0}, {2, "", 0xFFFFFFFFu}, {7, std::string(70000 / 2, 'x'), 42}};
  for (const TJournalledRequest& request : requests) journal->Append(JournalRequestOf(request));
  EXPECT_EQ(journal->GetCount(), 3u);
  EXPECT_EQ(ReplayedRequests(*journal), requests);
  // Replayed again, the same.
  EXPECT_EQ(ReplayedRequests(*journal), requests);

  journal->Clear();
  EXPECT_EQ(journal->GetCount(), 0u);
  EXPECT_TRUE(ReplayedRequests(*journal).empty());
  // What comes after a clear is all there is.
  journal->Append(JournalRequestOf({8, "after", 5}));
  EXPECT_EQ(ReplayedRequests(*journal), (std::vector<TJournalledRequest>{{8, "after", 5}}));
  EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
}

TEST(SyncJournalTest, NoJournalWithoutAFolderToMakeItIn) {
  KORVAN::Test::TempDir folder;
  EXPECT_EQ(CSyncJournal::Create((folder / "missing").string()), nullptr);
  EXPECT_EQ(CSyncJournal::Create(""), nullptr);
}

}  // namespace
}  // namespace KORVAN::VSO::Test
