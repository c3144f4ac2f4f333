/*
 * Builds, lists and reads template archives. On the reading side ListArchives finds the files,
 * TemplateName and ArchivePath convert between path and name, and ReadEntry fetches one entry
 * through the wxWidgets virtual file system, so RegisterTemplateArchiveHandler must have run
 * first. On the writing side WriteArchive has ZipEntries build the whole archive in memory and
 * then stores it in a newly created file. Failures come back as empty results or false.
 */
#include "serverobjects/issue/TemplateArchive.h"

#include <wx/datetime.h>
#include <wx/filename.h>
#include <wx/filesys.h>
#include <wx/fs_arc.h>
#include <wx/mstream.h>
#include <wx/zipstrm.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/FatalSignals.h"
#include "platform/File.h"

namespace KORVAN::VSO::TemplateArchive {

namespace {

// The name is lowered before the comparison, so "Bug.ZIP" matches. The length check keeps the
// subtraction for the tail from wrapping around on names under four characters.
bool EndsWithZip(const std::string& name) {
  static constexpr std::string_view kExtension = ".zip";
  if (name.size() < kExtension.size()) return false;
  const std::string_view tail = std::string_view(name).substr(name.size() - kExtension.size());
  return std::equal(tail.begin(), tail.end(), kExtension.begin(), [](char a, char b) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(a))) == b;
  });
}

// The archive in memory; empty when the zip stream reports a failure.
std::vector<char> ZipEntries(const std::vector<TEntry>& entries, const wxDateTime& time) {
  wxMemoryOutputStream memory;
  {
    // The inner block ends the zip stream's life before the memory is read. Close writes the
    // central directory, without which the bytes are no usable archive, so its result counts like
    // that of any entry.
    wxZipOutputStream zip(memory);
    for (const TEntry& entry : entries) {
      if (!zip.PutNextEntry(wxString::FromUTF8(entry.Name), time)) return {};
      // An entry without bytes is still put into the archive; only the write is skipped.
      if (!entry.Bytes.empty() && !zip.WriteAll(entry.Bytes.data(), entry.Bytes.size())) return {};
    }
    if (!zip.Close()) return {};
  }
  std::vector<char> bytes(memory.GetSize());
  if (!bytes.empty()) memory.CopyTo(bytes.data(), bytes.size());
  return bytes;
}

}  // namespace

void RegisterTemplateArchiveHandler() {
  // The file system owns the handler (and deletes it when the library cleans up); the pointer
  // kept here only marks it as reachable for leak checkers.
  // The archive handler opens the archive itself through the "file:" handler, which the
  // library adds only when its modules are initialised.
  static wxFileSystemHandler* const handlers[] = {
      [] {
        auto* files = new wxLocalFSHandler;
        wxFileSystem::AddHandler(files);
        return files;
      }(),
      [] {
        auto* archives = new wxArchiveFSHandler;
        wxFileSystem::AddHandler(archives);
        return archives;
      }(),
  };
  static_cast<void>(handlers);
}

bool IsPlainName(std::string_view name) {
  return name.find_first_of("/\\:") == std::string_view::npos && name != "..";
}

std::string ArchivePath(const std::string& folder, const std::string& name) {
  return folder + "/" + name + ".zip";
}

std::string ReadEntry(const std::string& archivePath, const std::string& entry) {
  const wxString url = wxFileSystem::FileNameToURL(wxFileName(wxString::FromUTF8(archivePath))) +
                       "#zip:" + wxString::FromUTF8(entry);
  wxFileSystem files;
  const std::unique_ptr<wxFSFile> file(files.OpenFile(url, wxFS_READ));
  if (!file || file->GetStream() == nullptr) return {};
  wxInputStream& input = *file->GetStream();
  std::string bytes;
  char buffer[4096];
  // A read of 0 bytes ends the loop, at the end of the entry as well as after a read error.
  while (true) {
    input.Read(buffer, sizeof buffer);
    const std::size_t n = input.LastRead();
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  return bytes;
}

std::vector<std::string> ListArchives(const std::string& folder) {
  std::vector<std::string> archives;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error) && EndsWithZip(it->path().filename().string()))
      archives.push_back(it->path().string());
  }
  // Directory iteration has no defined order, so the sort makes the result repeatable.
  std::sort(archives.begin(), archives.end());
  return archives;
}

std::string TemplateName(const std::string& archivePath) {
  return std::filesystem::path(archivePath).stem().string();
}

bool WriteArchive(const std::string& archivePath, const std::vector<TEntry>& entries,
                  const wxDateTime& time) {
  const std::vector<char> bytes = ZipEntries(entries, time);
  if (bytes.empty()) return false;
  const int fd = Platform::CreateExclusiveFile(archivePath);
  if (fd < 0) return false;
  const bool written = Platform::WriteFile(fd, bytes.data(), bytes.size());
  // CloseFile stands first in the condition so that the descriptor is closed even when the write
  // failed.
  if (Platform::CloseFile(fd) && written) return true;
  // The name was free before: a cut-off archive is nobody's template.
  Platform::RemoveFile(archivePath);
  return false;
}

}  // namespace KORVAN::VSO::TemplateArchive
