#pragma once
// A snapshot of the running process, where the Windows server wrote a minidump: a text that a
// person reads, with the process status (/proc/self/status), every thread with its kernel name
// and state (/proc/self/task/<tid>/comm and stat), and the call stack of the thread that takes
// the snapshot, stored gzip-compressed.
//
//   Process <pid>
//   <the lines of /proc/self/status>
//   Threads
//   <tid> <name> <state letter>        one line per thread
//   Stack of thread <tid> <name>
//   #<level> <address> <function> (<module>)   one line per frame

#include <string>

namespace KORVAN::Platform {

// The snapshot text of this process, taken on the calling thread.
std::string MakeProcessSnapshot();

// Writes the text gzip-compressed at `level` into a new file (O_CREAT|O_EXCL|O_NOFOLLOW, mode
// 0600). False, with nothing left behind, when the name is taken or the write fails.
bool WriteGzipFile(const std::string& path, const std::string& text, int level);

}  // namespace KORVAN::Platform
