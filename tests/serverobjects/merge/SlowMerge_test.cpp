// The server-side merge target on built repositories (SQLite and native), driven through the
// repository view's request 73 on the in-process connection as a client drives it: the merge
// header, the actions and their texts paced by Continue, the item requests, the commit, the
// rollback with its merge-path bookkeeping, and the failure messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/EventRows.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/merge/CSlowMergeState.h"
#include "serverobjects/submit/CSubmitSequence.h"
#include "streams/CReadStream.h"
#include "vcm/CSHA1Hash.h"
#include "vcm/DateTime.h"
#include "vdb/CDatabase.h"
#include "vdb/tables/WorkspaceTables.h"

namespace KORVAN::VSO::Test {
namespace {

using KORVAN::Test::TFrame;

// Main: a.txt, b.txt, gone.txt and the folder "old"; Dev branches after m1. d1 edits a.txt and
// b.txt, adds new.txt and the folder "fresh", deletes gone.txt and "old". m2 then changes
// b.txt's last line in Main and adds u, which d2 adds in Dev as well, with v.txt; d3 adds a
// file larger than the connection lets queue at once.
const char* const kSlowMergeHistory =
    "user alice\n"
    "user bob\n"
    "stream Main\n"
    "change Main alice 2024-01-01T00:00:00Z m1\n"
    "  add a.txt \"one\\ntwo\\nthree\\n\"\n"
    "  add b.txt \"red\\ngreen\\nblue\\n\"\n"
    "  add gone.txt \"gone\\n\"\n"
    "  folder old\n"
    "end\n"
    "stream Dev base Main\n"
    "change Dev alice 2024-01-02T00:00:00Z d1\n"
    "  edit a.txt \"one\\nTWO\\nthree\\n\"\n"
    "  edit b.txt \"RED\\ngreen\\nblue\\n\"\n"
    "  add new.txt \"new\\n\"\n"
    "  delete gone.txt\n"
    "  folder fresh\n"
    "  rmfolder old\n"
    "end\n"
    "change Main alice 2024-01-03T00:00:00Z m2\n"
    "  edit b.txt \"red\\ngreen\\nBLUE\\n\"\n"
    "  add u \"main u\\n\"\n"
    "end\n"
    "change Dev alice 2024-01-04T00:00:00Z d2\n"
    "  add u \"dev u\\n\"\n"
    "  add v.txt \"vee\\n\"\n"
    "end\n"
    "change Dev alice 2024-01-05T00:00:00Z d3\n"
    "  add big.bin random:20000:5\n"
    "  add w.txt \"w\\n\"\n"
    "end\n";

// One text the target sent: its opening message's fields, the chunks' bytes and the digest.
struct TSlowMergeText {
  std::uint16_t Open = 0;
  // The ActionIndex, first field of each opening message. The texts of one edit are separate
  // entries here that name the same path, told apart by TextNumber.
  std::uint32_t Index = 0;
  std::string Path;
  // 0 is the merged change's new text, 1 the base and 2 the destination's text. An edit sends all
  // three, an add only 0 and a delete only 1.
  std::uint32_t TextNumber = 0;
  // 0 when the text comes in chunks. 2 marks a text sent without data because it equals the base:
  // its digest is then that of the text before it.
  std::uint32_t LastField = 0;
  // The unpacked bytes of the chunks in the order they came. It stays empty for a text without
  // chunks.
  std::string Content;
  std::vector<bool> Compressed;  // bit 15 of each chunk's length word
  // Read from the end message, so it keeps its zero bytes if that message never came.
  VCM::CSHA1Hash::Digest Digest{};
};

std::string SlowMergePathText(const VCM::CFilePath& path) { return path.GetPath(true); }

// Hashes exactly text.size() bytes without a terminator, so the result can be compared with the
// digest the target sends for the same content.
VCM::CSHA1Hash::Digest SlowMergeSha1(const std::string& text) {
  VCM::CSHA1Hash hash;
  hash.Reset();
  hash.Update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return hash.Finish();
}

// A merge path's record of a change before a rollback, and what the rollback leaves.
struct TSlowMergeRolledBack {
  // Without a value no record is stored before the rollback, so the rollback has to find none.
  std::optional<std::uint16_t> StoredState;
  std::uint32_t StoredCount;
  // Gives m2 a second cross-reference, to d2, besides the one to d1.
  bool SecondXRef;
  // Without a value the test expects that no record exists afterwards, which is stricter than
  // expecting an unchanged one.
  std::optional<std::uint16_t> State;
  std::uint32_t Count;
};

// Each test sends requests to one CSlowMergeState and reads the frames that come back. Open must
// come first because it sets m_target, to which Ask and Reply send. Reply keeps the frames behind
// a reply in m_early and Drain puts them in front of what it collects, so the stream of actions
// stays complete and in order however it was split.
class SlowMergeTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    Build(kSlowMergeHistory);
  }

  // The client's hello, then a new target through the view's request 73.
  void Open(std::uint16_t major = 2012, std::uint8_t minor = 2) {
    // The hello comes before the target is made because the version sets which fields the target
    // reads and how it packs chunks. Its own answer is read away on the next line, so that exactly
    // two frames are left to check below.
    Request(7, HelloBody(major, minor, 0, VCM::TIdentity()));
    Output();
    // Addressed to the view, not to a merge target, since the target exists only after this
    // request.
    Request(73, {}, m_view->GetTargetId());
    const std::vector<TFrame> frames = Output();
    // The creation notice comes first and the reply second. The assert also guards the indexing of
    // both frames.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].Message, VSM::TargetMessage::kTargetCreated);
    const Bytes reply = frames[1].Body();
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[0], 0);
    // Status byte first, then the target number with its high byte first: the bytes 0, 1, 2 give
    // target 0x0102, which is 258.
    m_target = static_cast<std::uint16_t>(reply[1] << 8 | reply[2]);
    EXPECT_EQ(frames[0].Body(),
              Cat({U16(m_target), {static_cast<std::uint8_t>(VSM::ObjectKind::kSlowMergeState)}}));
    // Drops the events of the hello and the creation, so that a test which compares the whole
    // event list sees only its own.
    m_recorder->Calls.clear();
  }
  // Usable only after Open and while the target is registered. The cast to a reference throws if
  // the number belongs to another kind of target.
  CSlowMergeState& State() {
    return dynamic_cast<CSlowMergeState&>(*m_connection->FindTarget(m_target));
  }
  // One request to the target and what it sent back at once.
  std::vector<TFrame> Ask(std::uint16_t code, const Bytes& body = {}) {
    Request(code, body, m_target);
    return Output();
  }
  // The reply's body. What the connection's pump sent after the reply (the merge's first
  // steps) is kept for Drain.
  Bytes Reply(std::uint16_t code, const Bytes& body = {}) {
    // The reply carries the request's code with the reply flag set. Frames before it are passed
    // over and are not kept, so a test that cares for them, such as a failure message sent ahead
    // of the commit's reply, has to use Ask.
    const std::vector<TFrame> frames = Ask(code, body);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].Message != (code | VSM::TargetMessage::kReplyFlag)) continue;
      // Appended, not assigned: two replies in a row, as when a changeset is opened in the middle
      // of the stream, each may bring frames that belong to the merge.
      m_early.insert(m_early.end(), frames.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                     frames.end());
      return frames[i].Body();
    }
    // Records the failure without ending the test. The one byte returned is none of the statuses
    // the tests expect (0, 1 and 5), and it keeps a later reply[0] within bounds.
    ADD_FAILURE() << "no reply to " << code;
    return {0xEE};
  }
  static Bytes Str(const std::string& text) {
    // A 16-bit byte count, then the bytes without a terminator. A text longer than 65535 bytes
    // does not fit this form.
    Bytes bytes = U16(static_cast<std::uint32_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
  }
  // Request 0's body; the flags follow only when given.
  Bytes InitBody(const std::string& source, const std::string& change,
                 const std::string& destination, std::optional<bool> rollback = std::nullopt,
                 std::optional<bool> force = std::nullopt) {
    Bytes body =
        Cat({U32(Stream(source).ID), Str(Change(change).ChangeID), U32(Stream(destination).ID)});
    // The flags have no tags and are told apart by position alone: the first extra byte is the
    // rollback flag and the second the force flag. A caller that wants force must therefore give
    // rollback too, as in InitBody("Dev", "d2", "Main", false, true).
    if (rollback) body.push_back(*rollback ? 1 : 0);
    if (force) body.push_back(*force ? 1 : 0);
    return body;
  }
  // Lets the connection continue the target until it has nothing more to send.
  std::vector<TFrame> Drain() {
    // Frames kept by Reply were sent earlier, so they go in front. The clear gives the moved-from
    // vector a known empty state for the next Reply.
    std::vector<TFrame> all = std::move(m_early);
    m_early.clear();
    // The bound only keeps a target that never stops sending from hanging the test. Normally the
    // loop ends at the first round that brings no frame.
    for (int round = 0; round < 100000; ++round) {
      // What was sent is read, as a socket would have it: the queue has room again.
      m_connection->GetOutputQueue().Compact();
      m_connection->ServeIdleTarget();
      std::vector<TFrame> frames = Output();
      if (frames.empty()) break;
      all.insert(all.end(), frames.begin(), frames.end());
    }
    return all;
  }
  // Starts the merge (reply 0 expected) and drains it.
  std::vector<TFrame> Start(const Bytes& initBody) {
    // Bytes{0} is a vector with the single byte 0, the status for success, and not an empty one. A
    // target that refuses the merge answers 1 and fails here.
    EXPECT_EQ(Reply(SlowMergeRequest::kInit, initBody), Bytes{0});
    return Drain();
  }
  // The texts among the frames, in the order sent.
  static std::vector<TSlowMergeText> Texts(const std::vector<TFrame>& frames) {
    // Rebuilds the texts from a flat list of frames. Chunk and end messages are added to the last
    // opened text, so the list must hold the opening message before them, as a whole drained
    // stream does.
    std::vector<TSlowMergeText> texts;
    for (const TFrame& frame : frames) {
      VCM::CBuffer body = frame.AsBuffer();
      switch (frame.Message) {
        case SlowMergeMessage::kAddOpen:
        case SlowMergeMessage::kEditOpen:
        case SlowMergeMessage::kDeleteOpen: {
          TSlowMergeText text;
          text.Open = frame.Message;
          text.Index = body.ReadUInt32();
          VCM::CFilePath path;
          body.ReadFilePath(path);
          text.Path = SlowMergePathText(path);
          // Not compared by the tests, but it has to be read to bring the buffer to the text
          // number behind it.
          body.ReadString();
          text.TextNumber = body.ReadUInt32();
          text.LastField = body.ReadUInt32();
          texts.push_back(text);
          break;
        }
        case SlowMergeMessage::kChunk: {
          const Bytes raw = frame.Body();
          // Takes the flag from the raw bytes, because reading the chunk below unpacks it and the
          // flag is no longer visible. The length word comes high byte first, so its bit 15 is bit
          // 7 of the first byte: 0x80 0x10 is marked, 0x00 0x10 is not.
          texts.back().Compressed.push_back((raw.at(0) & 0x80) != 0);
          VCM::CByteBuffer bytes;
          body.ReadCompressedBytes(bytes);
          texts.back().Content.append(reinterpret_cast<const char*>(bytes.GetData()),
                                      bytes.GetLength());
          break;
        }
        case SlowMergeMessage::kAddEnd:
        case SlowMergeMessage::kEditEnd:
        case SlowMergeMessage::kDeleteEnd: texts.back().Digest = body.ReadSHA1(); break;
        default: break;
      }
    }
    return texts;
  }
  // The ActionIndex of each target path announced with an index, by path.
  static std::map<std::string, std::uint32_t> Indexes(const std::vector<TFrame>& frames) {
    std::map<std::string, std::uint32_t> indexes;
    for (const TFrame& frame : frames) {
      // The break leaves the switch and goes on to read the body, while the continue skips the
      // frame. The five listed messages all start with index and path. The notice kNotMerged
      // starts with the path, so reading it here would give a wrong index.
      switch (frame.Message) {
        case SlowMergeMessage::kAddOpen:
        case SlowMergeMessage::kEditOpen:
        case SlowMergeMessage::kDeleteOpen:
        case SlowMergeMessage::kCreateFolder:
        case SlowMergeMessage::kDeleteFolder: break;
        default: continue;
      }
      VCM::CBuffer body = frame.AsBuffer();
      const std::uint32_t index = body.ReadUInt32();
      VCM::CFilePath path;
      body.ReadFilePath(path);
      // The three texts of an edit write the same entry, so the map holds one entry for each path
      // and its size counts the announced actions.
      indexes[SlowMergePathText(path)] = index;
    }
    return indexes;
  }
  static std::vector<std::uint16_t> Messages(const std::vector<TFrame>& frames) {
    std::vector<std::uint16_t> ids;
    for (const TFrame& frame : frames) ids.push_back(frame.Message);
    return ids;
  }
  // The rows of the events reported since the recorder was last cleared, oldest first. Clear
  // m_recorder->Calls before a step whose events are to be checked alone.
  std::vector<std::uint32_t> EventRows() const { return RowsOf(ReportedEvents()); }

  // The content of the file's head in the stream; nullopt when the stream has no such file.
  std::optional<std::string> Head(const std::string& stream, const std::string& path) {
    // HeadContent tells a missing file by a marker text, turned into nullopt here. No file in a
    // history may have just that marker as its content.
    std::string text = HeadContent(Stream(stream).ID, path);
    if (text == "<none>") return std::nullopt;
    return text;
  }
  // The lookup reports a folder by a nonzero result, so a folder deleted in the stream's newest
  // state counts as absent even though its earlier revisions are still stored.
  bool HasFolder(const std::string& stream, const std::string& path) {
    VDB::CIterator folders(m_repository->GetFolderTable(), 0);
    VDB::CIterator folderRevisions(m_repository->GetFolderRevTable(), 0);
    VDB::CIterator permissions(m_repository->GetFolderPermissionsTable(), 0);
    VDB::TFolderRecord folder;
    VDB::TFolderRevRecord revision;
    return m_view->GetFolderRevision(folders, folderRevisions, folder, revision, Path(path),
                                     Stream(stream).ID, 0, true, false, false, false, nullptr,
                                     permissions) != 0;
  }
  void RollBackMerge(const TSlowMergeRolledBack& c);
  // Looks at the whole database and not just at this target. False after a commit, an abort or a
  // close shows that the changeset's transaction is gone.
  bool OpenTransactions() const { return m_repository->GetDatabase()->HasActiveTransactions(); }

  std::uint16_t m_target = 0;
  // Not emptied by Open or Ask: only Drain takes the frames out.
  std::vector<TFrame> m_early;
};

// ---- the whole merge --------------------------------------------------------------------------

TEST_P(SlowMergeTest, AMergeStreamsItsActionsAndCommitsTheAcceptedItems) {
  Open(2012, 2);
  const std::vector<TFrame> frames = Start(InitBody("Dev", "d1", "Main"));
  ASSERT_GE(frames.size(), 2u);

  // The header names the merged change.
  const VDB::TChangeRecord& d1 = Change("d1");
  VCM::CBuffer header;
  header.WriteString(d1.ChangeID);
  // A change with a parent is announced under the parent's number, otherwise under its own.
  header.WriteUInt32(d1.ParentRefNo != 0 ? d1.ParentRefNo : d1.RefNo);
  header.WriteUInt32(d1.StreamID);
  header.WriteString(d1.Client);
  // The line end is added for the header only and is not part of the stored description.
  header.WriteString(d1.Description + "\r\n");
  VCM::WriteDateTimeToBuffer(d1.Timestamp, header);
  EXPECT_EQ(frames.front().Message, SlowMergeMessage::kHeader);
  EXPECT_EQ(frames.front().Body(), BodyOf(header));
  EXPECT_EQ(frames.back().Message, SlowMergeMessage::kComplete);
  EXPECT_TRUE(State().IsCompleted());

  // Edits: the new text, the base, and the destination's text; a.txt's destination still holds
  // the base, so its third text carries no data and the base's digest.
  const std::vector<TSlowMergeText> texts = Texts(frames);
  struct TExpected {
    std::uint16_t Open;
    const char* Path;
    std::uint32_t TextNumber;
    std::uint32_t LastField;
    const char* Content;
  };
  // In the order sent. b.txt's third text is sent in full because m2 changed its last line in
  // Main, so it no longer equals the base. The deleted file sends one text, its base with number
  // 1.
  const TExpected expected[] = {
      {SlowMergeMessage::kEditOpen, "a.txt", 0, 0, "one\nTWO\nthree\n"},
      {SlowMergeMessage::kEditOpen, "a.txt", 1, 0, "one\ntwo\nthree\n"},
      {SlowMergeMessage::kEditOpen, "a.txt", 2, 2, ""},
      {SlowMergeMessage::kEditOpen, "b.txt", 0, 0, "RED\ngreen\nblue\n"},
      {SlowMergeMessage::kEditOpen, "b.txt", 1, 0, "red\ngreen\nblue\n"},
      {SlowMergeMessage::kEditOpen, "b.txt", 2, 0, "red\ngreen\nBLUE\n"},
      {SlowMergeMessage::kAddOpen, "new.txt", 0, 0, "new\n"},
      {SlowMergeMessage::kDeleteOpen, "gone.txt", 1, 0, "gone\n"},
  };
  ASSERT_EQ(texts.size(), std::size(expected));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    const TSlowMergeText& text = texts[i];
    EXPECT_EQ(text.Open, expected[i].Open);
    // Both sides go through the same path conversion, so the test does not depend on how the
    // printed form writes the root or the separators.
    EXPECT_EQ(text.Path, SlowMergePathText(Path(expected[i].Path)));
    EXPECT_EQ(text.TextNumber, expected[i].TextNumber);
    EXPECT_EQ(text.LastField, expected[i].LastField);
    EXPECT_EQ(text.Content, expected[i].Content);
    // For a.txt's third text the content is empty and LastField is 2, so the digest is checked
    // against "one\ntwo\nthree\n", the base in the entry before it. The first row has LastField 0,
    // so i - 1 never goes below zero.
    const std::string digestOf = expected[i].LastField == 2 ? texts[i - 1].Content : text.Content;
    EXPECT_EQ(text.Digest, SlowMergeSha1(digestOf));
  }

  // The client accepts everything: a.txt with its own text, b.txt from the source.
  std::map<std::string, std::uint32_t> index = Indexes(frames);
  // Four files and the two folders. It is checked before the lookups below, as operator[] would
  // give index 0 for a missing path and send a request for the wrong action.
  ASSERT_EQ(index.size(), 6u);
  // Opens the changeset. It must come before the item requests, since an item without a changeset
  // aborts the merge.
  EXPECT_EQ(Reply(SlowMergeRequest::kBegin, Str("merge d1")), Bytes{0});
  // Differs from all three texts sent for a.txt, so the check of Main's head shows that the
  // client's own text was stored.
  const std::string merged = "one\nTWO\nthree\nfour\n";
  VCM::CByteBuffer data;
  data.SetData(merged.data(), static_cast<std::uint32_t>(merged.size()));
  VCM::CBuffer chunk;
  chunk.WriteCompressedBytes(data, true);
  const VCM::CSHA1Hash::Digest mergedHash = SlowMergeSha1(merged);
  // Start, data and end together make up one file. Only the start carries the index, so the other
  // two apply to the file started last and must follow it directly.
  const std::pair<std::uint16_t, Bytes> items[] = {
      {SlowMergeRequest::kAddFile, U32(index[SlowMergePathText(Path("new.txt"))])},
      {SlowMergeRequest::kEditFileStart, U32(index[SlowMergePathText(Path("a.txt"))])},
      {SlowMergeRequest::kEditFileData, BodyOf(chunk)},
      {SlowMergeRequest::kEditFileEnd, Bytes(mergedHash.begin(), mergedHash.end())},
      {SlowMergeRequest::kEditFileFromSource, U32(index[SlowMergePathText(Path("b.txt"))])},
      {SlowMergeRequest::kDeleteFile, U32(index[SlowMergePathText(Path("gone.txt"))])},
      {SlowMergeRequest::kAddFolder, U32(index[SlowMergePathText(Path("fresh"))])},
      {SlowMergeRequest::kDeleteFolder, U32(index[SlowMergePathText(Path("old"))])},
  };
  for (const auto& [code, body] : items) {
    SCOPED_TRACE(code);
    // An accepted item gets no answer. Any frame here would be a failure message or the abort.
    EXPECT_TRUE(Ask(code, body).empty());
  }
  const Bytes reply = Reply(SlowMergeRequest::kCommit);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply[0], 0);
  const std::string reference = State().GetSubmitSequence()->GetChangeReference();
  // On success the status byte is followed by the reference of the new change, by which the change
  // is looked up below.
  EXPECT_EQ(reply, Cat({{0}, Str(reference)}));
  EXPECT_FALSE(OpenTransactions());

  EXPECT_EQ(Head("Main", "a.txt"), merged);
  // Taking the text from the source replaces the whole file: Main's own "BLUE" from m2 is gone,
  // and the two edits are not combined line by line.
  EXPECT_EQ(Head("Main", "b.txt"), "RED\ngreen\nblue\n");
  EXPECT_EQ(Head("Main", "new.txt"), "new\n");
  EXPECT_EQ(Head("Main", "gone.txt"), std::nullopt);
  EXPECT_TRUE(HasFolder("Main", "fresh"));
  EXPECT_FALSE(HasFolder("Main", "old"));
  VDB::CIterator changes(m_repository->GetChangeTable(), VDB::CChangeTable::kIndexChangeID);
  VDB::TChangeRecord change;
  change.ChangeID = reference;
  // Finds the record by ChangeID alone and fills in the rest, which the checks below read.
  ASSERT_TRUE(changes.GetEqual(change));
  EXPECT_EQ(change.Description, "merge d1");
  EXPECT_EQ(change.StreamID, Stream("Main").ID);
  // The original client stays in front and the name of the merging client is added behind it.
  EXPECT_EQ(change.Client, d1.Client + " [Merged by " + m_connection->GetClientName() + "]");
}

// The destination's texts go to the client: the one of an edit needs the read right besides
// the edit right, the one of a delete the read right, on the file where the destination holds
// it. bob may read the source's files (Dev's own lists) and not Main's; merging d1 into Main
// stops at that file with its failure message, and its text never goes out. alice gets it.
TEST_P(SlowMergeTest, TheDestinationsTextGoesOnlyToAUserWhoMayReadIt) {
  // The users come in the order the history declares them, alice and then bob.
  const std::uint32_t alice = m_model.GetUsers()[0].UserID;
  const std::uint32_t bob = m_model.GetUsers()[1].UserID;
  // Builds one file's permission list in one stream. Users and rights are parallel lists: the
  // rights at a position belong to the user at the same position, so both must have the same
  // length.
  const auto list = [](std::uint32_t stream, std::uint32_t file,
                       std::vector<std::uint32_t> users, std::vector<std::uint32_t> rights) {
    VDB::TFilePermissionsRecord record;
    record.StreamID = stream;
    record.FileID = file;
    for (std::uint32_t user : users) record.AccessUsers.Add(user);
    for (std::uint32_t bits : rights) record.AccessPermissions.Add(bits);
    return record;
  };
  struct TCase {
    const char* File;
    std::uint32_t BobsRightsInMain;
    std::uint16_t Failure;  // the failure kind's message
    const char* Text;       // the destination's text
  };
  // The two rows reach different checks: a refused edit answers with message 22 and a refused
  // delete with message 32. For b.txt bob still holds some rights, so the edit fails although his
  // entry is not empty.
  const TCase cases[] = {
      {"b.txt", 0x4 | 0x10, 22, "red\ngreen\nBLUE\n"},
      {"gone.txt", 0, 32, "gone\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    // The same file number serves for the lists of both streams, because a branched file keeps its
    // identity in Dev.
    const std::uint32_t file = m_model.FindFile(Stream("Main"), {c.File});
    ASSERT_NE(file, 0u);
    const std::vector<VDB::TFilePermissionsRecord> lists = {
        list(Stream("Main").ID, file, {alice, bob}, {0xFFFFFFFF, c.BobsRightsInMain}),
        list(Stream("Dev").ID, file, {alice, bob}, {0xFFFFFFFF, 0xFFFFFFFF})};
    // Adds a copy, so that lists keeps the records as built for the removal at the end of the
    // round.
    for (VDB::TFilePermissionsRecord record : lists) Add(m_repository->GetFilePermissionsTable(), record);
    for (const std::uint32_t user : {alice, bob}) {
      // Changes the connection's user in place and before Open, so the whole merge runs with that
      // user's rights.
      m_connection->GetUserContext().GetRecord().ID = user;
      Open(2012, 2);
      const std::vector<TFrame> frames = Start(InitBody("Dev", "d1", "Main"));
      bool sent = false;
      // Both path and content must match: b.txt also sends the new text and the base, which bob
      // may get before the destination's text is refused.
      for (const TSlowMergeText& text : Texts(frames))
        sent = sent || (text.Path == SlowMergePathText(Path(c.File)) && text.Content == c.Text);
      EXPECT_EQ(sent, user == alice);
      const std::vector<std::uint16_t> messages = Messages(frames);
      const bool failed = std::find(messages.begin(), messages.end(), c.Failure) != messages.end();
      EXPECT_EQ(failed, user == bob);
      EXPECT_EQ(messages.back(), user == alice ? SlowMergeMessage::kComplete
                                               : SlowMergeMessage::kAborted);
      Ask(SlowMergeRequest::kClose);
    }
    // Without this, bob's merge in the second round would already stop at b.txt, whose texts go
    // out before gone.txt's, and message 32 would never come.
    for (const VDB::TFilePermissionsRecord& record : lists)
      Remove(m_repository->GetFilePermissionsTable(), record);
  }
}

// The third case has a higher major but a lower minor number than 2012.2. It fails if the minor
// number is compared without regard to the major one.
TEST_P(SlowMergeTest, ChunksAreSnappyCompressedForClientsFrom2012_2) {
  struct TCase {
    std::uint16_t Major;
    std::uint8_t Minor;
    bool Compressed;
  } const cases[] = {{2012, 1, false}, {2012, 2, true}, {2013, 0, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Major) + "." + std::to_string(c.Minor));
    Open(c.Major, c.Minor);
    const std::vector<TSlowMergeText> texts = Texts(Start(InitBody("Dev", "d1", "Main")));
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0].Content, "one\nTWO\nthree\n");
    // A text sent without chunks, such as a.txt's third, has nothing to check here.
    for (const TSlowMergeText& text : texts)
      for (const bool compressed : text.Compressed) EXPECT_EQ(compressed, c.Compressed);
    Ask(SlowMergeRequest::kClose);
  }
}

// d2 adds u and v.txt. Main has an unrelated u from m2, so that add is only reported and takes
// index 0, while v.txt gets index 1. A client that counted just the actions announced with an
// index would be one off.
TEST_P(SlowMergeTest, EveryActionTakesAnIndexAlsoANoticeSentWithout) {
  Open();
  const std::vector<TFrame> frames = Start(InitBody("Dev", "d2", "Main"));
  ASSERT_EQ(Messages(frames),
            (std::vector<std::uint16_t>{SlowMergeMessage::kHeader, SlowMergeMessage::kNotMerged,
                                        SlowMergeMessage::kAddOpen, SlowMergeMessage::kChunk,
                                        SlowMergeMessage::kAddEnd, SlowMergeMessage::kComplete}));
  VCM::CBuffer notice;
  // The notice holds the path alone, without an index in front.
  notice.WriteFilePath(Path("u"));
  EXPECT_EQ(frames[1].Body(), BodyOf(notice));
  VCM::CBuffer body = frames[2].AsBuffer();
  EXPECT_EQ(body.ReadUInt32(), 1u);
  VCM::CFilePath path;
  body.ReadFilePath(path);
  EXPECT_EQ(SlowMergePathText(path), SlowMergePathText(Path("v.txt")));
}

// A forced merge (clients from 2010.1) takes every option: the unrelated u becomes an edit.
TEST_P(SlowMergeTest, AForcedMergeIsReadFromClientsFrom2010_1) {
  struct TCase {
    std::uint16_t Major;
    std::uint8_t Minor;
    std::uint16_t FirstAction;
  } const cases[] = {{2009, 2, SlowMergeMessage::kNotMerged},
                     {2010, 1, SlowMergeMessage::kEditOpen}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Major) + "." + std::to_string(c.Minor));
    Open(c.Major, c.Minor);
    // Both versions get the same body with both flag bytes. For 2009.2 the force byte has no
    // effect and u is still only reported.
    const std::vector<TFrame> frames = Start(InitBody("Dev", "d2", "Main", false, true));
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[1].Message, c.FirstAction);
    Ask(SlowMergeRequest::kClose);
  }
}

// ---- requests 0 to 2, 10, 11 ------------------------------------------------------------------

TEST_P(SlowMergeTest, TheNewChangesClientTextNamesTheMergedChangeWithoutItsEarlierTail) {
  // StoredClient is written into d1 before the merge. Expected is the front part of the new
  // change's client text, to which the test adds the connection's client name and "]".
  struct TCase {
    const char* Name;
    const char* StoredClient;
    std::vector<const char*> Listed;
    std::string Expected;  // before the new tail's client name and "]"
  } const cases[] = {
      {"plain", "bob@box", {}, "bob@box [Merged by "},
      {"older tail cut", "bob@box [Merged by carol@c]", {}, "bob@box [Merged by "},
      {"a text that starts with the tail stays whole",
       " [Merged by carol@c]",
       {},
       " [Merged by carol@c] [Merged by "},
      {"two listed changes", "bob@box", {"d1", "d2"}, "[Merged by "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    VDB::TChangeRecord d1 = Change("d1");
    d1.Client = c.StoredClient;
    VDB::CTransaction transaction(*m_repository->GetDatabase(), 60000);
    {
      VDB::CIterator changes(m_repository->GetChangeTable(), 0, &transaction);
      VDB::TChangeRecord stored;
      stored.ID = d1.ID;
      ASSERT_TRUE(changes.GetEqual(stored, true));
      // Writes the changed copy over the row the iterator stands on, which is why the row is
      // looked up first.
      changes.Update(d1);
    }
    // Committed before the target is opened, so that the merge reads the client text of this
    // round.
    transaction.Commit();

    Open();
    // Listed changes have to be sent before request 0 starts the merge. With two of them no single
    // client can be named, so the text starts with the tail and has no blank in front.
    for (const char* listed : c.Listed)
      EXPECT_TRUE(Ask(SlowMergeRequest::kAddChange, Str(Change(listed).ChangeID)).empty());
    Start(InitBody("Dev", "d1", "Main"));
    EXPECT_EQ(Reply(SlowMergeRequest::kBegin, Str("comment")), Bytes{0});
    ASSERT_NE(State().GetSubmitSequence(), nullptr);
    EXPECT_EQ(State().GetSubmitSequence()->Change.Client,
              c.Expected + m_connection->GetClientName() + "]");
    EXPECT_EQ(State().GetSubmitSequence()->Change.Description, "comment");
    Ask(SlowMergeRequest::kClose);
    // The changeset was still open when the target was closed. Closing drops it, so Main is the
    // same at the start of each round.
    EXPECT_FALSE(OpenTransactions());
  }
}

TEST_P(SlowMergeTest, ListedChangesAreMergedInPlaceOfTheNamedOne) {
  Open();
  EXPECT_TRUE(Ask(SlowMergeRequest::kAddChange, Str(Change("d2").ChangeID)).empty());
  // d1 is named by request 0 but not listed: only d2's actions come.
  const std::vector<TFrame> frames = Start(InitBody("Dev", "d1", "Main"));
  std::map<std::string, std::uint32_t> index = Indexes(frames);
  // d2 also adds u, but its notice has no index and so is not in the map.
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.count(SlowMergePathText(Path("v.txt"))), 1u);
}

TEST_P(SlowMergeTest, TheMergePathsPatternsFilterTheSourcePaths) {
  VDB::TMergePathRecord path;
  path.Name = "dev to main";
  path.SrcStreamID = Stream("Dev").ID;
  path.DstStreamID = Stream("Main").ID;
  path.Type = 2;
  // Patterns are separated by semicolons. One names a file and the other a folder whose deletion
  // d1 carries, so both kinds of action are filtered.
  path.Props.SetString(VDB::MergePathProperty::kExcludePatterns, "/new.txt;/old");
  Add(m_repository->GetMergePathTable(), path);
  Open();
  std::map<std::string, std::uint32_t> index = Indexes(Start(InitBody("Dev", "d1", "Main")));
  // Uses count, because operator[] would add the missing path to the map.
  EXPECT_EQ(index.count(SlowMergePathText(Path("new.txt"))), 0u);
  EXPECT_EQ(index.count(SlowMergePathText(Path("old"))), 0u);
  EXPECT_EQ(index.count(SlowMergePathText(Path("a.txt"))), 1u);
  EXPECT_EQ(index.count(SlowMergePathText(Path("fresh"))), 1u);
}

// A changeset that cannot be opened fails the merge and keeps no transaction.
TEST_P(SlowMergeTest, AFailedBeginReportsE0466AndHoldsNothing) {
  Open();
  // The source and the change exist, but no stream has the number 999, so only the destination is
  // wrong.
  const Bytes body = Cat({U32(Stream("Dev").ID), Str(Change("d1").ChangeID), U32(999)});
  EXPECT_EQ(Reply(SlowMergeRequest::kInit, body), Bytes{1});
  EXPECT_EQ(EventRows().back(), VSM::Event::E0463);
  // Makes sure that the last event checked below comes from the request to open the changeset.
  m_recorder->Calls.clear();
  EXPECT_EQ(Reply(SlowMergeRequest::kBegin, Str("nowhere")), Bytes{1});
  EXPECT_EQ(EventRows().back(), VSM::Event::E0466);
  // Differs from request 1 sent before any request 0, which also answers 1 but leaves the target
  // usable.
  EXPECT_TRUE(State().IsFailed());
  EXPECT_FALSE(OpenTransactions());
}

TEST_P(SlowMergeTest, AnEmptyChangesetAnswers5AndRollsBack) {
  Open();
  Start(InitBody("Dev", "d1", "Main"));
  EXPECT_EQ(Reply(SlowMergeRequest::kBegin, Str("nothing")), Bytes{0});
  const std::vector<TFrame> frames = Ask(SlowMergeRequest::kCommit);
  // Message 35 is the failure message without a body for an empty changeset and comes ahead of the
  // reply with status 5.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Message, 35);
  EXPECT_TRUE(frames[0].Body().empty());
  EXPECT_EQ(frames[1].Body(), Bytes{5});
  EXPECT_FALSE(OpenTransactions());
  EXPECT_TRUE(State().IsFailed());
  // Compares the number known from building the repository with the one now stored in the stream's
  // record. They are equal only if the rollback left no new change behind in Main.
  EXPECT_EQ(Stream("Main").LastChangeRefNo, [this] {
    VDB::TStreamRecord main;
    EXPECT_TRUE(m_repository->FindStream(Stream("Main").ID, main));
    return main.LastChangeRefNo;
  }());
}

TEST_P(SlowMergeTest, AnUnknownActionIndexAbortsAndAFailedTargetAnswersOnly0To2) {
  Open();
  Start(InitBody("Dev", "d1", "Main"));
  EXPECT_EQ(Reply(SlowMergeRequest::kBegin, Str("merge")), Bytes{0});
  // d1 announces six indexed actions, so 99 is outside the list.
  const std::vector<TFrame> aborted = Ask(SlowMergeRequest::kAddFile, U32(99));
  ASSERT_EQ(aborted.size(), 1u);
  EXPECT_EQ(aborted[0].Message, SlowMergeMessage::kAborted);
  EXPECT_TRUE(aborted[0].Body().empty());
  EXPECT_FALSE(OpenTransactions());
  // Aborted once only; 0, 1 and 2 answer 1, everything else (10 too) is ignored.
  EXPECT_TRUE(Ask(SlowMergeRequest::kAddFile, U32(0)).empty());
  for (const std::uint16_t code :
       {SlowMergeRequest::kInit, SlowMergeRequest::kBegin, SlowMergeRequest::kCommit}) {
    SCOPED_TRACE(code);
    // Sent with an empty body: a failed target answers 1 without needing the fields, where a
    // working one would report E0462 and send no reply.
    EXPECT_EQ(Reply(code), Bytes{1});
  }
  EXPECT_TRUE(Ask(SlowMergeRequest::kClose).empty());
  // The close was ignored like the other requests, so the target is still registered.
  EXPECT_NE(m_connection->FindTarget(m_target), nullptr);
  EXPECT_TRUE(Drain().empty());
}

TEST_P(SlowMergeTest, RequestsWithoutAMergeOrChangesetWriteNothing) {
  Open();
  // No request 0: no destination to open a changeset on.
  EXPECT_EQ(Reply(SlowMergeRequest::kBegin, Str("early")), Bytes{1});
  EXPECT_FALSE(OpenTransactions());
  // Opening a changeset too early is refused without failing the target, which is why the same
  // target can start a merge below.
  EXPECT_FALSE(State().IsFailed());
  // An item without a changeset aborts.
  Start(InitBody("Dev", "d1", "Main"));
  const std::vector<TFrame> frames = Ask(SlowMergeRequest::kAddFolder, U32(0));
  EXPECT_EQ(Messages(frames), std::vector<std::uint16_t>{SlowMergeMessage::kAborted});
}

TEST_P(SlowMergeTest, AnUnknownCodeReportsE0461AndTheTargetGoesOn) {
  Open();
  EXPECT_TRUE(Ask(13).empty());
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0461});
  // The event's first parameter is the unknown code as text.
  EXPECT_EQ(ReportedEvents()[0].P1, "13");
  // A body that ends early: E0462 and no reply.
  m_recorder->Calls.clear();
  // Holds the source stream only; the change and the destination are missing.
  EXPECT_TRUE(Ask(SlowMergeRequest::kInit, U32(1)).empty());
  EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::E0462});
  // Neither error changed the target's state, so a complete request 0 still starts the merge.
  EXPECT_EQ(Reply(SlowMergeRequest::kInit, InitBody("Dev", "d1", "Main")), Bytes{0});
}

TEST_P(SlowMergeTest, AMissingMergedChangeAbortsTheFirstContinue) {
  Open();
  Bytes body = Cat({U32(Stream("Dev").ID), Str("no-such-change"), U32(Stream("Main").ID)});
  EXPECT_TRUE(Ask(SlowMergeRequest::kAddChange, Str(Change("d1").ChangeID)).empty());
  // Request 0 accepts a change that does not exist. It is noticed only when the stream of actions
  // starts, even though a valid change is listed.
  EXPECT_EQ(Reply(SlowMergeRequest::kInit, body), Bytes{0});
  // The abort is the only message, so no header goes out before it.
  EXPECT_EQ(Messages(Drain()), std::vector<std::uint16_t>{SlowMergeMessage::kAborted});
}

// The client may open the changeset before the last action went out: completing the stream of
// actions must leave the changeset's transaction to its submit.
TEST_P(SlowMergeTest, AChangesetOpenedBeforeTheLastActionStillCommits) {
  Open();
  EXPECT_EQ(Reply(SlowMergeRequest::kInit, InitBody("Dev", "d3", "Main")), Bytes{0});
  // big.bin's text fills the connection's queue: the merge waits for the client to read.
  EXPECT_FALSE(State().IsCompleted());
  // Sent between two steps of the merge. Whatever the pump sends behind either reply is kept, so
  // the drain below still returns the complete stream.
  EXPECT_EQ(Reply(SlowMergeRequest::kBegin, Str("early")), Bytes{0});
  const std::vector<TFrame> frames = Drain();
  ASSERT_EQ(frames.back().Message, SlowMergeMessage::kComplete);
  // d3 only adds files, so the same request fits each index.
  for (const auto& [path, index] : Indexes(frames)) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(Ask(SlowMergeRequest::kAddFile, U32(index)).empty());
  }
  const Bytes reply = Reply(SlowMergeRequest::kCommit);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply[0], 0);
  EXPECT_EQ(Head("Main", "w.txt"), "w\n");
  const std::optional<std::string> big = Head("Main", "big.bin");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), 20000u);
  // The content is random, so it is compared with the source's head and not with a literal.
  EXPECT_EQ(big, Head("Dev", "big.bin"));
}

// The connection ends with a changeset open (its view going first): nothing of it stays.
TEST_P(SlowMergeTest, AnOpenChangesetIsRolledBackWhenTheConnectionEnds) {
  const auto changesOfMain = [this] {
    VDB::CIterator changes(m_repository->GetChangeTable(), VDB::CChangeTable::kIndexStreamRefNo);
    VDB::TChangeRecord change;
    change.StreamID = Stream("Main").ID;
    // Filters on the first key field alone, so the loop counts all changes of Main whatever their
    // number in the stream.
    changes.SetKeyFilter(change, 1, VDB::KeyFilterMode::Prefix);
    std::uint32_t count = 0;
    for (bool more = changes.GetFirst(change); more; more = changes.GetNext(change)) ++count;
    return count;
  };
  const std::uint32_t before = changesOfMain();
  Open();
  Start(InitBody("Dev", "d2", "Main"));
  EXPECT_EQ(Reply(SlowMergeRequest::kBegin, Str("left open")), Bytes{0});
  EXPECT_TRUE(OpenTransactions());
  // Destroys the connection with its targets, so nothing after this line may use m_connection or
  // State. The checks go to the repository directly.
  m_connection.reset();
  EXPECT_FALSE(OpenTransactions());
  EXPECT_EQ(changesOfMain(), before);
}

// An item the submit refuses before writing anything is skipped for a user with policy 1
// "Automatic Merge" on the destination; without it the merge is aborted.
TEST_P(SlowMergeTest, ARefusedAddIsSkippedOnlyUnderAutomaticMerge) {
  // The refused merge first: the other one commits.
  for (const bool automatic : {false, true}) {
    SCOPED_TRACE(automatic);
    // Set before the target is opened, so the policy holds for the whole merge of this round.
    SetPolicies({{1, automatic}});
    Open();
    const std::uint32_t v =
        Indexes(Start(InitBody("Dev", "d2", "Main")))[SlowMergePathText(Path("v.txt"))];
    EXPECT_EQ(Reply(SlowMergeRequest::kBegin, Str("twice")), Bytes{0});
    // This add is accepted into the open changeset. It needs v.txt to be absent from Main, which
    // holds in both rounds because the first one ends in an abort.
    EXPECT_TRUE(Ask(SlowMergeRequest::kAddFile, U32(v)).empty());
    // The second add of the same file finds it there: failure kind 0 (message 20).
    const std::vector<TFrame> frames = Ask(SlowMergeRequest::kAddFile, U32(v));
    // This failure names the stream as well as the path, so the client can tell where the file
    // already exists.
    VCM::CBuffer exists;
    exists.WriteUInt32(Stream("Main").ID);
    exists.WriteFilePath(Path("v.txt"));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].Message, 20);
    EXPECT_EQ(frames[0].Body(), BodyOf(exists));
    if (automatic) {
      EXPECT_EQ(frames.size(), 1u);
      // The skipped item leaves the first add in place, so the changeset is not empty and commits
      // with status 0.
      const Bytes reply = Reply(SlowMergeRequest::kCommit);
      ASSERT_FALSE(reply.empty());
      EXPECT_EQ(reply[0], 0);
    } else {
      EXPECT_EQ(Messages(frames), (std::vector<std::uint16_t>{20, SlowMergeMessage::kAborted}));
      EXPECT_FALSE(OpenTransactions());
    }
    Ask(SlowMergeRequest::kClose);
  }
}

// ---- failure messages ------------------------------------------------------------------------

TEST_P(SlowMergeTest, SubmitFailuresBecomeTheirMessages) {
  Open();
  // Every field gets a value of its own, so each body shows which fields the message carries. The
  // failure goes straight to the target, and no merge has to run.
  TSubmitFailure failure;
  failure.Path = Path("dir/f.txt");
  failure.Value = 7;
  failure.ClientRevision = 3;
  failure.HeadRevision = 4;
  failure.IssueText = "ISS-1";
  failure.TaskText = "task text";
  failure.LockHolder = "bob@box";
  failure.LockDetail = "workspace";
  VCM::CBuffer path;
  path.WriteFilePath(failure.Path);
  const Bytes p = BodyOf(path);
  const Bytes none;
  // Message numbers do not follow from the kind by one fixed offset: kinds 0 to 3 add 20, kind 4
  // is 32, kinds 5 to 12 add 19, and the later kinds that have a message add 20 again. Kind 5
  // gives 24 and kind 13 gives 33. Kinds 18 to 23 have no message and send nothing.
  struct TCase {
    std::uint32_t Kind;
    std::optional<std::uint16_t> Message;
    Bytes Body;
  } const cases[] = {
      {0, 20, Cat({U32(7), p})},
      {1, 21, p},
      {2, 22, p},
      {3, 23, p},
      {4, 32, p},
      {5, 24, p},
      {6, 25, p},
      {7, 26, p},
      {8, 27, p},
      {9, 28, p},
      {10, 29, Cat({p, Str("bob@box"), Str("workspace")})},
      {11, 30, Cat({p, U32(3), U32(4)})},
      {12, 31, p},
      {13, 33, Str("ISS-1")},
      {14, 34, Str("task text")},
      {15, 35, none},
      {16, 36, p},
      {17, 37, p},
      {18, std::nullopt, none},
      {19, std::nullopt, none},
      {20, std::nullopt, none},
      {21, std::nullopt, none},
      {22, std::nullopt, none},
      {23, std::nullopt, none},
      {24, 44, p},
      {25, 45, none},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Kind);
    failure.Kind = static_cast<SubmitFailureKind>(c.Kind);
    State().OnFailure(failure);
    const std::vector<TFrame> frames = Output();
    if (!c.Message) {
      EXPECT_TRUE(frames.empty());
      continue;
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Target, m_target);
    EXPECT_EQ(frames[0].Message, *c.Message);
    EXPECT_EQ(frames[0].Body(), c.Body);
  }
}

// ---- rollback ----------------------------------------------------------------------------------

TEST_P(SlowMergeTest, RollbackNeedsServerRollbackReadFromClientsFrom2009_2) {
  // Turns policy 56 off, the right that a rollback needs.
  SetPolicies({{56, false}});
  struct TCase {
    std::uint16_t Major;
    std::uint8_t Minor;
    bool Refused;
  } const cases[] = {{2009, 1, false}, {2009, 2, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Major) + "." + std::to_string(c.Minor));
    Open(c.Major, c.Minor);
    // Both rows answer 1, so the reply alone does not tell the reasons apart; the reported events
    // do. For 2009.1 the rollback byte is not read.
    EXPECT_EQ(Reply(SlowMergeRequest::kInit, InitBody("Main", "m2", "Main", true)), Bytes{1});
    if (c.Refused) {
      EXPECT_EQ(EventRows(), std::vector<std::uint32_t>{VSM::Event::W0530});
    } else {
      // Not a rollback: a merge of a stream into itself, refused by the processor.
      const std::vector<std::uint32_t> rows = EventRows();
      EXPECT_EQ(std::count(rows.begin(), rows.end(), VSM::Event::W0530), 0);
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows.back(), VSM::Event::E0463);
    }
    // A refused request 0 leaves nothing to continue, not even an abort message.
    EXPECT_TRUE(Drain().empty());
    Ask(SlowMergeRequest::kClose);
  }
}

TEST_P(SlowMergeTest, RollingBackAnEditRestoresTheTextBeforeTheChange) {
  Open(2009, 2);
  const std::vector<TFrame> frames = Start(InitBody("Main", "m2", "Main", true));
  ASSERT_FALSE(frames.empty());
  VCM::CBuffer header = frames.front().AsBuffer();
  // Reads past the change's ID, its number, the stream and the client to reach the description.
  header.ReadString();
  header.ReadUInt32();
  header.ReadUInt32();
  header.ReadString();
  EXPECT_EQ(header.ReadString(), "Rollback '" + Change("m2").ChangeID + "': m2\r\n");
  // A rollback announces its actions with indexes just like a merge, here with Main as both source
  // and destination.
  const std::uint32_t b = Indexes(frames)[SlowMergePathText(Path("b.txt"))];
  EXPECT_EQ(Reply(SlowMergeRequest::kBegin, Str("undo m2")), Bytes{0});
  // In a rollback the source's text is the one before the change: m2 turned "blue" into "BLUE", so
  // the file goes back to "blue".
  EXPECT_TRUE(Ask(SlowMergeRequest::kEditFileFromSource, U32(b)).empty());
  const Bytes reply = Reply(SlowMergeRequest::kCommit);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply[0], 0);
  EXPECT_EQ(Head("Main", "b.txt"), "red\ngreen\nblue\n");
  // m2 also added u, but the client did not accept that action, so the file stays.
  EXPECT_EQ(Head("Main", "u"), "main u\n");
}

// m2 is made a merge of d1 (its cross-reference); rolling m2 back puts d1 back to pending on the
// merge path Dev -> Main. The pending count grows only when d1 was not pending already.
void SlowMergeTest::RollBackMerge(const TSlowMergeRolledBack& c) {
  VDB::TMergePathRecord path;
  path.Name = "dev to main";
  path.SrcStreamID = Stream("Dev").ID;
  path.DstStreamID = Stream("Main").ID;
  path.Type = 2;
  path.SetPendingChangeCount(c.StoredCount);
  Add(m_repository->GetMergePathTable(), path);
  VDB::TMergePathChangeRecord record;
  // These three fields are the key of the record. They are set even when no record is stored,
  // because the lookup after the rollback uses them.
  record.ChangeRef = Change("d1").RefNo;
  record.SrcStreamID = path.SrcStreamID;
  record.DstStreamID = path.DstStreamID;
  if (c.StoredState) {
    record.State = *c.StoredState;
    Add(m_repository->GetMergePathChangeTable(), record);
  }
  // The cross-reference is what makes m2 count as a merge of d1; the history itself created it as
  // an ordinary change.
  AddXRef("m2", "d1", 1);
  if (c.SecondXRef) AddXRef("m2", "d2", 1);

  Open(2010, 1);
  const std::uint32_t b =
      Indexes(Start(InitBody("Main", "m2", "Main", true)))[SlowMergePathText(Path("b.txt"))];
  EXPECT_EQ(Reply(SlowMergeRequest::kBegin, Str("undo m2")), Bytes{0});
  EXPECT_TRUE(Ask(SlowMergeRequest::kEditFileFromSource, U32(b)).empty());
  const Bytes reply = Reply(SlowMergeRequest::kCommit);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply[0], 0);

  VDB::CIterator records(m_repository->GetMergePathChangeTable(),
                         VDB::CMergePathChangeTable::kIndexChangeSrcDst);
  if (c.State) {
    // Reads the stored row over the local record, so the state compared next is the one in the
    // table and not the one set above.
    ASSERT_TRUE(records.GetEqual(record));
    EXPECT_EQ(record.State, *c.State);
  } else {
    EXPECT_FALSE(records.GetEqual(record));
  }
  VDB::CIterator paths(m_repository->GetMergePathTable(), 0);
  VDB::TMergePathRecord stored;
  // Uses the ID that path received when it was added, so this must read the same row and not a
  // copy.
  stored.ID = path.ID;
  ASSERT_TRUE(paths.GetEqual(stored));
  EXPECT_EQ(stored.GetPendingChangeCount(), c.Count);
}

TEST_P(SlowMergeTest, ARolledBackMergeWithoutARecordAddsAPendingOne) {
  // No record before: one is created as pending, and the count goes from 0 to 1.
  RollBackMerge({std::nullopt, 0, false, MergePathChangeState::kPending, 1});
}
TEST_P(SlowMergeTest, ARolledBackMergeNotAffectedBeforeBecomesPending) {
  // The existing record changes its state, and the count goes from 2 to 3.
  RollBackMerge({MergePathChangeState::kNotAffected, 2, false, MergePathChangeState::kPending, 3});
}
TEST_P(SlowMergeTest, ARolledBackMergeAlreadyPendingIsNotCountedTwice) {
  // State and count both stay as they were: counting d1 again would show 2 pending changes where
  // there is one.
  RollBackMerge({MergePathChangeState::kPending, 1, false, MergePathChangeState::kPending, 1});
}
TEST_P(SlowMergeTest, ARolledBackChangeWithTwoCrossReferencesChangesNothing) {
  // With references to both d1 and d2 the rollback touches neither: no record appears and the
  // count stays 0.
  RollBackMerge({std::nullopt, 0, true, std::nullopt, 0});
}

// Runs every test above once for each back end. A TEST_P that is never instantiated does not run.
KORVAN_BUILT_REPOSITORY_BACK_ENDS(SlowMergeTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
