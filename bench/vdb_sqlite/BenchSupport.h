#pragma once
// What the SQLite back end's benchmarks share: a scratch folder, a timer and a check.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/CScratchFolder.h"
#include "vcm/EBaseException.h"

namespace KORVAN::Bench {

// Seconds since it was made.
class CTimer {
 public:
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  }

 private:
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

inline void Check(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(what);
}

// Runs `body`; an exception ends the benchmark with its text (SkipWithError). False then.
template <typename State, typename Body>
bool RunOrSkip(State& state, Body&& body) {
  try {
    body();
    return true;
  } catch (const EBaseException& e) {
    state.SkipWithError(e.GetMessageText().c_str());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  return false;
}

}  // namespace KORVAN::Bench
