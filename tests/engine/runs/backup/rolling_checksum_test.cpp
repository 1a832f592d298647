// The weak checksum: rolled values equal whole ones, an independent Python
// computation agrees with the stored rule, and the flags stop the sum.
#include "engine/runs/backup/rolling_checksum.h"

#include <gtest/gtest.h>

#include <random>

#include "support/test_support.h"

namespace vorn {
namespace {

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

TEST(RollingChecksum, RolledEqualsWhole) {
  const auto data = randomBytes(70000, 1);
  for (size_t length : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}}) {
    int64_t rh = windowChecksum(data.data(), length);
    for (size_t i = 1; i + length <= data.size(); ++i) {
      rh = rollChecksum(rh, data[i - 1], data[i + length - 1], static_cast<int64_t>(length));
      if (i < 100 || i % 997 == 0) {
        ASSERT_EQ(windowChecksum(data.data() + i, length), rh) << length << " at " << i;
      }
    }
  }
  EXPECT_EQ(0, rollChecksum(12345, 1, 2, 0));
}

// The rule taken one byte at a time, as the header states it.
int64_t byteAtATime(const uint8_t* p, size_t n) {
  uint64_t s1 = 0;
  uint32_t s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    s1 += p[i];
    s2 += static_cast<uint32_t>(s1);
  }
  return static_cast<int64_t>(s1 | (uint64_t{s2} << 32));
}

// The sums taken many bytes a step agree with the rule at every length
// around the step's size, from any alignment, on bytes that make the
// largest sums (s2 wraps many times over the longest range) and on others.
TEST(RollingChecksum, WholeSumsEqualTheByteRule) {
  const auto random = randomBytes(kMaxChecksumRange + 64, 4);
  const std::vector<uint8_t> ones(kMaxChecksumRange + 64, 0xFF);
  std::vector<uint8_t> text(0x100000 + 64);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("the weak sum of a window\n"[i % 25]);
  const struct {
    const std::vector<uint8_t>* bytes;
    const char* name;
  } fills[] = {{&random, "random"}, {&ones, "0xFF"}, {&text, "text"}};
  const size_t lengths[] = {1, 15, 16, 17, 31, 33, 4095, 65536 + 3, 0x100000, 0x100001};
  for (const auto& fill : fills)
    for (size_t length : lengths)
      for (size_t offset : {size_t{0}, size_t{1}, size_t{7}}) {
        const uint8_t* p = fill.bytes->data() + offset;
        ASSERT_EQ(byteAtATime(p, length), windowChecksum(p, length)) << fill.name << " " << length << " +" << offset;
      }
  for (const auto* bytes : {&random, &ones}) {
    Settings s;
    const uint8_t* p = bytes->data() + 3;
    EXPECT_EQ(byteAtATime(p, kMaxChecksumRange), windowChecksum(p, kMaxChecksumRange));
    EXPECT_EQ(byteAtATime(p, kMaxChecksumRange), rollingChecksum(s.run, p, static_cast<int64_t>(kMaxChecksumRange)));
  }
}

TEST(RollingChecksum, AgreesWithAnIndependentComputation) {
  test::TempDir dir;
  const auto data = randomBytes(100000, 2);
  test::writeFile(dir.file("d"), std::string(data.begin(), data.end()));
  std::string out;
  ASSERT_EQ(0, test::runShell("python3 -c 'import sys\n"
                              "d=open(sys.argv[1],\"rb\").read()\n"
                              "s1=s2=0\n"
                              "for b in d:\n"
                              "  s1+=b; s2=(s2+s1)%(1<<32)\n"
                              "print(s1|(s2<<32))' " +
                                  dir.file("d"),
                              &out));
  EXPECT_EQ(std::stoull(out), static_cast<uint64_t>(windowChecksum(data.data(), data.size())));
}

TEST(RollingChecksum, FlagsAndEmptyRanges) {
  Settings s;
  const auto data = randomBytes(200000, 3);
  const int64_t whole = windowChecksum(data.data(), data.size());
  EXPECT_EQ(whole, rollingChecksum(s.run, data.data(), static_cast<int64_t>(data.size())));
  EXPECT_EQ(0, rollingChecksum(s.run, data.data(), 0));
  EXPECT_EQ(0, rollingChecksum(s.run, nullptr, 5));
  s.run.cancelFlag = 1;
  EXPECT_EQ(0, rollingChecksum(s.run, data.data(), static_cast<int64_t>(data.size())));
  s.run.cancelFlag = 0;
  s.run.fatalFlag = 1;
  EXPECT_EQ(0, rollingChecksum(s.run, data.data(), static_cast<int64_t>(data.size())));
}

}  // namespace
}  // namespace vorn
