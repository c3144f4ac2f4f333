/*
 * Records durability events in order and rebuilds from them the files a power loss could leave.
 * Recording keeps a map of live names to inode numbers, guarded by the same mutex as the log. The
 * replay works on its own copy: it keeps names per folder and bytes per inode, each split into a
 * durable state and a list of pending event indexes. A sync event folds the pending list into the
 * durable state, and Materialise tosses a coin for what is still pending at the crash point.
 */
#include "support/CPowerLossLog.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>

namespace KORVAN::Test {

using EventType = CPowerLossLog::EventType;
using TEvent = CPowerLossLog::TEvent;

std::string CPowerLossLog::FolderOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

void CPowerLossLog::Log(TEvent event) {
  const std::lock_guard<std::mutex> guard(m_mutex);
  m_log.push_back(std::move(event));
}

// The name and its Create event are entered under one lock, so two callers cannot give a path two
// inodes. Numbers start at 1, which leaves 0 free for unknown.
std::uint32_t CPowerLossLog::Lookup(const std::string& path, bool create) {
  const std::lock_guard<std::mutex> guard(m_mutex);
  const auto found = m_live.find(path);
  if (found != m_live.end()) return found->second;
  if (!create) return 0;
  const std::uint32_t inode = m_nextInode++;
  m_live[path] = inode;
  m_log.push_back({EventType::Create, inode, path, 0, {}, {}});
  return inode;
}

void CPowerLossLog::Unlink(const std::string& path, bool syncFolder) {
  const std::lock_guard<std::mutex> guard(m_mutex);
  if (m_live.erase(path) != 0) m_log.push_back({EventType::Delete, 0, path, 0, {}, {}});
  if (syncFolder) m_log.push_back({EventType::FolderSync, 0, FolderOf(path), 0, {}, {}});
}

void CPowerLossLog::Rename(const std::string& from, const std::string& to) {
  const std::lock_guard<std::mutex> guard(m_mutex);
  const auto found = m_live.find(from);
  m_live.erase(to);
  if (found == m_live.end()) return;
  const std::uint32_t inode = found->second;
  m_live.erase(found);
  m_live[to] = inode;
  m_log.push_back({EventType::Rename, inode, to, 0, {}, from});
}

std::size_t CPowerLossLog::EventCount() const {
  const std::lock_guard<std::mutex> guard(m_mutex);
  return m_log.size();
}

std::vector<std::size_t> CPowerLossLog::SyncPoints() const {
  const std::lock_guard<std::mutex> guard(m_mutex);
  std::vector<std::size_t> points;
  // Index i as a crash point means that event i has not happened yet. For the log Create, Write,
  // Sync, FolderSync the points are 2, 3 and the end, 4.
  for (std::size_t i = 0; i < m_log.size(); ++i) {
    const EventType type = m_log[i].type;
    if (type == EventType::Sync || type == EventType::FolderSync) points.push_back(i);
  }
  points.push_back(m_log.size());
  return points;
}

std::vector<std::size_t> CPowerLossLog::CrashPointsFrom(
    const std::vector<std::size_t>& answeredAt) const {
  std::vector<std::size_t> points = SyncPoints();
  if (answeredAt.empty()) return points;
  points.insert(points.end(), answeredAt.begin(), answeredAt.end());
  // Both unique and lower_bound need the sorted order. Sync points 2, 3, 7, 9 with answers at 4
  // and 7 merge to 2, 3, 4, 7, 9, and cutting what lies before the first answer leaves 4, 7, 9.
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  points.erase(points.begin(), std::lower_bound(points.begin(), points.end(), answeredAt.front()));
  return points;
}

// ---- replay -----------------------------------------------------------------------------------

namespace {

// Applies a Write or Truncate; `sectors`, when given, says which sectors of a Write are kept.
void ApplyData(std::vector<std::uint8_t>& image, const TEvent& event,
               const std::vector<bool>* sectors = nullptr) {
  const auto offset = static_cast<std::size_t>(event.offset);
  if (event.type == EventType::Truncate) {
    image.resize(offset);
    return;
  }
  // Grows the image even for sectors that are then skipped; bytes that no kept write covers read
  // as zero, as in a gap left by a dropped earlier write.
  if (image.size() < offset + event.data.size()) image.resize(offset + event.data.size());
  // Sectors are counted from the start of the write, not of the file: 1300 bytes make three, at 0,
  // 512 and 1024, the last one 276 bytes long.
  for (std::size_t at = 0; at < event.data.size(); at += CPowerLossLog::kSectorSize) {
    const std::size_t end = std::min(event.data.size(), at + CPowerLossLog::kSectorSize);
    if (sectors != nullptr && !(*sectors)[at / CPowerLossLog::kSectorSize]) continue;
    std::copy(event.data.begin() + static_cast<long>(at),
              event.data.begin() + static_cast<long>(end),
              image.begin() + static_cast<long>(offset + at));
  }
}

void ApplyName(std::map<std::string, std::uint32_t>& names, const TEvent& event) {
  switch (event.type) {
    case EventType::Create: names[event.path] = event.inode; break;
    case EventType::Rename:
      // Atomic: the new name replaces any file of that name and the old name is gone.
      names.erase(event.from);
      names[event.path] = event.inode;
      break;
    default: names.erase(event.path); break;
  }
}

}  // namespace

CPowerLossLog::CReplay::CReplay(const CPowerLossLog& log) {
  const std::lock_guard<std::mutex> guard(log.m_mutex);
  m_log = log.m_log;
}

void CPowerLossLog::CReplay::Apply(std::size_t index) {
  const TEvent& event = m_log[index];
  switch (event.type) {
    case EventType::Create:
    case EventType::Rename:
    // A rename is filed under the new name's folder only, which suffices because both names lie in
    // the same folder.
    case EventType::Delete: m_folders[FolderOf(event.path)].pending.push_back(index); break;
    case EventType::Write:
    case EventType::Truncate: m_inodes[event.inode].pending.push_back(index); break;
    case EventType::Sync: {
      TInode& inode = m_inodes[event.inode];
      for (const std::size_t pending : inode.pending) ApplyData(inode.durable, m_log[pending]);
      inode.pending.clear();
      break;
    }
    case EventType::FolderSync: {
      TFolder& folder = m_folders[event.path];
      for (const std::size_t pending : folder.pending) ApplyName(folder.durable, m_log[pending]);
      folder.pending.clear();
      break;
    }
  }
}

// The coins work on copies, so the durable and pending states stay as the log left them. The same
// point can therefore be asked for again with other seeds; only a point before the last one, or
// past the end of the log, throws.
void CPowerLossLog::CReplay::Materialise(std::size_t point, std::uint32_t seed,
                                         const std::filesystem::path& target, bool tear) {
  if (point < m_next || point > m_log.size()) throw std::logic_error("crash point out of order");
  while (m_next < point) Apply(m_next++);

  // The generator's sequence is fixed by the standard and the maps are walked in key order, so the
  // same point, seed and tear setting give the same files again.
  std::mt19937 random(seed);
  const auto keep = [&random] { return (random() & 1) != 0; };
  // Whatever the target folder held is deleted first, so it must not be a folder the run still
  // uses.
  std::filesystem::remove_all(target);
  std::filesystem::create_directories(target);
  for (const auto& [folderPath, folder] : m_folders) {
    std::map<std::string, std::uint32_t> names = folder.durable;
    for (const std::size_t pending : folder.pending)
      if (keep()) ApplyName(names, m_log[pending]);
    for (const auto& [path, inodeNumber] : names) {
      // A file created but never written has no entry yet; the lookup makes an empty one, and an
      // empty file is written.
      const TInode& inode = m_inodes[inodeNumber];
      std::vector<std::uint8_t> image = inode.durable;
      for (const std::size_t pending : inode.pending) {
        if (!keep()) continue;
        const TEvent& event = m_log[pending];
        // A torn write: one in four kept writes of more than a sector loses some sectors.
        if (tear && event.type == EventType::Write && event.data.size() > kSectorSize &&
            random() % 4 == 0) {
          // Rounds up, so that a partial last sector gets its own coin: (1300 + 511) / 512 = 3.
          std::vector<bool> sectors((event.data.size() + kSectorSize - 1) / kSectorSize);
          for (std::size_t s = 0; s < sectors.size(); ++s) sectors[s] = keep();
          ApplyData(image, event, &sectors);
        } else {
          ApplyData(image, event);
        }
      }
      // Only the file name is kept, so files from different recorded folders need different names
      // to stay apart in the target.
      std::ofstream out(target / std::filesystem::path(path).filename(), std::ios::binary);
      out.write(reinterpret_cast<const char*>(image.data()),
                static_cast<std::streamsize>(image.size()));
      if (!out) throw std::runtime_error("cannot write " + path);
    }
  }
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace KORVAN::Test
