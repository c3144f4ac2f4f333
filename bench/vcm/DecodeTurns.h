#pragma once
// What the decode benchmarks share: our decoder and the plain one run in turns, the best time of
// each kept, and their ratio reported.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace KORVAN::Bench {

// `rounds` times: `prepare` (untimed), then `ours`, then `plain`; each side answers a sum of the
// values it decoded. The iteration time is our best; the counter decode_ratio is the plain best
// over ours (above 1: ours is faster). Sums that differ end the benchmark with an error.
template <typename Prepare, typename Ours, typename Plain>
void RunDecodeTurns(benchmark::State& state, int rounds, Prepare prepare, Ours ours, Plain plain) {
  const auto seconds = [](auto&& decode, std::uint64_t& sum) {
    const auto start = std::chrono::steady_clock::now();
    sum += decode();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double oursBest = 0;
  double plainBest = 0;
  for (auto _ : state) {
    std::uint64_t oursSum = 0;
    std::uint64_t plainSum = 0;
    for (int round = 0; round < rounds; ++round) {
      prepare();
      const double viaOurs = seconds(ours, oursSum);
      const double viaPlain = seconds(plain, plainSum);
      if (oursBest == 0 || viaOurs < oursBest) oursBest = viaOurs;
      if (plainBest == 0 || viaPlain < plainBest) plainBest = viaPlain;
    }
    if (oursSum != plainSum) {
      state.SkipWithError("the decoders read different values");
      return;
    }
    state.SetIterationTime(oursBest);
  }
  state.counters["decode_ratio"] = plainBest / oursBest;
}

}  // namespace KORVAN::Bench
