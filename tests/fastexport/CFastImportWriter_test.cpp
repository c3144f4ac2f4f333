/*
 * Pins down the git fast-import text that a CFastImportWriter produces, down to its byte counts.
 * The tests drive a writer over a captured file and compare the text, except the last, which
 * writes to a device that refuses data. Beginning a commit only stores its branch, message, time
 * and committer; the header and its mark follow once a file line or an explicit header call needs
 * them. The order of calls therefore decides which marks later branches and tags can name.
 */
#include "tools/fastexport/CFastImportWriter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fastexport/FastExportTestSupport.h"
#include "streams/StreamExceptions.h"

namespace KORVAN::FastExport {
namespace {

using Test::CCapture;
using Test::MemoryStream;

constexpr char kCommitter[] = "ann@example.com <ann@example.com>";

// A memory stream whose source fails after its first block.
class CFailingStream : public VFH::CMemReadStream {
 public:
  using CMemReadStream::CMemReadStream;
  // The first call delivers real data and a later one throws, so the error strikes when part of
  // the content has already been read.
  void Refill() override {
    if (m_refills++ > 0) throw VFH::EReadException("revision");
    CMemReadStream::Refill();
  }

 private:
  int m_refills = 0;
};

TEST(CFastImportWriterTest, WritesCommitsFilesRenamesDeletesBranchesAndTags) {
  CCapture out;
  CFastImportWriter writer(out.File());
  std::string error;
  writer.WriteFeatureDone();
  writer.WriteFeatureDone();  // once
  // Nothing is written yet: the header appears with the first blob below, as mark 1.
  writer.BeginCommit("Main", "first", 1000, kCommitter);
  EXPECT_TRUE(writer.WriteBlob("a/b.txt", MemoryStream("hello\n").get(), error));
  EXPECT_TRUE(writer.WriteBlob("empty", MemoryStream("").get(), error));
  writer.BeginCommit("Main", "second", 2000, kCommitter);
  writer.WriteRename("a/b.txt", "c.txt");
  EXPECT_TRUE(writer.WriteBlob("c.txt", MemoryStream("x").get(), error));
  writer.WriteDelete("empty");
  // The message and time set here replace those of the second commit, so the branch commit below
  // carries "branch" and 2500, and the tag carries 2500 too.
  writer.SetMessage("branch");
  writer.SetTime(2500);
  EXPECT_EQ(writer.LastMark(), 2);
  writer.WriteBranchCreate(1, "Main", "Dev");
  writer.WriteTag(2, "Main", "Main_tag");
  // Takes mark 3, directly after 2, because the commit that creates Dev has no mark line and uses
  // up no number.
  writer.BeginCommit("Dev", "", 3000, kCommitter);
  writer.WriteDelete("c.txt");
  writer.WriteDone();
  EXPECT_TRUE(writer.Finish());

  // Counts cover the content only: "hello\n" is 6 bytes, and the newline after it is a separator
  // outside the count. Empty blobs and the tag's empty message get no separator, while the empty
  // commit message does.
  EXPECT_EQ(out.Text(),
            "feature done\n"
            "commit refs/heads/Main\n"
            "mark :1\n"
            "committer ann@example.com <ann@example.com> 1000 +0000\n"
            "data 5\n"
            "first\n"
            "M 644 inline \"a/b.txt\"\n"
            "data 6\n"
            "hello\n\n"
            "M 644 inline \"empty\"\n"
            "data 0\n"
            "commit refs/heads/Main\n"
            "mark :2\n"
            "committer ann@example.com <ann@example.com> 2000 +0000\n"
            "data 6\n"
            "second\n"
            "R \"a/b.txt\" \"c.txt\"\n"
            "M 644 inline \"c.txt\"\n"
            "data 1\n"
            "x\n"
            "D \"empty\"\n"
            "commit refs/heads/Dev\n"
            "committer ann@example.com <ann@example.com> 2500 +0000\n"
            "data 6\n"
            "branch\n"
            "from :1\n"
            "tag Main_tag\n"
            "from :2\n"
            "tagger ann@example.com <ann@example.com> 2500 +0000\n"
            "data 0\n"
            "commit refs/heads/Dev\n"
            "mark :3\n"
            "committer ann@example.com <ann@example.com> 3000 +0000\n"
            "data 0\n"
            "\n"
            "D \"c.txt\"\n"
            "done\n");
}

TEST(CFastImportWriterTest, ACommitWithoutFileLinesIsNotWrittenAndTakesNoMark) {
  CCapture out;
  CFastImportWriter writer(out.File());
  std::string error;
  writer.BeginCommit("Main", "folders only", 10, kCommitter);
  // Replaces the pending commit, whose header was never needed, so this one gets mark 1 and time
  // 20.
  writer.BeginCommit("Main", "file", 20, kCommitter);
  writer.WriteDelete("gone");
  EXPECT_EQ(out.Text(), "commit refs/heads/Main\nmark :1\ncommitter " + std::string(kCommitter) +
                            " 20 +0000\ndata 4\nfile\nD \"gone\"\n");
}

TEST(CFastImportWriterTest, ABranchWithoutCommitsIsNeitherAParentNorTagged) {
  CCapture out;
  CFastImportWriter writer(out.File());
  writer.SetCommitter(kCommitter);
  writer.SetMessage("m");
  EXPECT_EQ(writer.LastMark(), 0);
  // Mark 0 stands for a source without commits: the tag leaves no output, and the branch commit
  // below lacks its "from" line. Its time is 0 because none was set.
  writer.WriteTag(0, "Main", "Main");
  writer.WriteBranchCreate(0, "Main", "Dev");
  EXPECT_EQ(out.Text(), "commit refs/heads/Dev\ncommitter " + std::string(kCommitter) +
                            " 0 +0000\ndata 1\nm\n");
}

TEST(CFastImportWriterTest, PreviewWritesOnlyIndentedPreviewLines) {
  CCapture out;
  CFastImportWriter writer(out.File());
  writer.SetPreview(true);
  std::string error;
  writer.WriteFeatureDone();             // a listing, not a stream
  writer.WriteTag(0, "master", "Main");  // no commit yet: no tag, as in the export
  writer.BeginCommit("Main", "m", 1, kCommitter);
  writer.WriteCommitHeader();
  EXPECT_TRUE(writer.WriteBlob("a", MemoryStream("bytes").get(), error));
  writer.WriteRename("a", "b");
  writer.WriteDelete("b");
  // The header takes its mark as in the export, so branches and tags are decided alike.
  EXPECT_TRUE(writer.HeaderWritten());
  EXPECT_EQ(writer.LastMark(), 1);
  writer.WriteBranchCreate(1, "Main", "Dev");
  // The indent stays in force for the lines that follow, here both the tag and the free text.
  writer.Indent(2);
  writer.WriteTag(1, "master", "Dev");
  writer.WritePreviewLine("text\n");
  writer.WriteDone();
  EXPECT_EQ(out.Text(),
            "Branch create 'Dev' from 'Main'\n"
            "  Tag 'Dev' from 'master'\n"
            "  text\n");
}

TEST(CFastImportWriterTest, AReadErrorInsideABlobWritesAnEmptyFileAndKeepsTheCountRight) {
  CCapture out;
  CFastImportWriter writer(out.File());
  writer.BeginCommit("Main", "m", 1, kCommitter);
  // The content has to outlast the first block; without a second refill the stream would never
  // throw.
  const std::string bytes(5000, 'z');
  auto data = std::make_unique<std::uint8_t[]>(bytes.size());
  std::memcpy(data.get(), bytes.data(), bytes.size());
  CFailingStream failing(std::move(data), static_cast<std::uint32_t>(bytes.size()));
  std::string error;
  EXPECT_FALSE(writer.WriteBlob("big", &failing, error));
  EXPECT_FALSE(error.empty());
  std::string next;
  EXPECT_TRUE(writer.WriteBlob("next", MemoryStream("ok").get(), next));
  const std::string text = out.Text();
  // The count stands before the content, so "data 0" shows that no count of 5000 went out ahead of
  // the failure. The next blob then follows in step.
  EXPECT_NE(text.find("M 644 inline \"big\"\ndata 0\nM 644 inline \"next\"\ndata 2\nok\n"),
            std::string::npos)
      << text;
}

TEST(CFastImportWriterTest, ALargeFileIsWrittenWholeAndItsBufferReleasedAfterIt) {
  CCapture out;
  CFastImportWriter writer(out.File());
  writer.BeginCommit("Main", "m", 1, kCommitter);
  std::string bytes(300000, '\0');
  // 7 shares no factor with 256, so the pattern runs through all 256 byte values, zero and newline
  // included, before it repeats.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 256);
  std::string error;
  EXPECT_TRUE(writer.WriteBlob("large.bin", MemoryStream(bytes).get(), error));
  // The large buffer is still held after its own blob; it is given up by the time the next, small
  // one is done.
  EXPECT_GE(writer.GetBufferCapacity(), bytes.size());
  EXPECT_TRUE(writer.WriteBlob("small", MemoryStream("s").get(), error));
  EXPECT_LT(writer.GetBufferCapacity(), CFastImportWriter::kReleaseCapacity);
  const std::string text = out.Text();
  const std::string head = "M 644 inline \"large.bin\"\ndata 300000\n";
  const auto at = text.find(head);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.substr(at + head.size(), bytes.size()), bytes);
  EXPECT_EQ(text.substr(at + head.size() + bytes.size(), 1), "\n");
}

TEST(CFastImportWriterTest, AFailedOutputIsReported) {
  // This handle is open despite its name: opening /dev/full succeeds, and writes that reach it
  // fail with ENOSPC.
  std::FILE* closed = std::fopen("/dev/full", "w");
  ASSERT_NE(closed, nullptr);
  CFastImportWriter writer(closed);
  writer.BeginCommit("Main", "m", 1, kCommitter);
  // A file line is needed to make the writer produce output, since a begun commit alone writes
  // nothing that could fail.
  writer.WriteDelete("x");
  EXPECT_FALSE(writer.Finish());
  EXPECT_TRUE(writer.OutputFailed());
  // The cause as the system gives it.
  EXPECT_EQ(writer.GetOutputError(), ENOSPC);
  std::fclose(closed);
}

}  // namespace
}  // namespace KORVAN::FastExport
