/*
 * Keeps one process-wide pointer to a test codec; each lookup reads it and falls back to a
 * constant strict UTF-8 codec while it is null.
 */
#include "streams/CSystemCodec.h"

#include <atomic>

#include "streams/TextConversion.h"

namespace KORVAN::VFH {
namespace {

// The platform's system encoding: UTF-8.
class CUtf8SystemCodec final : public CSystemCodec {
 public:
  bool Decode(const std::uint8_t* bytes, std::size_t count, std::u32string& out,
              std::size_t& tail) const override {
    return DecodeUtf8Block(bytes, count, out, tail);
  }
  bool Encode(std::u32string_view text, std::string& out) const override {
    EncodeUtf8(text, out);
    return true;
  }
};

const CUtf8SystemCodec g_platformCodec;
std::atomic<const CSystemCodec*> g_testCodec{nullptr};

}  // namespace

const CSystemCodec& GetSystemCodec() {
  const CSystemCodec* codec = g_testCodec.load(std::memory_order_acquire);
  return codec != nullptr ? *codec : g_platformCodec;
}

void SetSystemCodecForTesting(const CSystemCodec* codec) {
  // Pairs with the acquire load in GetSystemCodec, so a thread that sees the new pointer also sees
  // the codec's contents as constructed.
  g_testCodec.store(codec, std::memory_order_release);
}

}  // namespace KORVAN::VFH
