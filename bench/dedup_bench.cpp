// Cutting new data into blocks, before any compression: the rolling search
// of a load (a checksum rolled and looked up at every byte), and the whole
// cut of a block length of new data (the bytes added to the whole-file
// digest, every window position searched, the head block's own digest), with
// block tables of 0 to 4 million stored blocks (4 TiB of 1 MiB blocks). The
// table's memory per stored block is reported beside each figure. One
// thread: the figures are per core.
//
//   build: bash scripts/build.sh build-bench -DVORN_BENCH=ON
//   run:   build-bench/bench/vorn_dedup_bench
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "engine/runs/backup/rolling_checksum.h"
#include "engine/runs/backup/window_search.h"

namespace {

constexpr size_t kBlock = 1024 * 1024;

const std::vector<uint8_t>& newData() {
  static const std::vector<uint8_t> data = [] {
    std::mt19937_64 rng(42);
    std::vector<uint8_t> d(2 * kBlock);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    return d;
  }();
  return data;
}

// A table of n stored blocks with the checksums 1 MiB windows of like data
// have (s1 within 300,000 of the searched data's mean byte sum, 127.5 x 2^20;
// s2 anything), built once per size: the search's windows fall among them.
vorn::RHashTable& tableOf(int64_t n) {
  static std::map<int64_t, std::unique_ptr<vorn::RHashTable>> tables;
  auto& t = tables[n];
  if (!t) {
    t = vorn::rhashtab_create();
    vorn::rhashtab_reserve(*t, static_cast<uint64_t>(n));
    std::mt19937_64 rng(7);
    for (int64_t i = 0; i < n; ++i) {
      const uint64_t rh = (rng() & 0xFFFFFFFF00000000ULL) | (133393440 + rng() % 600000);
      vorn::rhashtab_insert(*t, static_cast<int64_t>(rh), static_cast<int64_t>(rng()));
    }
  }
  return *t;
}

void tableCounters(benchmark::State& state, vorn::RHashTable& table, uint64_t probesBefore) {
  const vorn::RHashStats st = vorn::rhashtab_stats(table);
  state.counters["bytes_per_block"] = st.bytesPerBlock;
  state.counters["probes_per_MiB"] = benchmark::Counter(static_cast<double>(st.probes - probesBefore) /
                                                            static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kDefaults);
}

void BM_RollingSearch(benchmark::State& state) {
  vorn::Settings settings;
  vorn::RHashTable& table = tableOf(state.range(0));
  const vorn::RHashView view = vorn::rhashtab_view(table);
  const auto& data = newData();
  const int64_t head = vorn::windowChecksum(data.data(), kBlock);
  const uint64_t probes = vorn::rhashtab_stats(table).probes;
  vorn::WindowMatch match;
  for (auto _ : state) {
    vorn::searchWindows(settings, table, view, data.data(), kBlock, kBlock, head, match);
    benchmark::DoNotOptimize(match);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
  tableCounters(state, table, probes);
}

// One block length of new data as the cut meets it: read into the whole-file
// digest, searched at every position without a match, cut as a new head
// block and digested for its id.
void BM_CutNewData(benchmark::State& state) {
  vorn::Settings settings;
  vorn::RHashTable& table = tableOf(state.range(0));
  const auto& data = newData();
  const uint64_t probes = vorn::rhashtab_stats(table).probes;
  vorn::Sha256Stream file;
  vorn::Digest digest;
  vorn::WindowMatch match;
  // The head of each load is rolled on from the load before.
  const int64_t head = vorn::windowChecksum(data.data(), kBlock);
  for (auto _ : state) {
    file.update(data.data() + kBlock, kBlock);
    const vorn::RHashView view = vorn::rhashtab_view(table);
    int64_t id;
    vorn::rhashtab_match(table, view, head, data.data(), kBlock, id);
    vorn::searchWindows(settings, table, view, data.data(), kBlock, kBlock, head, match);
    vorn::sha256DigestLong(data.data(), kBlock, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
  tableCounters(state, table, probes);
}

// The floor of the cut: every new byte goes through SHA-256 twice (the
// whole-file digest and its block's digest), whatever the search costs.
void BM_Sha256(benchmark::State& state) {
  const auto& data = newData();
  vorn::Digest digest;
  for (auto _ : state) {
    vorn::sha256DigestLong(data.data(), kBlock, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

}  // namespace

BENCHMARK(BM_Sha256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RollingSearch)->Arg(0)->Arg(100000)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CutNewData)->Arg(0)->Arg(100000)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
