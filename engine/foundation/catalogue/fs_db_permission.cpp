/*
 * Packs an entry's mode, owner and group into one integer and unpacks it again. Both directions
 * share the shifts and masks below, so changing one would make values already stored read back
 * wrongly.
 */
#include "engine/foundation/catalogue/fs_db_permission.h"

namespace vorn {

namespace {

constexpr int64_t kModeBits = 07777;
constexpr int kUidShift = 12;
constexpr int kGidShift = 36;
constexpr int64_t kIdMask = (int64_t{1} << 24) - 1;
constexpr int64_t kOwnerRecorded = int64_t{1} << 60;
constexpr int64_t kModeRecorded = int64_t{1} << 61;
// Every bit a scan may set.
constexpr int64_t kKnownBits = kModeRecorded | kOwnerRecorded | (kIdMask << kGidShift) | (kIdMask << kUidShift) | kModeBits;

bool fits(uint32_t id) { return static_cast<int64_t>(id) <= kIdMask; }

}  // namespace

int64_t permissionValue(const platform::FileInfo& info) {
  int64_t value = kModeRecorded | (static_cast<int64_t>(info.mode) & kModeBits);
  // One id of 2^24 or more drops both, since its high bits would spill into the neighbouring
  // field; the mode is still recorded.
  if (fits(info.uid) && fits(info.gid))
    value |= kOwnerRecorded | (static_cast<int64_t>(info.uid) << kUidShift) |
             (static_cast<int64_t>(info.gid) << kGidShift);
  return value;
}

RecordedPermission readPermission(int64_t value) {
  RecordedPermission p;
  if (value > 0 && value <= kModeBits) {
    p.hasMode = true;
    p.mode = static_cast<uint32_t>(value);
    return p;
  }
  // Zero stops here for want of the mode bit, and a negative value at the latest because bit 63 is
  // outside kKnownBits.
  if ((value & kModeRecorded) == 0 || (value & ~kKnownBits) != 0) return p;
  p.hasMode = true;
  p.mode = static_cast<uint32_t>(value & kModeBits);
  if ((value & kOwnerRecorded) != 0) {
    p.hasOwner = true;
    p.uid = static_cast<uint32_t>((value >> kUidShift) & kIdMask);
    p.gid = static_cast<uint32_t>((value >> kGidShift) & kIdMask);
  }
  return p;
}

}  // namespace vorn
