#include "platform/StackTrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace KORVAN::Platform {

namespace {

std::string Demangle(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(symbol);
}

}  // namespace

__attribute__((noinline)) std::vector<StackFrame> CaptureStack(int skip, int maxDepth) {
  if (maxDepth <= 0) return {};
  std::vector<void*> addresses(static_cast<std::size_t>(maxDepth));
  const int count = ::backtrace(addresses.data(), maxDepth);
  // The walk starts inside backtrace or this function (a sanitizer may wrap backtrace and add
  // its own frame): the caller's frame is the one that returns to where this call came from.
  int first = 1;
  void* const caller = __builtin_return_address(0);
  for (int i = 0; i < count; ++i) {
    if (addresses[static_cast<std::size_t>(i)] == caller) {
      first = i;
      break;
    }
  }
  std::vector<StackFrame> frames;
  for (int i = first + (skip > 0 ? skip : 0); i < count; ++i) {
    StackFrame frame;
    frame.level = static_cast<int>(frames.size());
    frame.address = addresses[static_cast<std::size_t>(i)];
    Dl_info info{};
    if (::dladdr(frame.address, &info) != 0) {
      if (info.dli_fname) frame.module = info.dli_fname;
      if (info.dli_sname) frame.function = Demangle(info.dli_sname);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace KORVAN::Platform
