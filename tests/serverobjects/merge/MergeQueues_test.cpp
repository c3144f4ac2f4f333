// Merge actions: the order of the main and deferred queues, the posting operations and the
// chunk readers over an action's content and base streams.

#include "serverobjects/merge/CMergeQueues.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "serverobjects/ServerObjectsTestSupport.h"
#include "streams/CMemReadStream.h"
#include "streams/StreamFlags.h"
#include "vcm/SystemEncoding.h"

namespace KORVAN::VSO::Test {
namespace {

// Source and target get the same path, so a test can recognise an action by its source alone. The
// action is a bare heap pointer: pushing it hands it to the queues, and whoever takes it out again
// has to delete it.
TMergeAction* Action(std::int32_t type, const std::string& source) {
  return new TMergeAction(type, 0, PathOf(source), PathOf(source));
}

// Takes every action in order, returning the source path texts, and deletes them.
std::vector<std::string> Drain(CMergeQueues& queues) {
  std::vector<std::string> taken;
  while (TMergeAction* action = queues.TakeNext()) {
    // A taken action must come out fully unlinked, because it is deleted a few lines below and a
    // link left in place would tie it to actions still queued.
    EXPECT_EQ(action->Next, nullptr);
    EXPECT_EQ(action->Prev, nullptr);
    taken.push_back(action->SourcePath.GetPath(true));
    delete action;
    // Checked after each take, including the one that empties the queues, so a broken link shows
    // up at the step that caused it.
    queues.CheckInvariants();
  }
  return taken;
}

// The bytes are copied into a heap block that the stream then owns, so callers may pass a
// temporary string.
std::unique_ptr<VFH::CReadStream> StreamOf(const std::string& bytes) {
  auto block = std::make_unique<std::uint8_t[]>(bytes.size());
  std::memcpy(block.get(), bytes.data(), bytes.size());
  return std::make_unique<VFH::CMemReadStream>(std::move(block),
                                               static_cast<std::uint32_t>(bytes.size()));
}

TEST(MergeQueuesTest, FrontPushesComeOutLastFirstAndBackPushesInOrder) {
  CMergeQueues front;
  // Each push goes ahead of the one before it: after /A, /B and /C the queue reads /C, /B, /A.
  for (const char* name : {"/A", "/B", "/C"}) front.PushFront(Action(TMergeAction::kItemAdd, name));
  EXPECT_EQ(front.GetCount(), 3u);
  EXPECT_EQ(Drain(front), (std::vector<std::string>{"/C", "/B", "/A"}));
  EXPECT_EQ(front.GetCount(), 0u);

  CMergeQueues back;
  for (const char* name : {"/A", "/B", "/C"}) back.PushBack(Action(TMergeAction::kItemAdd, name));
  EXPECT_EQ(Drain(back), (std::vector<std::string>{"/A", "/B", "/C"}));
}

TEST(MergeQueuesTest, FolderDeleteWaitsBehindLaterFrontPushes) {
  CMergeQueues queues;
  // Folder deletes go to the deferred queue, which is taken from only when the main queue is
  // empty. Here the main queue grows from /edit to /change, /edit and then /pair, /change, /edit,
  // while /gone and /gone2 wait in their own order. The count of 5 covers both queues.
  queues.PushBack(Action(TMergeAction::kDeleteFolder, "/gone"));
  queues.PushBack(Action(TMergeAction::kItemEdit, "/edit"));
  queues.PushFront(Action(TMergeAction::kChange, "/change"));
  queues.PushBack(Action(TMergeAction::kDeleteFolder, "/gone2"));
  queues.PushFront(Action(TMergeAction::kFolderPair, "/pair"));
  EXPECT_EQ(queues.GetCount(), 5u);
  EXPECT_EQ(Drain(queues),
            (std::vector<std::string>{"/pair", "/change", "/edit", "/gone", "/gone2"}));
}

TEST(MergeQueuesTest, RemoveActionUnlinksFromEitherQueueAndReturnsTheNext) {
  CMergeQueues queues;
  TMergeAction* a = Action(TMergeAction::kItemAdd, "/a");
  TMergeAction* b = Action(TMergeAction::kItemAdd, "/b");
  TMergeAction* c = Action(TMergeAction::kItemAdd, "/c");
  TMergeAction* d = Action(TMergeAction::kDeleteFolder, "/d");
  for (TMergeAction* action : {a, b, c, d}) queues.PushBack(action);

  // The returned successor lets a caller go on walking the queue after a removal. It stays within
  // one queue: a, b and c are in the main queue and d in the deferred one, so removing c gives
  // null and not d.
  EXPECT_EQ(queues.RemoveAction(b), c);
  EXPECT_EQ(b->Next, nullptr);
  EXPECT_EQ(b->Prev, nullptr);
  EXPECT_EQ(queues.RemoveAction(c), nullptr);
  EXPECT_EQ(queues.RemoveAction(d), nullptr);
  queues.CheckInvariants();
  EXPECT_EQ(queues.GetCount(), 1u);
  // Removal hands ownership back to the caller, so these three are deleted here, while a is still
  // the queues' to give out.
  for (TMergeAction* removed : {b, c, d}) delete removed;
  EXPECT_EQ(Drain(queues), (std::vector<std::string>{"/a"}));
}

TEST(MergeQueuesTest, PostEndPostsOneEndActionHoweverOftenCalled) {
  CMergeQueues queues;
  EXPECT_FALSE(queues.IsEndPosted());
  queues.PostEnd();
  // The push between the calls shows that PostEnd does not depend on where the end action stands.
  // The count stays at 2: one change and one end.
  queues.PushFront(Action(TMergeAction::kChange, "/x"));
  queues.PostEnd();
  queues.PostEnd();
  EXPECT_TRUE(queues.IsEndPosted());
  EXPECT_EQ(queues.GetCount(), 2u);
  int ends = 0;
  while (TMergeAction* action = queues.TakeNext()) {
    // The comparison adds 1 for an end action and 0 for any other.
    ends += action->Type == TMergeAction::kEnd;
    delete action;
  }
  EXPECT_EQ(ends, 1);
}

TEST(MergeQueuesTest, PostingOperationsCopyTheirFieldsToTheFront) {
  CMergeQueues queues;
  queues.PushBack(Action(TMergeAction::kItemAdd, "/work"));
  const std::int32_t notices[] = {13, 14, 15, 16, 17, 18, 19, 20, 21, 23};
  // Every posting goes to the front, so the notices come back in reverse, 23 first and 13 last.
  // The later not-found posting precedes them all, and /work, pushed to the back, comes last.
  for (std::int32_t type : notices) queues.PostNotice(type, PathOf("/n" + std::to_string(type)));
  queues.PostChangeNotFound("X.42");

  TMergeAction* first = queues.TakeNext();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Type, TMergeAction::kChangeNotFound);
  // The reference of the missing change travels in the MIME type field.
  EXPECT_EQ(first->TargetMIMEType, "X.42");
  delete first;
  for (auto it = std::rbegin(notices); it != std::rend(notices); ++it) {
    TMergeAction* notice = queues.TakeNext();
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->Type, *it);
    EXPECT_EQ(notice->SourcePath.GetPath(true), "/n" + std::to_string(*it));
    EXPECT_EQ(notice->FirstPass, 1);
    delete notice;
  }
  EXPECT_EQ(Drain(queues), (std::vector<std::string>{"/work"}));
}

TEST(MergeQueuesTest, FolderCreationsAreRecordedAsRequestedWhicheverEndTheyEnter) {
  CMergeQueues queues;
  queues.PushFront(
      new TMergeAction(TMergeAction::kCreateFolder, 0, PathOf("/s/f"), PathOf("/t/f")));
  queues.PushBack(new TMergeAction(TMergeAction::kCreateFolder, 0, PathOf("/s/g"), PathOf("/t/g")));
  queues.PushBack(Action(TMergeAction::kItemAdd, "/t/h"));
  // The list holds target paths in the order of the pushes, not in queue order, and the item add
  // leaves no entry.
  const auto& requested = queues.GetRequestedFolders();
  ASSERT_EQ(requested.GetCount(), 2);
  EXPECT_EQ(requested[0].GetPath(true), "/t/f");
  EXPECT_EQ(requested[1].GetPath(true), "/t/g");
  // Still-queued actions belong to the queues, which delete them.
}

TEST(MergeActionTest, ContentIsReadInChunksOfAtMost1024Bytes) {
  std::string bytes(2500, '\0');
  // The values wrap at 256, for example i = 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  TMergeAction action(TMergeAction::kAddFile);
  action.ContentStream = StreamOf(bytes);
  VCM::CByteBuffer buffer;
  std::string read;
  std::vector<std::uint32_t> counts;
  // Three reads carry the data, 1024 + 1024 + 452 = 2500. The two extra ones show that reading
  // past the end keeps returning 0, with the buffer's length set to 0 as well.
  for (int i = 0; i < 5; ++i) {
    const std::uint32_t n = action.ReadContentChunk(buffer);
    EXPECT_EQ(buffer.GetLength(), n);
    counts.push_back(n);
    if (n) read.append(reinterpret_cast<const char*>(buffer.GetData()), n);
  }
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{1024, 1024, 452, 0, 0}));
  EXPECT_EQ(read, bytes);
}

TEST(MergeActionTest, ChunkReadsWithoutAStreamGiveNothingAndLeaveTheBuffer) {
  TMergeAction action(TMergeAction::kEditFile);
  action.ContentStream = StreamOf("content");
  VCM::CByteBuffer buffer;
  // The length of 4 leaves out the terminating zero. With no stream the old content must survive,
  // unlike at the end of a stream, where the buffer is left with length 0.
  buffer.SetData("kept", 4);
  EXPECT_EQ(action.ReadBaseChunk(buffer), 0u);
  action.ContentStream.reset();
  EXPECT_EQ(action.ReadContentChunk(buffer), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetLength()),
            "kept");
}

TEST(MergeActionTest, BaseAndContentAreReadFromTheirOwnStreams) {
  TMergeAction action(TMergeAction::kEditFile);
  action.BaseStream = StreamOf("base");
  action.ContentStream = StreamOf("new content");
  VCM::CByteBuffer buffer;
  ASSERT_EQ(action.ReadBaseChunk(buffer), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetData()), 4), "base");
  // The same buffer is used again: the second read replaces "base" and does not append to it.
  ASSERT_EQ(action.ReadContentChunk(buffer), 11u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetData()), 11), "new content");
}

TEST(MergeActionTest, TextModeStreamsAreReadConverted) {
  TMergeAction action(TMergeAction::kAddFile);
  action.ContentStream = StreamOf("ab");
  // Mode and encodings are set before the first read. The returned count is of converted bytes:
  // two UTF-8 bytes become four in UTF-16LE, low byte first, with no byte order mark in front.
  action.ContentStream->SetMode(VFH::StreamFlag::kTextMode);
  action.ContentStream->SetEncodings(VFH::kEncodingUtf8, VFH::kEncodingUtf16LE);
  VCM::CByteBuffer buffer;
  ASSERT_EQ(action.ReadContentChunk(buffer), 4u);
  const std::uint8_t utf16[] = {'a', 0, 'b', 0};
  EXPECT_EQ(std::memcmp(buffer.GetData(), utf16, 4), 0);
}

TEST(MergeActionTest, AGrownChunkBufferIsGivenBackAtTheEndOfTheStream) {
  TMergeAction action(TMergeAction::kAddFile);
  action.ContentStream = StreamOf("x");
  VCM::CByteBuffer buffer;
  buffer.Resize(512 * 1024, false);
  ASSERT_EQ(action.ReadContentChunk(buffer), 1u);
  EXPECT_EQ(buffer.GetData()[0], 'x');
  // The capacity is checked after the read that returns 0, since that is where a buffer grown to
  // 512 KiB has to shrink below 256 KiB.
  ASSERT_EQ(action.ReadContentChunk(buffer), 0u);
  EXPECT_LT(buffer.GetCapacity(), 256 * 1024);
}

}  // namespace
}  // namespace KORVAN::VSO::Test
