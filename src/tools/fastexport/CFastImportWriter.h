#pragma once
// CFastImportWriter: writes every line of the fast-import stream (or, in preview, of the
// listing that replaces it) for the change walk. The walk names the commit it is about to write
// (BeginCommit); the first file line of the commit writes its header, so a change whose items
// write nothing makes no commit and takes no mark.
//
// Stream written (every line ends with one LF; text is UTF-8, written with fwrite; "data <n>"
// is followed by exactly the n bytes that were written after it):
//
//   feature done                        first: git fast-import then refuses a stream that does
//                                       not end with "done" (status 128, no ref updated)
//   commit refs/heads/<branch>          header of one change
//   mark :<n>                           1, 2, 3 ... in the order headers are written
//   committer <ident> <seconds> +0000
//   data <n>                            the message bytes, then LF
//   M 644 inline <quoted path>          one file: "data <n>", the n content bytes, LF (for n > 0)
//   R <quoted old> <quoted new>         a rename
//   D <quoted path>                     a delete
//
//   commit refs/heads/<new>             branch creation: no mark, no file lines; "from :<n>"
//   committer ... / data ...            names the commit it starts at (by its mark, never by a
//   from :<n>                           branch name that may have moved on); without one (the
//                                       parent has no commit yet) it is a root commit
//
//   tag <name>                          a tag on the commit of mark <n>; not written (nor
//   from :<n>                           previewed) without one
//   tagger <ident> <seconds> +0000
//   data 0
//
//   done                                last, only when the export succeeded
//
// Paths are quoted (FastImportText.h); branch and tag names are written as given: the stream
// tree makes them valid ref names. Preview lines are indented by the indent count; in preview
// a commit header writes nothing but still takes its mark, so that the preview decides what a
// branch starts at exactly as the export does.
//
// A file's bytes are held whole in the blob buffer before its "data" line, because that line
// announces the length. The buffer is kept between blobs and released after a blob of
// kReleaseCapacity bytes or more, so memory is bounded by the largest file, not by the history.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace KORVAN::VFH {
class CReadStream;
}

namespace KORVAN::FastExport {

class CFastImportWriter {
 public:
  // A blob buffer that grew to this many bytes is released after its blob.
  static constexpr std::size_t kReleaseCapacity = 0x40000;
  // Bytes asked of a read stream at a time.
  static constexpr std::uint32_t kReadChunk = 0x10000;

  // Writes the stream to `out`; nothing is written to the other stream.
  explicit CFastImportWriter(std::FILE* out);
  CFastImportWriter(const CFastImportWriter&) = delete;
  CFastImportWriter& operator=(const CFastImportWriter&) = delete;

  void SetPreview(bool preview) { m_preview = preview; }
  bool IsPreview() const { return m_preview; }
  void Indent(std::int32_t delta) { m_indent += delta; }

  // "feature done", once, before anything else, and flushed to the output at once; "done" once
  // the export has succeeded. The preview, a listing, gets neither.
  void WriteFeatureDone();
  void WriteDone();

  // The commit that the next file lines belong to: its header is not yet written.
  void BeginCommit(std::string branch, std::string message, std::int64_t time,
                   std::string committer);
  // The committer, time and message of the commit being written (branch creations and tags
  // take them too).
  void SetCommitter(std::string committer) { m_committer = std::move(committer); }
  void SetMessage(std::string message) { m_message = std::move(message); }
  void SetTime(std::int64_t time) { m_time = time; }

  // The header of the current commit, once (in preview only its mark is taken).
  void WriteCommitHeader();
  // Whether the current commit's header was written, and the mark of the last header (0: none).
  bool HeaderWritten() const { return m_headerWritten; }
  std::int32_t LastMark() const { return m_nextMark - 1; }
  // One inline file: the header first when not yet written, then "M", then the bytes the
  // stream delivers (none for a null stream). False when reading the stream failed: the file is
  // then written empty and `error` holds the reason.
  bool WriteBlob(std::string_view path, VFH::CReadStream* stream, std::string& error);
  // One inline file of the given bytes, written from where they are.
  void WriteBlob(std::string_view path, std::string_view bytes);
  void WriteRename(std::string_view oldPath, std::string_view newPath);
  void WriteDelete(std::string_view path);
  // A branch starting at the commit of `fromMark` (0: a root commit); `fromBranch` names that
  // commit's branch in the preview line.
  void WriteBranchCreate(std::int32_t fromMark, const std::string& fromBranch,
                         const std::string& newBranch);
  // A tag on the commit of `fromMark`; nothing for mark 0.
  void WriteTag(std::int32_t fromMark, const std::string& fromBranch, const std::string& tagName);
  // One preview line (the text ends with its line end), after the indentation.
  void WritePreviewLine(std::string_view text);

  // True once a write to the output failed; the stream is then incomplete.
  bool OutputFailed() const { return m_outputFailed; }
  // The system's error number of the first failed write (0: none known).
  int GetOutputError() const { return m_outputError; }
  // Flushes the output; false when it or an earlier write failed.
  bool Finish();
  // The blob buffer's capacity (what a run holds between blobs).
  std::size_t GetBufferCapacity() const { return m_blob.capacity(); }

 private:
  void Write(std::string_view bytes);
  // Marks the output failed, keeping the system's error number of the first failure.
  void NoteOutputFailure();
  void WriteLine(std::string_view text);
  std::string Ident() const;
  void WriteData(std::string_view bytes);
  // Writes m_line with the data line of `bytes` appended, then the bytes.
  void WriteLineAndData(std::string_view bytes);

  std::FILE* m_out;
  bool m_preview = false;
  std::int32_t m_indent = 0;
  std::int32_t m_nextMark = 1;
  bool m_headerWritten = false;
  std::string m_branch;
  std::string m_message;
  std::int64_t m_time = 0;
  std::string m_committer;
  std::vector<char> m_blob;
  // The line being written (a file's, rename's or delete's, and a data line), kept so that a
  // line per file allocates nothing.
  std::string m_line;
  bool m_outputFailed = false;
  int m_outputError = 0;
  bool m_featureDoneWritten = false;
};

}  // namespace KORVAN::FastExport
