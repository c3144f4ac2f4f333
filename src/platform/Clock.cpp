#include "platform/Clock.h"

#include <chrono>
#include <thread>

namespace KORVAN::Platform {

namespace {

class CSystemClock final : public IClock {
 public:
  std::int64_t MonotonicMilliseconds() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void Sleep(std::uint32_t milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
  wxDateTime Now() override { return wxDateTime::UNow(); }
};

}  // namespace

IClock& GetSystemClock() {
  static CSystemClock clock;
  return clock;
}

}  // namespace KORVAN::Platform
