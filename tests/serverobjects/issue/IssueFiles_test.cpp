/*
 * Exercises the attachment target of an issue view over a real repository, sending requests
 * through the connection and checking the frames, event rows and tables that result. An upload is
 * a sequence of requests 5, 6 and 7 that answers only at 7, so a refusal or failure on the way
 * shows up there. A download is started by request 8 but sent by the connection's idle work, as
 * messages 3 and 4, or 5 alone when nothing can be sent. The tests share the connection, the
 * output buffer and the recorded events, so the helpers take the pending output before they check
 * replies.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "server/EventRows.h"
#include "server/ServerTestSupport.h"
#include "serverobjects/BuiltRepositoryTest.h"
#include "serverobjects/issue/CIssueFileEnum.h"
#include "streams/CReadStream.h"
#include "vcm/CByteBuffer.h"

namespace KORVAN::VSO::Test {
namespace {

class IssueFilesTest : public BuiltRepositoryTest {
 protected:
  void SetUp() override {
    BuiltRepositoryTest::SetUp();
    // The script names no issue, yet the tests attach files to issues 5 and 6, so adding an
    // attachment does not depend on an issue set up here.
    Build(
        "user alice\nstream Main\nchange Main alice 2024-01-01T00:00:00Z f1\n  add a \"1\"\nend\n");
  }

  CIssueFileEnum* NewTarget(bool task) {
    // Takes whatever earlier steps have sent, so that the first frame read below is the one the
    // constructor sends.
    Output();
    auto* target = new CIssueFileEnum(m_connection.get(), *m_view, task);
    const auto frames = Output();
    // The new target announces itself to the client through target 0 with message 6, whose body is
    // its own two-byte id followed by 36. The pointer is returned raw and the fixture never
    // deletes it; tests end a target with request kClose.
    EXPECT_EQ(frames.at(0).Bytes, ExpectedFrame(0, 6, Cat({U16(target->GetTargetId()), {36}})));
    return target;
  }

  // Code 1 for an attachment of issue 5; answers the status and the attachment's id.
  std::pair<std::uint8_t, std::uint32_t> AddFile(CIssueFileEnum* target, const std::string& name) {
    VCM::CBuffer body;
    body.WriteUInt32(0);
    body.WriteUInt32(5);
    body.WriteString(name);
    body.WriteString(name);
    Request(EnumRequest::kAdd, BodyOf(body), target->GetTargetId());
    const auto frames = Output();
    // The ASSERT macros return void and cannot be used in a function that returns a value. A
    // missing reply is therefore only noted here, and at(0) then stops the test by throwing.
    EXPECT_EQ(frames.size(), 1u);
    VCM::CBuffer reply = frames.at(0).AsBuffer();
    const std::uint8_t status = reply.ReadUInt8();
    return {status, reply.ReadUInt32()};
  }

  // Builds the body of a chunk request. With compress set the bytes travel packed, so mixing both
  // kinds in one upload checks that the server unpacks each chunk by its own flag.
  static Bytes Chunk(const std::string& text, bool compress) {
    VCM::CByteBuffer bytes;
    bytes.SetData(text.data(), static_cast<std::uint32_t>(text.size()));
    VCM::CBuffer body;
    body.WriteCompressedBytes(bytes, compress);
    return BodyOf(body);
  }

  // Requests 5, the chunks, 7; answers the reply byte of 7.
  std::uint8_t Upload(CIssueFileEnum* target, std::uint32_t id,
                      const std::vector<std::pair<std::string, bool>>& chunks) {
    Request(IssueFileRequest::kUploadStart, U32(id), target->GetTargetId());
    for (const auto& [text, compress] : chunks)
      Request(IssueFileRequest::kUploadChunk, Chunk(text, compress), target->GetTargetId());
    // Requests 5 and 6 send no reply even when the server refuses them, which is why callers learn
    // the outcome only from request 7.
    EXPECT_TRUE(Output().empty());
    return EndUpload(target);
  }
  // Separate from Upload so that a test can send request 7 with no upload open, or after sending
  // the chunks itself.
  std::uint8_t EndUpload(CIssueFileEnum* target) {
    Request(IssueFileRequest::kUploadEnd, {}, target->GetTargetId());
    const auto frames = Output();
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames.at(0).Message, 0x8007);
    return frames.at(0).AsBuffer().ReadUInt8();
  }

  // Request 8, then the connection's idle work: the messages as "id:size", and the contents.
  std::vector<std::string> Download(CIssueFileEnum* target, std::uint32_t id,
                                    std::string& contents) {
    Request(IssueFileRequest::kDownload, U32(id), target->GetTargetId());
    // Request 8 alone does not deliver the contents; one call of the idle work must send the whole
    // file. The check on GetIdleTarget at the end proves that the target gave up its idle place
    // afterwards.
    m_connection->ServeIdleTarget();
    std::vector<std::string> messages;
    for (const KORVAN::Test::TFrame& frame : Output()) {
      std::string line = std::to_string(frame.Message);
      if (frame.Message == IssueFileMessage::kData) {
        VCM::CBuffer body = frame.AsBuffer();
        // The top bit of the chunk's leading two-byte word marks compressed data. Reading the word
        // moves the buffer on, so the body is taken from the frame again before it is decoded.
        EXPECT_EQ(body.ReadUInt16() & 0x8000, 0) << "download chunks are never compressed";
        body = frame.AsBuffer();
        VCM::CByteBuffer bytes;
        body.ReadCompressedBytes(bytes);
        // Contents are appended, never cleared, so a caller that reuses its string sees the bytes
        // of all its downloads so far.
        contents.append(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetLength());
        line += ":" + std::to_string(bytes.GetLength());
      }
      messages.push_back(line);
    }
    EXPECT_EQ(m_connection->GetIdleTarget(), nullptr);
    return messages;
  }

  std::vector<std::uint32_t> ReportedRows() const { return RowsOf(ReportedEvents()); }
  // The uploads staged in the server's data folder; -1 without a staging folder.
  std::ptrdiff_t StagedFiles() const {
    const std::filesystem::path staging = m_temp.Path() / "built" / "upload-temp";
    if (!std::filesystem::is_directory(staging)) return -1;
    // The braces become a default directory_iterator, which is the end iterator. An existing but
    // empty folder gives 0, which differs from the -1 of a folder that was never made.
    return std::distance(std::filesystem::directory_iterator(staging), {});
  }
};

using FileMessages = std::vector<std::string>;

// Runs the same round trip for issue and for task attachments in one repository, so the rows of
// the issue pass are still there during the task pass.
TEST_P(IssueFilesTest, UploadedContentsComeBackInChunksOfTheSelectedTable) {
  SetPolicies({{9, true}});
  for (const bool task : {false, true}) {
    SCOPED_TRACE(task ? "task" : "issue");
    CIssueFileEnum* target = NewTarget(task);
    // Task attachments are numbered on their own: one more makes the ids of the two tables
    // differ.
    if (task) AddFile(target, "first.txt");
    const auto [status, id] = AddFile(target, "log.txt");
    ASSERT_EQ(status, EnumStatus::kDone);
    // The chunks add up to 1000 + 1000 + 500 = 2500 bytes, which come back as 1024 + 1024 + 452.
    // Download sizes thus do not follow the upload's chunk borders.
    const std::string first(1000, 'a'), second(1000, 'b'), third = std::string(499, 'c') + "\n";
    EXPECT_EQ(Upload(target, id, {{first, true}, {second, false}, {third, true}}),
              EnumStatus::kDone);
    // The first request 7 closed the upload, so a second one finds none open and fails.
    EXPECT_EQ(EndUpload(target), EnumStatus::kFailed);

    std::string contents;
    EXPECT_EQ(Download(target, id, contents), (FileMessages{"3:1024", "3:1024", "3:452", "4"}));
    EXPECT_EQ(contents, first + second + third);
    // The record and the contents went to the flag's table only.
    VDB::CIterator own(task ? m_repository->GetTaskFileTable() : m_repository->GetIssueFileTable(),
                       0);
    // In the task pass this table still holds the row of the issue pass. The lookup misses only
    // because the two ids differ, hence the extra file added above.
    VDB::CIterator other(
        task ? m_repository->GetIssueFileTable() : m_repository->GetTaskFileTable(), 0);
    VDB::TIssueFileRecord record;
    record.ID = id;
    EXPECT_TRUE(own.GetEqual(record));
    EXPECT_FALSE(other.GetEqual(record));
    EXPECT_EQ(m_repository->OpenAttachmentStream(id, !task), nullptr);
    Request(EnumRequest::kClose, {}, target->GetTargetId());
    Output();
  }
}

// Covers an attachment without contents, an upload cut off by closing its target, and chunk and
// end requests with no upload open.
TEST_P(IssueFilesTest, NoContentsOrAnUploadLeftOpenStoresNothing) {
  SetPolicies({{9, true}});
  CIssueFileEnum* target = NewTarget(false);
  const std::uint32_t id = AddFile(target, "empty.bin").second;
  // Drops the events recorded while setting up, so the row checked below comes from the download.
  m_recorder->Calls.clear();
  std::string contents;
  // A record that never received contents yields message 5 alone, with no data message and no
  // closing 4.
  EXPECT_EQ(Download(target, id, contents), FileMessages{"5"});
  EXPECT_EQ(ReportedRows().back(), VSM::Event::W0441);

  // Deleted between 5 and 7: the staged upload goes, nothing is stored.
  Request(IssueFileRequest::kUploadStart, U32(id), target->GetTargetId());
  Request(IssueFileRequest::kUploadChunk, Chunk("lost", false), target->GetTargetId());
  // Closing the target takes the place of request 7; the chunk "lost" must not reach the
  // repository.
  Request(EnumRequest::kClose, {}, target->GetTargetId());
  Output();
  // The attachment record outlives the closed target, so a new target can use the same id.
  CIssueFileEnum* next = NewTarget(false);
  EXPECT_EQ(Download(next, id, contents), FileMessages{"5"});
  EXPECT_EQ(contents, "");
  // The table is free again for the next upload.
  EXPECT_EQ(Upload(next, id, {{"kept", false}}), EnumStatus::kDone);
  EXPECT_EQ(Download(next, id, contents), (FileMessages{"3:4", "4"}));
  // Request 6 without request 5 is ignored, and 7 stores nothing.
  Request(IssueFileRequest::kUploadChunk, Chunk("stray", false), next->GetTargetId());
  EXPECT_EQ(EndUpload(next), EnumStatus::kFailed);
}

// An open upload holds no transaction: another session's write commits at once (on SQLite it
// used to wait for the upload's write lock until its time-out, and fail). Request 7 then stores
// the contents, and the staged file is gone.
TEST_P(IssueFilesTest, AnOpenUploadLetsOtherSessionsWrite) {
  SetPolicies({{9, true}});
  CIssueFileEnum* target = NewTarget(false);
  const std::uint32_t id = AddFile(target, "big.bin").second;
  Request(IssueFileRequest::kUploadStart, U32(id), target->GetTargetId());
  Request(IssueFileRequest::kUploadChunk, Chunk("first ", false), target->GetTargetId());

  VDB::TIssueFileRecord other;
  other.IssueID = 6;
  other.Name = "other.txt";
  // Writes straight to the table while the upload is open, as another session would. The id filled
  // in below shows that the insert went through.
  Add(m_repository->GetIssueFileTable(), other);
  EXPECT_NE(other.ID, 0u);
  // The first chunk is already held in a file outside the database, which is what keeps the upload
  // free of a transaction.
  EXPECT_EQ(StagedFiles(), 1);

  Request(IssueFileRequest::kUploadChunk, Chunk("second", true), target->GetTargetId());
  EXPECT_TRUE(Output().empty());
  EXPECT_EQ(EndUpload(target), EnumStatus::kDone);
  std::string contents;
  // Six bytes of "first " and six of "second" fit in one message of 12.
  EXPECT_EQ(Download(target, id, contents), (FileMessages{"3:12", "4"}));
  EXPECT_EQ(contents, "first second");
  // Zero rather than -1: the staged file is removed while the folder stays.
  EXPECT_EQ(StagedFiles(), 0);
  EXPECT_TRUE(ReportedRows().empty());
}

// An upload that waits longer than the idle time-out for its next request is discarded there:
// W0304 for a chunk, W0305 for its end; the stored contents stay as they were.
TEST_P(IssueFilesTest, AnUploadLeftIdleIsDiscarded) {
  SetPolicies({{9, true}});
  CIssueFileEnum* target = NewTarget(false);
  const std::uint32_t id = AddFile(target, "slow.txt").second;
  // Stores contents first, so that a discarded upload can be told from one that overwrote or
  // emptied them.
  ASSERT_EQ(Upload(target, id, {{"kept", false}}), EnumStatus::kDone);
  const std::string idText = std::to_string(id);
  // The connections' idle time-out of a server whose settings name none.
  constexpr std::int64_t kIdleTimeoutMs = 120000;
  const std::string discarded =
      "The upload waited more than 120 seconds for its next request and "
      "was discarded.";
  for (const bool endsIt : {false, true}) {
    SCOPED_TRACE(endsIt ? "end" : "chunk");
    // Both records are emptied on each pass, otherwise the second pass would also see the events
    // of the first.
    m_recorder->Calls.clear();
    m_events.clear();
    Request(IssueFileRequest::kUploadStart, U32(id), target->GetTargetId());
    // At the time-out the upload is still open.
    m_clock.Advance(kIdleTimeoutMs);
    Request(IssueFileRequest::kUploadChunk, Chunk("lo", false), target->GetTargetId());
    // One millisecond past the limit, counted from the last chunk, is enough to discard the upload
    // at its next request.
    m_clock.Advance(kIdleTimeoutMs + 1);
    if (!endsIt) {
      Request(IssueFileRequest::kUploadChunk, Chunk("st", false), target->GetTargetId());
      EXPECT_EQ(TextOf("W0304"), "Failed to update data for issue file with id '" + idText +
                                     "'. Unhandled exception '" + discarded + "'.");
    }
    // In the chunk pass the upload is already gone, so request 7 fails without an event of its own
    // and W0304 stays the only row. In the end pass request 7 itself finds the time-out and
    // reports W0305.
    EXPECT_EQ(EndUpload(target), EnumStatus::kFailed);
    EXPECT_EQ(ReportedRows(),
              std::vector<std::uint32_t>{endsIt ? VSM::Event::W0305 : VSM::Event::W0304});
    if (endsIt) {
      EXPECT_EQ(TextOf("W0305"), "Failed to update data for issue file with id '" + idText +
                                     "'. Unhandled exception '" + discarded + "'.");
    }
    std::string contents;
    EXPECT_EQ(Download(target, id, contents), (FileMessages{"3:4", "4"}));
    EXPECT_EQ(contents, "kept");
  }
  EXPECT_EQ(StagedFiles(), 0);
}

// Every request needs policy 9, also for attachments of issues the session may not see.
TEST_P(IssueFilesTest, WithoutIssueUseEveryRequestIsRefused) {
  // Issue Administration (8) implies Issue Use.
  SetPolicies({{9, false}, {8, false}});
  VDB::TIssueFileRecord stored;
  stored.IssueID = 5;
  stored.Name = "secret.txt";
  // The record is put into the table directly, because the session's own add request would be
  // refused.
  Add(m_repository->GetIssueFileTable(), stored);
  // Creating the target succeeds without the policy; the check is made for each request.
  CIssueFileEnum* target = NewTarget(false);

  VCM::CPropertyList criteria;
  criteria.AddProperty(3, U32(5).data(), 4);
  VCM::CBuffer query;
  query.WritePropertyList(criteria);
  Request(EnumRequest::kQuery, BodyOf(query), target->GetTargetId());
  auto frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Message, EnumMessage::kFailed);
  EXPECT_EQ(m_events.at(0).Text,
            "Failed to initialise issue files. Unhandled exception 'Issue Use'.");

  EXPECT_EQ(AddFile(target, "new.txt").first, EnumStatus::kRefused);
  Request(EnumRequest::kDelete, U32(stored.ID), target->GetTargetId());
  frames = Output();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].AsBuffer().ReadUInt8(), EnumStatus::kRefused);
  // The refusal also shows at request 7, as kRefused, unlike the kFailed of a permitted session
  // that has no upload open.
  EXPECT_EQ(Upload(target, stored.ID, {{"overwritten", false}}), EnumStatus::kRefused);
  std::string contents;
  EXPECT_EQ(Download(target, stored.ID, contents), FileMessages{"5"});
  // Seven requests were sent but six rows are reported: the start was refused, so the chunk found
  // no open upload and was passed over silently.
  EXPECT_EQ(ReportedRows(),
            (std::vector<std::uint32_t>{VSM::Event::W0296, VSM::Event::W0297, VSM::Event::W0300,
                                        VSM::Event::W0302, VSM::Event::W0305, VSM::Event::W0306}));
  VDB::CIterator files(m_repository->GetIssueFileTable(), 0);
  VDB::TIssueFileRecord record;
  record.ID = stored.ID;
  // The refused delete left the record, and the refused upload left it without contents.
  EXPECT_TRUE(files.GetEqual(record));
  EXPECT_EQ(m_repository->OpenAttachmentStream(stored.ID, false), nullptr);
}

// View request 53 opens a new target each time; the task flag is read from clients of 2011.2
// on, and only when the request holds it.
TEST_P(IssueFilesTest, TheViewsRequestTakesTheTaskFlagFromNewerClients) {
  SetPolicies({{9, true}});
  const struct {
    std::uint8_t Minor;
    // The request's body: one flag byte, or nothing at all.
    Bytes Body;
    // Whether the attachment should land in the task table. The last case sends the flag from a
    // 2011.1 client, where it must be ignored.
    bool Task;
  } cases[] = {{2, {1}, true}, {2, {0}, false}, {2, {}, false}, {1, {1}, false}};
  std::vector<std::uint16_t> opened;
  for (const auto& test : cases) {
    const std::string name = "file" + std::to_string(opened.size());
    SCOPED_TRACE(name);
    // Sends the client's version again on the same connection, so that each case is judged by its
    // own minor version.
    Request(7, HelloBody(2011, test.Minor, 0, VCM::TIdentity()));
    Output();
    Request(53, test.Body, m_view->GetTargetId());
    const auto frames = Output();
    // The new target's announcement comes first, then the view's reply, which holds a zero status
    // and the id of the target.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].Message, 6);
    const Bytes reply = frames[1].Body();
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[0], 0);
    // The id is sent high byte first: bytes 1 and 2 give 258.
    opened.push_back(static_cast<std::uint16_t>(reply[1] << 8 | reply[2]));
    auto* target = dynamic_cast<CIssueFileEnum*>(m_connection->FindTarget(opened.back()));
    ASSERT_NE(target, nullptr);
    ASSERT_EQ(AddFile(target, name).first, EnumStatus::kDone);
    // The target does not tell which table it uses, so the test adds a file and looks for it in
    // both. Rows pile up over the cases, which is why each case has its own name, file0 to file3.
    const auto holds = [&](VDB::CTable* table) {
      for (const VDB::TIssueFileRecord& record : VSM::Test::ReadAll<VDB::TIssueFileRecord>(table))
        if (record.Name == name) return true;
      return false;
    };
    EXPECT_EQ(holds(m_repository->GetTaskFileTable()), test.Task);
    EXPECT_EQ(holds(m_repository->GetIssueFileTable()), !test.Task);
  }
  // A set drops duplicates, so equal sizes mean that no request was given an earlier target again.
  EXPECT_EQ(std::set<std::uint16_t>(opened.begin(), opened.end()).size(), opened.size());
}

// TEST_P bodies run only for parameters that are instantiated, so without this line none of the
// tests above would run.
KORVAN_BUILT_REPOSITORY_BACK_ENDS(IssueFilesTest);

}  // namespace
}  // namespace KORVAN::VSO::Test
