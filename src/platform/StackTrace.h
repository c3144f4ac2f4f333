#pragma once
// The call stack of the calling thread, as far as the process itself can tell: return addresses
// from glibc's backtrace, named through the dynamic symbol tables (dladdr) and demangled. A
// function is named only when its object exports it: executables need -rdynamic
// (ENABLE_EXPORTS) for their own functions to show; static and inlined functions never do.

#include <cstdint>
#include <string>
#include <vector>

namespace KORVAN::Platform {

struct StackFrame {
  int level = 0;  // 0 = the innermost frame kept
  const void* address = nullptr;
  std::string module;    // the file of the executable or shared object; "" when unknown
  std::string function;  // demangled; "" when no exported symbol covers the address
};

// The frames of the calling thread, innermost first, leaving out this function and `skip` of
// its callers; at most `maxDepth` frames are walked (those skipped included).
std::vector<StackFrame> CaptureStack(int skip, int maxDepth);

}  // namespace KORVAN::Platform
