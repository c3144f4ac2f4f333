#include "vcm/CrashReport.h"

#include <wx/datetime.h>
#include <wx/mstream.h>
#include <wx/utils.h>
#include <wx/zipstrm.h>

#include <vector>

#include "platform/Clock.h"
#include "platform/FatalSignals.h"
#include "platform/File.h"
#include "vcm/CStackWalker.h"

namespace KORVAN::VCM {

std::string CutOsDescription(const std::string& description) {
  const auto paren = description.find('(');
  if (paren == std::string::npos || paren == 0) return description;
  return description.substr(0, paren - 1);
}

std::string MakeCrashReportText(int skip) {
  std::string text = "Version = ";
  text += kProgramVersion;
  text += "\nOS = " + CutOsDescription(wxGetOsDescription().utf8_string()) + "\n";
  CStackWalker walker;
  // One more: the frame of this function.
  walker.Walk(skip + 1, kCrashReportWalkDepth);
  const auto frames = walker.GetFrames();
  for (std::int32_t i = 0; i < frames.GetCount(); ++i) text += frames[i];
  return text;
}

namespace {

// The zip with the report's one entry, in memory.
std::vector<char> ZipReport(const std::string& text) {
  wxMemoryOutputStream memory;
  {
    wxZipOutputStream zip(memory, 9);
    if (!zip.PutNextEntry(kCrashReportEntry, wxDateTime::Now())) return {};
    zip.Write(text.data(), text.size());
    if (!zip.Close()) return {};
  }
  std::vector<char> bytes(memory.GetSize());
  memory.CopyTo(bytes.data(), bytes.size());
  return bytes;
}

std::string g_reportFolder;

void WriteReportOnFatalSignal(int /*signal*/) {
  const auto tick = static_cast<std::uint32_t>(Platform::GetSystemClock().MonotonicMilliseconds());
  // Leaves out this function and the signal handler of the platform layer.
  GenerateCrashReport(GetCrashReportPath(g_reportFolder, tick), 2);
}

}  // namespace

bool GenerateCrashReport(const std::string& zipPath, int skip) {
  const std::vector<char> bytes = ZipReport(MakeCrashReportText(skip + 1));
  if (bytes.empty()) return false;
  const int fd = Platform::CreateExclusiveFile(zipPath);
  if (fd < 0) return false;
  const bool written = Platform::WriteFile(fd, bytes.data(), bytes.size());
  if (Platform::CloseFile(fd) && written) return true;
  // A cut-off zip is no report; the name was free before, so nothing else is lost.
  Platform::RemoveFile(zipPath);
  return false;
}

std::string GetCrashReportPath(const std::string& folder, std::uint32_t tick) {
  return folder + "/korvan-svc-" + std::to_string(tick) + ".zip";
}

bool InstallCrashHandler(const std::string& folder) {
  g_reportFolder = folder;
  return Platform::InstallFatalSignalHandler(&WriteReportOnFatalSignal);
}

}  // namespace KORVAN::VCM
