// Fuzz target of text decoding, line ends and keyword processing of the read streams
// (streams/CReadStream.h) through a memory stream (streams/CMemReadStream.h).
//
// Input: the layout of FuzzInput.h; the body is the stored text. Ops: 0 the source encoding,
// 1 the target encoding, 2 the mode bits (kKeywords, kExpandKeywords, kCRLFLineEnds,
// kDetectLineEnds, kForceConversion, kExpandTabs, one per bit from bit 0), the rest the sizes
// of the Reads in turn. Flags: 1 lenient conversion; 2 read lines (ReadLine, UTF-16 target);
// 4 keyword values to expand; 8 the comparison run below.
//
// What must hold for any text: the only failures are EConversionException and
// EEncodingException; every Read gives whole units of the target and no more than asked; the
// output stays within a bound of the input; a Rewind and a second pass with other Read sizes
// give the same bytes and the same outcome (where the source encoding is given and no
// byte-order mark overrides it: the encoding found in the first pass stays for the second). In the
// comparison run (units passed unchanged, no keywords, two different encodings among UTF-8, UTF-16,
// UTF-32 and ISO-8859-1, no byte-order mark) the block-wise conversion must equal converting the
// whole text at once.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

#include "FuzzInput.h"
#include "StreamFuzz.h"
#include "streams/CMemReadStream.h"
#include "streams/StreamExceptions.h"
#include "streams/TextConversion.h"
#include "vcm/SystemEncoding.h"
#include "vcm/Utf8.h"

namespace KORVAN::Fuzz {
namespace {

using namespace VFH;

constexpr std::uint8_t kLenientFlag = 1;
constexpr std::uint8_t kLinesFlag = 2;
constexpr std::uint8_t kValuesFlag = 4;
constexpr std::uint8_t kCompareFlag = 8;

constexpr int kSources[] = {kEncodingUtf8,     kEncodingUtf16LE, kEncodingUtf32LE,
                            kEncodingCodePage, kEncodingBinary,  kEncodingIso8859_1,
                            kEncodingDetect,   kEncodingUtf16BE, kEncodingUtf32BE};
constexpr int kTargets[] = {kEncodingUtf8,     kEncodingUtf16LE,   kEncodingUtf32LE,
                            kEncodingCodePage, kEncodingIso8859_1, kEncodingDetect};
constexpr int kCompared[] = {kEncodingUtf8, kEncodingUtf16LE, kEncodingUtf32LE, kEncodingIso8859_1};
constexpr StreamFlags kModeBits[] = {StreamFlag::kKeywords,        StreamFlag::kExpandKeywords,
                                     StreamFlag::kCRLFLineEnds,    StreamFlag::kDetectLineEnds,
                                     StreamFlag::kForceConversion, StreamFlag::kExpandTabs};

template <std::size_t N>
int Pick(const int (&choices)[N], std::span<const std::uint8_t> ops, std::size_t at) {
  return choices[at < ops.size() ? ops[at] % N : 0];
}

struct Setup {
  StreamFlags mode = StreamFlag::kTextMode;
  int source = kEncodingUtf8;
  int target = kEncodingUtf8;
  bool lenient = false;
  bool values = false;
};

// The outcome of one pass: the bytes, and the kind of exception that ended it, if any.
struct Outcome {
  std::string bytes;
  const std::type_info* failure = nullptr;
};

std::unique_ptr<CMemReadStream> OpenStream(std::span<const std::uint8_t> body, const Setup& setup) {
  auto copy = std::make_unique<std::uint8_t[]>(body.size() + 1);
  if (!body.empty()) std::memcpy(copy.get(), body.data(), body.size());
  auto stream =
      std::make_unique<CMemReadStream>(std::move(copy), static_cast<std::uint32_t>(body.size()));
  stream->SetMode(setup.mode);
  stream->SetEncodings(setup.source, setup.target);
  stream->SetLenient(setup.lenient);
  if (setup.values) stream->GetKeywords().SetValues("src/$main.c", "2024/02/29 12:00:00", 41);
  return stream;
}

// Reads to the end; Read sizes from `sizes` in turn, or 64 bytes each.
Outcome ReadPass(CReadStream& stream, std::span<const std::uint8_t> sizes, std::size_t bound,
                 int width) {
  Outcome outcome;
  try {
    outcome.bytes = ReadToEnd(stream, sizes, 64, width, bound);
  } catch (const EBaseException& e) {
    ExpectOneOf<EConversionException, EEncodingException>(e);
    outcome.failure = &typeid(e);
  }
  return outcome;
}

void ReadLines(CReadStream& stream, std::size_t bound) {
  std::string line;
  bool ended = false;
  std::size_t total = 0;
  try {
    for (std::size_t count = 0; stream.ReadLine(line, ended); ++count) {
      FUZZ_CHECK(count <= bound);
      FUZZ_CHECK(VCM::IsValidUtf8(line));
      total += line.size();
      FUZZ_CHECK(total <= bound);
    }
  } catch (const EBaseException& e) {
    ExpectOneOf<EConversionException, EEncodingException>(e);
  }
}

// Converting the whole text at once; none when it does not convert.
std::optional<std::string> ConvertWhole(std::span<const std::uint8_t> body, int source,
                                        int target) {
  std::u32string characters;
  std::size_t tail = 0;
  std::string out;
  if (!DecodeText(source, false, body.data(), body.size(), characters, tail) || tail != 0 ||
      !EncodeText(target, characters, out))
    return std::nullopt;
  return out;
}

}  // namespace
}  // namespace KORVAN::Fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace KORVAN;
  using namespace KORVAN::Fuzz;
  const Input input = SplitInput(data, size);
  const auto sizes = input.ops.size() > 3 ? input.ops.subspan(3) : std::span<const std::uint8_t>{};
  // Expansion shows at most a few dozen units per "$"; conversion at most four bytes per byte.
  const std::size_t bound = 64 * (input.body.size() + 64);

  if (input.flags & kCompareFlag) {
    const int source = Pick(kCompared, input.ops, 0);
    const int target = Pick(kCompared, input.ops, 1);
    std::size_t markLength = 0;
    if (source == target ||
        FindByteOrderMark(input.body.data(), input.body.size(), markLength) >= 0 ||
        !IsReadConversionSupported(source, target, false))
      return 0;
    const Setup setup{VFH::StreamFlag::kTextMode | VFH::StreamFlag::kDetectLineEnds, source,
                      target};
    auto stream = OpenStream(input.body, setup);
    const Outcome outcome = ReadPass(*stream, sizes, bound, 0);
    const auto whole = ConvertWhole(input.body, source, target);
    if (whole) {
      FUZZ_CHECK(outcome.failure == nullptr && outcome.bytes == *whole);
    } else {
      FUZZ_CHECK(outcome.failure != nullptr &&
                 *outcome.failure == typeid(VFH::EConversionException));
    }
    return 0;
  }

  Setup setup;
  setup.source = Pick(kSources, input.ops, 0);
  setup.target = Pick(kTargets, input.ops, 1);
  if (input.ops.size() > 2)
    for (std::size_t bit = 0; bit < std::size(kModeBits); ++bit)
      if (input.ops[2] & (1u << bit)) setup.mode |= kModeBits[bit];
  setup.lenient = (input.flags & kLenientFlag) != 0;
  setup.values = (input.flags & kValuesFlag) != 0;

  if (input.flags & kLinesFlag) {
    setup.target = VFH::kEncodingUtf16LE;
    auto stream = OpenStream(input.body, setup);
    ReadLines(*stream, bound);
    return 0;
  }

  auto stream = OpenStream(input.body, setup);
  // The target's unit width, where the target fixes it (detection delivers the detected form).
  const int width = setup.target == VFH::kEncodingDetect    ? 0
                    : setup.target == VFH::kEncodingUtf16LE ? 2
                    : setup.target == VFH::kEncodingUtf32LE ? 4
                                                            : 1;
  const Outcome first = ReadPass(*stream, sizes, bound, width);
  // Every pass decides its source encoding afresh (mark, detection), so a second pass after
  // Rewind reads the same text.
  stream->Rewind();
  const Outcome second = ReadPass(*stream, {}, bound, width);
  // The same outcome; the bytes delivered before a failure depend on the Read sizes.
  FUZZ_CHECK((first.failure == nullptr) == (second.failure == nullptr));
  if (first.failure) {
    FUZZ_CHECK(*first.failure == *second.failure);
  } else {
    FUZZ_CHECK(first.bytes == second.bytes);
  }
  return 0;
}
