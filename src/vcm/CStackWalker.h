#pragma once
// Collects the call stack of the calling thread as text lines, one per frame:
//   "<level> [<address>] <file>:<line> <function>\n"
// The file is the executable or shared object that holds the frame and the line 0: the process
// reads no debug information. Only frames of a level below kMaxFrameLines are kept, however
// deep the walk goes.

#include <string>

#include "platform/StackTrace.h"
#include "vcm/CArray.h"

namespace KORVAN::VCM {

class CStackWalker {
 public:
  // Frames of this level and above are walked but not kept.
  static constexpr int kMaxFrameLines = 50;

  virtual ~CStackWalker() = default;

  // Walks the caller's stack, leaving out `skip` frames above the caller, at most maxDepth
  // frames deep, handing each frame to OnStackFrame.
  void Walk(int skip, int maxDepth);
  // A copy of the collected lines, in walk order.
  CArray<std::string> GetFrames() const { return m_frames; }

 protected:
  // Forms the frame's line and keeps it when its level is below kMaxFrameLines.
  virtual void OnStackFrame(const Platform::StackFrame& frame);

 private:
  CArray<std::string> m_frames;
};

}  // namespace KORVAN::VCM
