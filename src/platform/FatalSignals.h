#pragma once
// The last words of a dying process: a handler for the signals that end it abnormally, and the
// one file it may write then.
//
// The handler runs once, on the thread that faulted; on the installing thread it runs on an
// alternate signal stack, so a stack overflow there still reaches it. Afterwards the signal's
// default action is restored and the signal raised again, so the process ends as it would have
// without the handler (core dump, exit status). An unhandled C++ exception ends in abort and so
// arrives as SIGABRT, with the throwing frames still on the stack. Other threads are not stopped.
//
// The handler need not be async-signal-safe (the crash report allocates, zips and writes a
// file), so after heap damage, or when the fault hit while a lock was held, it can get stuck.
// A time limit (alarm) is armed before it runs: when the limit passes, the process ends by the
// original signal all the same. The handler must not use SIGALRM or alarm itself.

#include <string>

namespace KORVAN::Platform {

// Called with the signal number.
using FatalSignalHandler = void (*)(int signal);

// The time a handler gets before the process is ended regardless.
inline constexpr unsigned kFatalReportTimeLimitSeconds = 30;

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, with the time limit in
// seconds (at least 1). A second call replaces the handler. False when the system refuses.
bool InstallFatalSignalHandler(FatalSignalHandler handler,
                               unsigned timeLimitSeconds = kFatalReportTimeLimitSeconds);

// Creates a new file only when nothing has the name (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) and
// opens it for writing; the descriptor (close-on-exec), or -1. An existing file is never
// opened, so nothing already there is overwritten.
int CreateExclusiveFile(const std::string& path);

}  // namespace KORVAN::Platform
