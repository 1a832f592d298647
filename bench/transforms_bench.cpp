// Throughput of the block transforms against raw zlib at the same level, on
// 1 MiB blocks of mixed data (log-like text, structured records and a share
// of already-compressed bytes). One thread: the figures are per core.
//
//   build: bash scripts/build.sh build-bench -DVORN_BENCH=ON
//   run:   build-bench/bench/vorn_bench
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/keys/secret_records.h"
#include "engine/runs/format/local_transforms.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kBlock = 1024 * 1024;

// Three quarters of the block, 786,432 bytes, is log-like text and the last 262,144 bytes are
// random, which deflate cannot shrink; so the ratio reported below stays above 0.25. The fixed
// seed gives every run the same block.
Bytes typicalBlock() {
  std::mt19937 rng(42);
  // The picks below use rng() % 18, the length of this list; a shorter list would be read past its
  // end.
  static const char* words[] = {"backup", "vault", "session", "restore", "catalogue", "report", "invoice", "photo",
                                "Info", "Warning", "stored", "skipped", "changed", "bytes", "in", "ms", "user", "docs"};
  std::string s;
  while (s.size() < kBlock * 3 / 4) {
    s += "2026/06/" + std::to_string(10 + rng() % 20) + "-" + std::to_string(rng() % 24) + ":" +
         std::to_string(rng() % 60) + " ";
    for (int w = 0; w < 6; ++w) s += std::string(words[rng() % 18]) + " ";
    s += "/home/user/" + std::string(words[rng() % 18]) + "/" + std::to_string(rng() % 100000) + ".dat " +
         std::to_string(rng()) + "\n";
  }
  s.resize(kBlock * 3 / 4);
  Bytes b(s.begin(), s.end());
  while (b.size() < kBlock) b.push_back(static_cast<uint8_t>(rng()));  // a compressed image, say
  return b;
}

// encipherSecret is given the configuration, so the names in it are set first. A benchmark keeps
// one record for all its passes, so what it encrypts is decrypted with the same key.
std::unique_ptr<vorn::Settings> benchSettings() {
  auto s = std::make_unique<vorn::Settings>();
  s->config.baseName = "vorn";
  s->config.account = "bench";
  (void)vorn::encipherSecret(s->config, s->secrets.EKey, "a reasonably long key", true, "bench");
  return s;
}

const Bytes& block() {
  static const Bytes b = typicalBlock();
  return b;
}

Bytes zlibDeflate(const Bytes& in, int level) {
  z_stream z{};
  // 15 window bits give the zlib wrapper and a 32 KiB window; BM_ZlibInflate passes the same value
  // to read it back.
  deflateInit2(&z, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream; room for its worst case lets one deflate call with
  // Z_FINISH take the whole input.
  Bytes out(deflateBound(&z, in.size()));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void BM_ZlibDeflate(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(zlibDeflate(block(), level));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

// The digests are asked for by pointer, null when the second argument is 0, so the difference
// between {5, 0} and {5, 1} is the cost of both digests.
void BM_CompressEncrypt(benchmark::State& state) {
  auto s = benchSettings();
  const int level = static_cast<int>(state.range(0));
  const bool digests = state.range(1) != 0;
  vorn::FileDigest plain, cipher;
  Bytes out;
  for (auto _ : state) {
    (void)vorn::LocalEncryptBuffer(s->config, s->secrets, block(), out, digests ? &plain : nullptr,
                                   digests ? &cipher : nullptr, vorn::kKeyAccount, level, "bench");
    benchmark::DoNotOptimize(out.data());
  }
  // Encrypted size over plain size: 0.5 would mean that the 1 MiB block became 512 KiB.
  state.counters["ratio"] = static_cast<double>(out.size()) / kBlock;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void BM_ZlibInflate(benchmark::State& state) {
  const Bytes z = zlibDeflate(block(), static_cast<int>(state.range(0)));
  // The plain size is known, so one inflate call with Z_FINISH has room for the whole block.
  Bytes out(kBlock);
  for (auto _ : state) {
    z_stream s{};
    inflateInit2(&s, 15);
    s.next_in = const_cast<Bytef*>(z.data());
    s.avail_in = static_cast<uInt>(z.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    inflate(&s, Z_FINISH);
    inflateEnd(&s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

// The block is encrypted once before the loop, with the settings and key kind that the loop
// decrypts with. The digests change places: the cipher's is passed before the plain one, the
// reverse of encryption.
void BM_DecryptInflate(benchmark::State& state) {
  auto s = benchSettings();
  Bytes enc, out;
  (void)vorn::LocalEncryptBuffer(s->config, s->secrets, block(), enc, nullptr, nullptr, vorn::kKeyAccount,
                                 static_cast<int>(state.range(0)), "bench");
  const bool digests = state.range(1) != 0;
  vorn::FileDigest cipher, plain;
  for (auto _ : state) {
    (void)vorn::LocalDecryptBuffer(s->config, s->secrets, s->run, enc, out, digests ? &cipher : nullptr,
                                   digests ? &plain : nullptr, vorn::kKeyAccount, "bench");
    benchmark::DoNotOptimize(out.data());
  }
  // Plain bytes are counted, not the encrypted input, so the rates of both directions can be
  // compared.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

}  // namespace

// Level 5 is the default INI compression; level 0 shows the format's own
// cost. The second argument asks for both SHA-256 digests (1) or none (0).
BENCHMARK(BM_ZlibDeflate)->Arg(5)->Arg(1);
BENCHMARK(BM_CompressEncrypt)->Args({5, 0})->Args({5, 1})->Args({1, 1})->Args({0, 1});
BENCHMARK(BM_ZlibInflate)->Arg(5);
BENCHMARK(BM_DecryptInflate)->Args({5, 0})->Args({5, 1})->Args({0, 1});

BENCHMARK_MAIN();
