#include "engine/runs/restore/restore_ownership.h"

#include "engine/foundation/catalogue/fs_db_permission.h"

namespace vorn {

namespace {
constexpr uint32_t kSetIdBits = 06000;
}  // namespace

platform::FileOwnership ownershipToRestore(int64_t permission, bool asRoot) {
  platform::FileOwnership o = readPermission(permission);
  if (!asRoot) o.hasOwner = false;
  if (!o.hasOwner) o.mode &= ~kSetIdBits;
  return o;
}

uint32_t setPendingFileOwnership(platform::PendingFile& file, const platform::FileOwnership& ownership) {
  const uint32_t owner = ownership.hasOwner ? file.setOwner(ownership.uid, ownership.gid) : 0;
  // A file left with the restoring user as owner never carries setuid or
  // setgid bits meant for another.
  const uint32_t bits = owner == 0 ? ownership.mode : ownership.mode & ~kSetIdBits;
  const uint32_t mode = ownership.hasMode ? file.setMode(bits) : 0;
  return owner != 0 ? owner : mode;
}

}  // namespace vorn
