// Large lookup arrays: zero-filled at any size, 2 MiB aligned from 2 MiB on.
#include "platform/host/large_memory.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace platform {
namespace {

TEST(LargeMemory, ZeroFilledAndAlignedWhenLarge) {
  for (size_t bytes : {size_t{0}, size_t{24}, size_t{3} << 20}) {
    auto* p = static_cast<uint8_t*>(allocateLarge(bytes));
    ASSERT_NE(nullptr, p) << bytes;
    for (size_t i = 0; i < bytes; i += 4093) ASSERT_EQ(0, p[i]) << bytes;
    if (bytes >= (size_t{2} << 20)) {
      EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % (size_t{2} << 20));
    }
    freeLarge(p, bytes);
  }
}

}  // namespace
}  // namespace platform
