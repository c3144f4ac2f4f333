// Decoding message buffers (CBuffer's readers) against a plain decoder that produces the same
// values from the same bytes with the same checks (bounds before every read, UTF-8 of every text
// as a whole, a zero ending a text, counts checked against the bytes that remain, the path's
// components split at their zero bytes), side by side in one run.
//
// Workload (fixed seed): 20,000 messages shaped like a change item of the client protocol: after
// the 8-byte header two 32-bit integers, a 16-bit integer, an 8-bit integer, a flag, a short
// text of 4 to 20 bytes, a text of 0 to 200 bytes, a path of 2 to 6 components, a SHA-1 and an
// integration list of 0 to 3 entries with 0 to 4 single revisions each. Both sides decode every
// message into one value structure that lives across the messages (the buffer's side into its
// own types: CFilePath, CArray<TIntegration>), ten times, taking turns; the best time of each is
// kept. The buffers are copies of the received messages made before each round (a read
// consumes a buffer's read position), so that no copy is timed.
//
// Counter: decode_ratio = plain time / message-buffer time (above 1: the buffer is faster).

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "DecodeTurns.h"
#include "vcm/CBuffer.h"
#include "vcm/CFilePath.h"
#include "vcm/Endian.h"
#include "vcm/TIntegration.h"
#include "vcm/Utf8.h"

namespace {

using namespace KORVAN;

constexpr std::uint32_t kMessageCount = 20000;
constexpr int kRounds = 10;

std::string Word(std::mt19937& random, std::size_t length) {
  std::string word(length, 'a');
  for (char& c : word) c = static_cast<char>('a' + random() % 26);
  return word;
}

std::vector<VCM::CBuffer> MakeMessages() {
  std::mt19937 random(20260604);
  std::vector<VCM::CBuffer> messages(kMessageCount);
  for (std::uint32_t n = 0; n < kMessageCount; ++n) {
    VCM::CBuffer& message = messages[n];
    message.SetMessageId(static_cast<std::uint16_t>(100 + n % 7));
    message.WriteUInt32(n);
    message.WriteUInt32(static_cast<std::uint32_t>(random()));
    message.WriteUInt16(static_cast<std::uint16_t>(random()));
    message.WriteUInt8(static_cast<std::uint8_t>(random()));
    message.WriteBool(random() % 2 == 0);
    message.WriteString(Word(random, 4 + random() % 17));
    message.WriteString(Word(random, random() % 201));
    VCM::CFilePath path;
    const std::uint32_t components = 2 + random() % 5;
    for (std::uint32_t c = 0; c < components; ++c) path.AppendComponent(Word(random, 3 + random() % 10));
    message.WriteFilePath(path);
    VCM::CBuffer::SHA1 hash;
    for (auto& byte : hash) byte = static_cast<std::uint8_t>(random());
    message.WriteSHA1(hash);
    CArray<VCM::TIntegration> integrations;
    const std::uint32_t entries = random() % 4;
    for (std::uint32_t e = 0; e < entries; ++e) {
      VCM::TIntegration entry;
      entry.Stream = random() % 50;
      entry.File = static_cast<std::uint32_t>(random());
      entry.BaseRevision = random() % 100;
      const std::uint32_t revisions = random() % 5;
      for (std::uint32_t r = 0; r < revisions; ++r) entry.Revisions.Add(200 + r * 3);
      integrations.Add(std::move(entry));
    }
    message.WriteIntegrations(integrations);
  }
  return messages;
}

// What the buffer's readers fill.
struct TValues {
  std::uint32_t Item = 0;
  std::uint32_t File = 0;
  std::uint16_t Kind = 0;
  std::uint8_t Flags = 0;
  bool Flag = false;
  std::string Name;
  std::string Comment;
  VCM::CFilePath Path;
  VCM::CBuffer::SHA1 Hash{};
  CArray<VCM::TIntegration> Integrations;
};

// Reads through the message buffer, into the caller's texts where the buffer offers it.
template <typename Buffer>
void DecodeMessage(Buffer& message, TValues& values) {
  values.Item = message.ReadUInt32();
  values.File = message.ReadUInt32();
  values.Kind = message.ReadUInt16();
  values.Flags = message.ReadUInt8();
  values.Flag = message.ReadBool();
  if constexpr (requires { message.ReadString(values.Name); }) {
    message.ReadString(values.Name);
    message.ReadString(values.Comment);
  } else {
    values.Name = message.ReadString();
    values.Comment = message.ReadString();
  }
  message.ReadFilePath(values.Path);
  message.ReadSHA1Into(values.Hash);
  message.ReadIntegrations(values.Integrations);
}

std::uint64_t Sum(const TValues& values) {
  std::uint64_t sum = values.Item + values.File + values.Kind + values.Flags + values.Flag +
                      values.Name.size() + values.Comment.size() + values.Path.GetLength() +
                      values.Path.GetCount() + values.Hash[0] + values.Hash[19];
  for (const VCM::TIntegration& entry : values.Integrations) {
    sum += entry.Stream + entry.File + entry.BaseRevision;
    for (const std::uint32_t revision : entry.Revisions) sum += revision;
  }
  return sum;
}

// The plain decoder and its values.
struct TPlainIntegration {
  std::uint32_t Stream = 0;
  std::uint32_t File = 0;
  std::uint32_t BaseRevision = 0;
  std::vector<std::uint32_t> Revisions;
};

struct TPlainValues {
  std::uint32_t Item = 0;
  std::uint32_t File = 0;
  std::uint16_t Kind = 0;
  std::uint8_t Flags = 0;
  bool Flag = false;
  std::string Name;
  std::string Comment;
  std::string PathBytes;                 // the components, each ended by its zero byte
  std::vector<std::uint32_t> PathStarts;  // where each component begins
  std::array<std::uint8_t, 20> Hash{};
  std::vector<TPlainIntegration> Integrations;
  std::size_t IntegrationCount = 0;
};

class CPlainReader {
 public:
  CPlainReader(const std::uint8_t* data, std::size_t length) : m_at(data), m_end(data + length) {}
  std::uint32_t Read8() {
    Need(1);
    return *m_at++;
  }
  std::uint32_t Read16() {
    Need(2);
    const std::uint32_t value = VCM::Load16BE(m_at);
    m_at += 2;
    return value;
  }
  std::uint32_t Read32() {
    Need(4);
    const std::uint32_t value = VCM::Load32BE(m_at);
    m_at += 4;
    return value;
  }
  void ReadText(std::string& into) {
    const std::size_t n = Read16();
    Need(n);
    const std::string_view bytes(reinterpret_cast<const char*>(m_at), n);
    if (!VCM::IsValidUtf8(bytes)) throw std::runtime_error("not UTF-8");
    into.assign(bytes.substr(0, bytes.find('\0')));
    m_at += n;
  }
  void ReadPath(std::string& bytes, std::vector<std::uint32_t>& starts) {
    std::size_t n = Read16();
    Need(n);
    const std::uint8_t* p = m_at;
    m_at += n;
    while (n > 0 && p[n - 1] != 0) --n;  // bytes after the last zero belong to no component
    bytes.assign(reinterpret_cast<const char*>(p), n);
    starts.clear();
    std::uint32_t runStart = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (p[i] != 0) continue;
      if (i > runStart) starts.push_back(runStart);
      runStart = i + 1;
    }
  }
  void ReadBytes(std::uint8_t* into, std::size_t n) {
    Need(n);
    std::memcpy(into, m_at, n);
    m_at += n;
  }
  void ReadIntegrations(std::vector<TPlainIntegration>& list, std::size_t& count) {
    count = Read32();
    if (count * 16 > Remaining()) throw std::runtime_error("integration count too large");
    if (list.size() < count) list.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      TPlainIntegration& entry = list[i];
      entry.Stream = Read32();
      entry.File = Read32();
      entry.BaseRevision = Read32();
      const std::size_t revisions = Read32();
      if (revisions * 4 > Remaining()) throw std::runtime_error("revision count too large");
      entry.Revisions.resize(revisions);
      for (std::uint32_t& revision : entry.Revisions) revision = Read32();
    }
  }

 private:
  std::size_t Remaining() const { return static_cast<std::size_t>(m_end - m_at); }
  void Need(std::size_t n) const {
    if (Remaining() < n) throw std::runtime_error("short message");
  }
  const std::uint8_t* m_at;
  const std::uint8_t* m_end;
};

void DecodePlain(const VCM::CBuffer& message, TPlainValues& values) {
  CPlainReader reader(message.GetData() + VCM::MessageHeader::kSize,
                      static_cast<std::size_t>(message.GetLength() - VCM::MessageHeader::kSize));
  values.Item = reader.Read32();
  values.File = reader.Read32();
  values.Kind = static_cast<std::uint16_t>(reader.Read16());
  values.Flags = static_cast<std::uint8_t>(reader.Read8());
  values.Flag = reader.Read8() != 0;
  reader.ReadText(values.Name);
  reader.ReadText(values.Comment);
  reader.ReadPath(values.PathBytes, values.PathStarts);
  reader.ReadBytes(values.Hash.data(), values.Hash.size());
  reader.ReadIntegrations(values.Integrations, values.IntegrationCount);
}

std::uint64_t Sum(const TPlainValues& values) {
  std::uint64_t sum = values.Item + values.File + values.Kind + values.Flags + values.Flag +
                      values.Name.size() + values.Comment.size() + values.PathBytes.size() +
                      values.PathStarts.size() + values.Hash[0] + values.Hash[19];
  for (std::size_t i = 0; i < values.IntegrationCount; ++i) {
    const TPlainIntegration& entry = values.Integrations[i];
    sum += entry.Stream + entry.File + entry.BaseRevision;
    for (const std::uint32_t revision : entry.Revisions) sum += revision;
  }
  return sum;
}

void BM_MessageDecodeAgainstPlainDecoder(benchmark::State& state) {
  const std::vector<VCM::CBuffer> messages = MakeMessages();
  std::vector<VCM::CBuffer> received;
  TValues values;
  TPlainValues plainValues;
  Bench::RunDecodeTurns(
      state, kRounds, [&] { received = messages; },
      [&] {
        std::uint64_t sum = 0;
        for (VCM::CBuffer& message : received) {
          DecodeMessage(message, values);
          sum += Sum(values);
        }
        return sum;
      },
      [&] {
        std::uint64_t sum = 0;
        for (const VCM::CBuffer& message : messages) {
          DecodePlain(message, plainValues);
          sum += Sum(plainValues);
        }
        return sum;
      });
}

BENCHMARK(BM_MessageDecodeAgainstPlainDecoder)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
