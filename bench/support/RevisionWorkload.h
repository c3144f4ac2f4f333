#pragma once
// The revision workload the revision-data benchmarks share, and its run through any back end's
// binary table.
//
// Workload (fixed seed): 1000 revisions of 1 KB to 1 MB, sizes log-uniform, half of them text
// that compresses well and half random bytes. A run writes the revisions in transactions of
// `perTransaction` revisions, in 4096-byte blocks as the database streams hand them over, then
// reads each back in 4096-byte reads outside any transaction.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "vdb/CBinReadPeer.h"
#include "vdb/CBinWritePeer.h"
#include "vdb/CDatabase.h"
#include "vdb/CTablePeer.h"
#include "vdb/CTransaction.h"
#include "vdb_sqlite/BenchSupport.h"

namespace KORVAN::Bench {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kRevisionCount = 1000;
inline constexpr std::size_t kMinRevisionSize = 1024;
inline constexpr double kSizeDoublings = 10;  // up to 1 MB
inline constexpr std::uint32_t kBlock = 4096;

inline std::vector<Bytes> MakeRevisions() {
  static const char* const kWords[] = {"if",     "return", "const", "value",  "table",
                                       "stream", "while",  "int",   "buffer", "for",
                                       "(",      ")",      "{",     "}",      ";\n"};
  std::mt19937 random(20260601);
  std::uniform_real_distribution<double> exponent(0, kSizeDoublings);
  std::vector<Bytes> revisions(kRevisionCount);
  for (std::uint32_t i = 0; i < kRevisionCount; ++i) {
    const auto size = static_cast<std::size_t>(kMinRevisionSize * std::exp2(exponent(random)));
    Bytes& bytes = revisions[i];
    bytes.reserve(size + 16);
    if (i % 2 == 0) {
      while (bytes.size() < size) {
        const char* word = kWords[random() % std::size(kWords)];
        bytes.insert(bytes.end(), word, word + std::strlen(word));
        bytes.push_back(' ');
      }
      bytes.resize(size);
    } else {
      bytes.resize(size);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    }
  }
  return revisions;
}

inline double Megabytes(const std::vector<Bytes>& revisions) {
  double megabytes = 0;
  for (const Bytes& bytes : revisions) megabytes += static_cast<double>(bytes.size()) / 1e6;
  return megabytes;
}

struct TTimes {
  double writeSeconds = 0;
  double readSeconds = 0;
};

inline void KeepBest(TTimes& best, const TTimes& times) {
  if (best.writeSeconds == 0 || times.writeSeconds < best.writeSeconds)
    best.writeSeconds = times.writeSeconds;
  if (best.readSeconds == 0 || times.readSeconds < best.readSeconds)
    best.readSeconds = times.readSeconds;
}

// Writes and reads the revisions under file 1, stream 1, revision = their index.
inline TTimes RunBinaryTable(VDB::CDatabase& database, VDB::CTablePeer& peer,
                             const std::vector<Bytes>& revisions, std::uint32_t perTransaction) {
  constexpr std::uint32_t kFileId = 1;
  constexpr std::uint32_t kStreamId = 1;
  TTimes times;
  {
    const CTimer timer;
    for (std::uint32_t first = 0; first < revisions.size(); first += perTransaction) {
      VDB::CTransaction transaction(database, VDB::CTransaction::kDefaultTimeoutMs);
      const auto end = std::min<std::size_t>(first + perTransaction, revisions.size());
      for (std::uint32_t revision = first; revision < end; ++revision) {
        const Bytes& bytes = revisions[revision];
        const std::unique_ptr<VDB::CBinWritePeer> writer(
            peer.CreateBinWritePeer(&transaction, kFileId, kStreamId, revision));
        for (std::size_t at = 0; at < bytes.size(); at += kBlock)
          writer->Write(bytes.data() + at, static_cast<std::uint32_t>(
                                               std::min<std::size_t>(kBlock, bytes.size() - at)));
        writer->Finish();
      }
      transaction.Commit();
    }
    times.writeSeconds = timer.Seconds();
  }
  {
    const CTimer timer;
    std::vector<std::uint8_t> buffer(kBlock);
    for (std::uint32_t revision = 0; revision < revisions.size(); ++revision) {
      const std::unique_ptr<VDB::CBinReadPeer> reader(
          peer.CreateBinReadPeer(nullptr, kFileId, kStreamId, revision));
      Check(reader != nullptr, "a stored revision is missing");
      std::size_t total = 0;
      while (const std::uint32_t n = reader->Read(buffer.data(), kBlock)) total += n;
      Check(total == revisions[revision].size(), "a revision read back with another length");
    }
    times.readSeconds = timer.Seconds();
  }
  return times;
}

}  // namespace KORVAN::Bench
