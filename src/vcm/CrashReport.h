#pragma once
// The crash report: one zip file written when the process dies of a fatal signal (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE) or of an unhandled exception (which ends in SIGABRT). Linux has no
// minidump, so the zip holds a single entry, "CrashReport.txt" (deflated at level 9, dated at
// the crash), a text with "\n" line ends:
//   Version = 1.0 (Build 1)
//   OS = <operating-system description, cut before the blank ahead of its first '('>
//   <the CStackWalker lines of a walk 200 frames deep, so at most 50 lines>
//
// A report goes to "<report folder>/korvan-svc-<tick count>.zip" and is created only under a
// free name (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600): an earlier report is never overwritten.

#include <cstdint>
#include <string>

namespace KORVAN::VCM {

// The program version the report names.
inline constexpr char kProgramVersion[] = "1.0 (Build 1)";
// The depth of the walk behind the frame lines.
inline constexpr int kCrashReportWalkDepth = 200;
// The report's one entry.
inline constexpr char kCrashReportEntry[] = "CrashReport.txt";

// The operating-system description as the report shows it: cut before the character ahead of
// its first '(' ("Windows 10 (build 19045)" -> "Windows 10"); a description without '(' or
// starting with one is used whole.
std::string CutOsDescription(const std::string& description);

// The report text: version, OS and the frames of the calling thread (leaving out this function
// and `skip` of its callers).
std::string MakeCrashReportText(int skip);

// Writes a report of the calling thread's stack to a new zip file. False, and no report, when
// the name is taken or the file cannot be written. Never throws.
bool GenerateCrashReport(const std::string& zipPath, int skip = 0);

// "<folder>/korvan-svc-<tick>.zip"
std::string GetCrashReportPath(const std::string& folder, std::uint32_t tick);

// From now on a fatal signal or an unhandled exception writes a report into the folder (named
// with the monotonic clock's milliseconds as tick count), then the process ends as it would
// have. False when the handler cannot be installed.
bool InstallCrashHandler(const std::string& folder);

}  // namespace KORVAN::VCM
