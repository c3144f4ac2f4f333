// Decoding record buffers (CRecordBuffer's readers) against a plain decoder that produces the
// same values from the same bytes with the same checks (bounds before every read, UTF-8 of every
// text, a zero ending a text), side by side in one run.
//
// Workload (fixed seed): 20,000 records of two 32-bit integers, a 64-bit integer, a short text
// of 4 to 20 bytes and a text of 0 to 200 bytes, each record in a buffer of its own. Both sides
// decode every record into one record structure that lives across the records, ten times,
// taking turns; the best time of each is kept.
//
// Counter: decode_ratio = plain time / record-buffer time (above 1: the record buffer is faster).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "DecodeTurns.h"
#include "vcm/CRecordBuffer.h"
#include "vcm/Endian.h"
#include "vcm/Utf8.h"

namespace {

using namespace KORVAN;

constexpr std::uint32_t kRecordCount = 20000;
constexpr int kRounds = 10;

struct TValues {
  std::uint32_t Id = 0;
  std::uint32_t Group = 0;
  std::uint64_t Stamp = 0;
  std::string Name;
  std::string Text;
};

std::vector<VCM::CRecordBuffer> MakeRecords() {
  std::mt19937 random(20260603);
  std::vector<VCM::CRecordBuffer> records(kRecordCount);
  for (std::uint32_t n = 0; n < kRecordCount; ++n) {
    VCM::CRecordBuffer& record = records[n];
    record.WriteUInt32(n);
    record.WriteUInt32(static_cast<std::uint32_t>(random() % 100));
    record.WriteUInt64((std::uint64_t{random()} << 32) | random());
    record.WriteString1(std::string(4 + random() % 17, static_cast<char>('a' + n % 26)));
    record.WriteString2(std::string(random() % 201, static_cast<char>('A' + n % 26)));
  }
  return records;
}

// Reads through the record buffer, into the caller's texts where the buffer offers it.
template <typename Buffer>
void DecodeRecord(Buffer& record, TValues& values) {
  record.SetReadPosition(0);
  values.Id = record.ReadUInt32();
  values.Group = record.ReadUInt32();
  values.Stamp = record.ReadUInt64();
  if constexpr (requires { record.ReadString1(values.Name); }) {
    record.ReadString1(values.Name);
    record.ReadString2(values.Text);
  } else {
    values.Name = record.ReadString1();
    values.Text = record.ReadString2();
  }
}

// The plain decoder.
class CPlainReader {
 public:
  CPlainReader(const std::uint8_t* data, std::size_t length) : m_at(data), m_end(data + length) {}
  std::uint32_t Read32() {
    Need(4);
    const std::uint32_t value = VCM::Load32BE(m_at);
    m_at += 4;
    return value;
  }
  std::uint64_t Read64() {
    Need(8);
    const std::uint64_t value = VCM::Load64BE(m_at);
    m_at += 8;
    return value;
  }
  void ReadText(std::size_t prefix, std::string& into) {
    Need(prefix);
    const std::size_t n = prefix == 1 ? m_at[0] : VCM::Load16BE(m_at);
    m_at += prefix;
    Need(n);
    const std::string_view bytes(reinterpret_cast<const char*>(m_at), n);
    if (!VCM::IsValidUtf8(bytes)) throw std::runtime_error("not UTF-8");
    into.assign(bytes.substr(0, bytes.find('\0')));
    m_at += n;
  }

 private:
  void Need(std::size_t n) const {
    if (static_cast<std::size_t>(m_end - m_at) < n) throw std::runtime_error("short record");
  }
  const std::uint8_t* m_at;
  const std::uint8_t* m_end;
};

void BM_RecordDecodeAgainstPlainDecoder(benchmark::State& state) {
  std::vector<VCM::CRecordBuffer> records = MakeRecords();
  TValues values;
  Bench::RunDecodeTurns(
      state, kRounds, [] {},
      [&] {
        std::uint64_t sum = 0;
        for (VCM::CRecordBuffer& record : records) {
          DecodeRecord(record, values);
          sum += values.Id + values.Stamp + values.Name.size() + values.Text.size();
        }
        return sum;
      },
      [&] {
        std::uint64_t sum = 0;
        for (const VCM::CRecordBuffer& record : records) {
          CPlainReader reader(record.GetData(), record.GetLength());
          values.Id = reader.Read32();
          values.Group = reader.Read32();
          values.Stamp = reader.Read64();
          reader.ReadText(1, values.Name);
          reader.ReadText(2, values.Text);
          sum += values.Id + values.Stamp + values.Name.size() + values.Text.size();
        }
        return sum;
      });
}

BENCHMARK(BM_RecordDecodeAgainstPlainDecoder)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
