/*
 * Loads a text from a stream into one shared pool of UTF-16 units, with an offset and length per
 * line, and hashes the lines so that a comparison can work on numbers instead of text. Reading
 * empties the old content first, then appends line by line. Adding or removing lines clears the
 * hashes, so they have to be computed again before a comparison. Hashing and the weight of a line
 * share one blank test, which keeps the two consistent.
 */
#include "merge/CTextLines.h"

#include <zlib.h>

#include <bit>

#include "merge/Messages.h"
#include "streams/CReadStream.h"
#include "vcm/EBaseException.h"

namespace KORVAN::VCM {
namespace {

constexpr char16_t kBlank = 0x0020;
constexpr char16_t kTab = 0x0009;

bool IsBlank(char16_t unit) { return unit == kBlank || unit == kTab; }

std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t count) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most a uInt per call.
  while (count > 0) {
    // The cast is lossless because a part is at most 0x40000000 bytes; feeding the running crc
    // back in makes the parts hash like one block.
    const auto part = static_cast<uInt>(count > 0x40000000u ? 0x40000000u : count);
    crc = crc32(crc, bytes, part);
    bytes += part;
    count -= part;
  }
  return static_cast<std::uint32_t>(crc);
}

// Switches the stream's lenient conversion on for a read and off after it, also when the
// read fails.
class CLenientRead {
 public:
  explicit CLenientRead(VFH::CReadStream& stream) : m_stream(stream) { stream.SetLenient(true); }
  ~CLenientRead() { m_stream.SetLenient(false); }
  CLenientRead(const CLenientRead&) = delete;
  CLenientRead& operator=(const CLenientRead&) = delete;

 private:
  VFH::CReadStream& m_stream;
};

}  // namespace

void CTextLines::ReadFromStream(VFH::CReadStream& stream, bool limitLines) {
  RemoveAllLines();
  // RemoveAllLines leaves the pool text in place, so it is dropped here to let offsets start at 0
  // again.
  m_pool.clear();
  m_hasLongLines = false;
  m_truncated = false;

  CLenientRead lenient(stream);
  std::u16string line;
  bool ended = false;
  bool lastEnded = false;
  while (stream.ReadLine(line, ended)) {
    lastEnded = ended;
    if (line.size() > kLongLineUnits) m_hasLongLines = true;
    AddLine(line);
    // The test follows the addition: a cut text holds kLineLimit + 1 lines of the stream.
    if (limitLines && GetCount() > kLineLimit) {
      AddLine(Messages::kLineLimitNotice);
      m_truncated = true;
      return;
    }
  }
  // A text "a" plus line feed gives two lines, "a" and an empty one; without the line feed it
  // gives one.
  if (lastEnded) AddLine(std::u16string_view());
}

void CTextLines::ComputeLineHashes(bool ignoreBlanks, bool ignoreCase) {
  m_hashes.clear();
  m_hashes.reserve(static_cast<std::size_t>(GetCount()));
  for (std::int32_t i = 0; i < GetCount(); ++i)
    m_hashes.push_back(HashLine(GetLine(i), ignoreBlanks, ignoreCase));
}

std::uint32_t CTextLines::HashLine(std::u16string_view text, bool ignoreBlanks, bool ignoreCase) {
  if (!ignoreBlanks && !ignoreCase) {
    // The units are already the little-endian byte pairs that are hashed.
    if constexpr (std::endian::native == std::endian::little)
      return Crc32(reinterpret_cast<const std::uint8_t*>(text.data()), text.size() * 2);
  }
  // Swapping with an empty vector frees the storage, which clear alone would keep.
  if (m_hashBuffer.capacity() >= kHashBufferRelease) std::vector<std::uint8_t>().swap(m_hashBuffer);
  m_hashBuffer.clear();
  if (m_hashBuffer.capacity() < kInitialHashBuffer) m_hashBuffer.reserve(kInitialHashBuffer);
  for (char16_t unit : text) {
    if (ignoreBlanks && IsBlank(unit)) continue;
    if (ignoreCase && unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - 0x20);
    m_hashBuffer.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    // Low byte first on any platform, so 0x0041 is hashed as 41 00, the same bytes the direct path
    // above reads.
    m_hashBuffer.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return Crc32(m_hashBuffer.data(), m_hashBuffer.size());
}

std::int32_t CTextLines::CountNonBlankChars(std::int32_t index) const {
  std::int32_t count = 0;
  for (const char16_t unit : GetLine(index))
    if (!IsBlank(unit)) ++count;
  return count;
}

const CTextLines::TLine& CTextLines::LineAt(std::int32_t index) const {
  return m_lines.GetAt(index);  // EArrayIndexOutOfRange outside 0 .. count-1
}

std::u16string_view CTextLines::GetLine(std::int32_t index) const {
  const TLine& line = LineAt(index);
  return std::u16string_view(m_pool.data() + line.Offset, static_cast<std::size_t>(line.Length));
}

void CTextLines::AddLine(std::u16string_view text) {
  const std::size_t needed = m_pool.size() + text.size() + 1;
  if (needed > m_pool.capacity()) {
    // Doubling keeps repeated appends cheap: from an empty pool, a need of 20000 units goes 8192,
    // 16384, 32768.
    std::size_t capacity =
        m_pool.capacity() < kInitialPoolUnits ? kInitialPoolUnits : m_pool.capacity();
    while (capacity < needed) capacity *= 2;
    m_pool.reserve(capacity);
  }
  TLine line;
  line.Offset = m_pool.size();
  line.Length = static_cast<std::int32_t>(text.size());
  m_pool.append(text);
  m_pool.push_back(u'\0');
  m_lines.Add(line);
  // An empty hash list fails the size check in CLineLCS::Compute, so outdated hashes are not
  // compared.
  m_hashes.clear();
}

void CTextLines::RemoveAllLines() {
  m_lines.RemoveAll(false);
  m_hashes.clear();
}

void CTextLines::Reset() {
  RemoveAllLines();
  m_pool.clear();
  std::vector<std::uint32_t>().swap(m_hashes);
}

}  // namespace KORVAN::VCM
