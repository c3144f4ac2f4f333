#pragma once
// CFileSearchEnum (ObjectKind 55): searches the files below a folder of a stream for lines that
// match a pattern, with a second pattern on the file's path. The client drives the search in
// batches of steps, so a long search never holds its connection: every other request of the
// connection is served between two step requests.
//
// Requests (integers big-endian, text = u16 byte count + UTF-8, path as CBuffer writes it):
//
//   CODE  BODY                                          REPLY (0x8000 + code)
//   0     u32 stream | path of the start folder |       u8: 0 started, 1 failed, 5 the start
//         text content pattern | text path pattern |        folder is missing or not readable
//         u32 options (0x1: the content pattern
//         ignores case)
//   1     none: one batch of steps (at most             u8 0
//         kBatchSteps steps and kBatchMilliseconds)
//   2     none: ends the target (message 7)             none
//   other ignored                                       none
//
// Messages of a search:
//
//   MESSAGE  FIELD            SIZE      DESCRIPTION
//   1        path              path     a file with matching lines
//            file id             4
//            revision            4      the stream's head revision of the file when it is the
//                                       stream's own, else 1
//            count n             4      the number of matching lines
//            texts          k×(2+m)     the first k = min(n, 3) matching lines, each cut to its
//                                       first kLineTextUnits UTF-16 units
//            line numbers       4×k     their numbers, counted from 1
//   2        (empty)             0      the search is complete: sent by every step that finds
//                                       nothing left to search
//
// Patterns are extended regular expressions; the path pattern always ignores case and is
// matched against the file's path with a leading "/".
//
// States: idle (no frame) --start--> searching (a frame per folder on the way down) --steps
// empty the stack--> idle. A start while searching keeps the frames left and puts the new
// start folder on top; the frames left go on in their own stream, under the new patterns. Binary
// files are never read. A folder or file the user may not read (right 0x2 under the list that
// applies to it: its own as the stream sees it, else the one it inherits from the folders above
// it up to the stream's root) is skipped with everything below it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/CMsgTarget.h"
#include "serverobjects/lists/TFolderTreeReaders.h"
#include "serverobjects/view/AccessList.h"
#include "vcm/CFilePath.h"
#include "vdb/tables/FileTables.h"
#include "vdb/tables/StreamTables.h"

class wxRegEx;

namespace KORVAN::Platform {
class IClock;
}

namespace KORVAN::VSO {

class CReposView;

namespace FileSearch {
inline constexpr std::uint16_t kStart = 0;
inline constexpr std::uint16_t kSteps = 1;
inline constexpr std::uint16_t kEnd = 2;

inline constexpr std::uint16_t kMatchMessage = 1;
inline constexpr std::uint16_t kCompleteMessage = 2;

// Reply of a start.
inline constexpr std::uint8_t kStarted = 0;
inline constexpr std::uint8_t kFailed = 1;
inline constexpr std::uint8_t kNoStartFolder = 5;

inline constexpr std::uint32_t kIgnoreCase = 0x1;

// The bounds of one batch, and of what a match message carries.
inline constexpr std::uint32_t kBatchSteps = 100;
inline constexpr std::int64_t kBatchMilliseconds = 100;
inline constexpr std::uint32_t kLinesSent = 3;
inline constexpr std::size_t kLineTextUnits = 100;

// Runs `step` while it answers true, fewer than kBatchSteps steps ran and less than
// kBatchMilliseconds passed on the clock since `startMs`; the number of steps run.
std::uint32_t RunBatch(Platform::IClock& clock, std::int64_t startMs,
                       const std::function<bool()>& step);
}  // namespace FileSearch

// One folder on the way down: its stream, the list that applies to it, its listings, sorted by
// name, and the next entry of each (1-based; 0 when the listing is exhausted). Frames of an
// earlier start keep their own stream under those of a later one.
struct TFileSearchFrame {
  VDB::TStreamRecord Stream;
  TAccessList Access;
  VCM::CFilePath Path;
  VDB::TFolderRecord Folder;
  VDB::TFolderRevRecord Revision;
  std::uint32_t NextFile = 0;
  std::uint32_t NextSubFolder = 0;
};

class CFileSearchEnum : public VSM::CMsgTarget {
 public:
  CFileSearchEnum(VSM::CConnectBase* connection, CReposView& view);
  ~CFileSearchEnum() override;

  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override;

  // Compiles the patterns and puts the start folder on the stack: kStarted, kFailed (a pattern
  // does not compile, the stream is missing, or an exception, each reported but the first),
  // kNoStartFolder.
  std::uint8_t Start(std::uint32_t streamId, const VCM::CFilePath& path,
                     const std::string& contentPattern, const std::string& pathPattern,
                     std::uint32_t options);
  // One step of the search; false when the batch must end (the search is complete, or a
  // folder or file could not be searched: the next batch goes on with the next entry).
  bool Step();

 private:
  bool PushFolder(const VDB::TStreamRecord& stream, const VCM::CFilePath& path);
  // The file of the frame's folder at the path.
  bool CheckFile(const TFileSearchFrame& frame, const VCM::CFilePath& path, std::uint32_t fileId);

  CReposView& m_view;
  std::vector<TFileSearchFrame> m_frames;  // a stack: the back is the folder searched now
  TFolderTreeReaders m_readers;
  std::unique_ptr<wxRegEx> m_content;
  std::unique_ptr<wxRegEx> m_path;
};

}  // namespace KORVAN::VSO
