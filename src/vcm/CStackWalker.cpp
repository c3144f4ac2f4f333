/*
 * Turns captured stack frames into text lines, passing each through a virtual hook that a subclass
 * can override.
 */
#include "vcm/CStackWalker.h"

#include <cstdio>

namespace KORVAN::VCM {

void CStackWalker::Walk(int skip, int maxDepth) {
  // One more: the frame of Walk itself.
  for (const auto& frame : Platform::CaptureStack(skip + 1, maxDepth)) OnStackFrame(frame);
}

void CStackWalker::OnStackFrame(const Platform::StackFrame& frame) {
  if (frame.level >= kMaxFrameLines) return;
  const std::string head = [&] {
    char text[64];
    std::snprintf(text, sizeof text, "%d [%p] ", frame.level, frame.address);
    return std::string(text);
  }();
  // Module and function are joined outside the fixed 64-byte buffer, so long names are not cut.
  m_frames.Add(head + frame.module + ":0 " + frame.function + "\n");
}

}  // namespace KORVAN::VCM
