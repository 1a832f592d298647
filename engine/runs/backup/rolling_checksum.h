// The weak checksum of the block de-duplication. For a byte range x[0..L):
//   s1 = sum of the bytes (unsigned)
//   s2 = sum of the running s1 after each byte, modulo 2^32
//   rh = s1 | (s2 << 32)
// It moves along a file one byte at a time in constant work: the stored
// checksums of the vault databases are these values, so the rule never
// changes. The range is at most 16 MiB, so s1 always fits its 32 bits.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/foundation/config/settings.h"

namespace vorn {

// The longest range whose checksum keeps s1 within 32 bits.
constexpr uint64_t kMaxChecksumRange = uint64_t{1} << 24;

// The checksum of length bytes; 0 for no bytes. Nothing is added when the
// cancel flag is set at the start, and the sum stops (returning what it has)
// once the fatal flag is raised.
int64_t rollingChecksum(const RunState& run, const uint8_t* bytes, int64_t length);

// The same without the flags, for ranges the caller already polls around.
int64_t windowChecksum(const uint8_t* bytes, size_t length);

// The checksum of a window of the given length moved by one byte: out leaves
// at the front, in enters at the back. 0 for a length below 1.
inline int64_t rollChecksum(int64_t rh, uint8_t out, uint8_t in, int64_t length) {
  if (length < 1) return 0;
  uint32_t s1 = static_cast<uint32_t>(rh);
  uint32_t s2 = static_cast<uint32_t>(static_cast<uint64_t>(rh) >> 32);
  s1 = s1 - out + in;
  s2 = s2 - static_cast<uint32_t>(length) * out + s1;
  return static_cast<int64_t>(uint64_t{s1} | (uint64_t{s2} << 32));
}

}  // namespace vorn
