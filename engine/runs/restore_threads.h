// The restore threads: the blocks of one version are fetched from one vault
// into the cache, each decrypted and inflated on its own right after its
// download and checked against the digest its Blocks row names. With INI
// threads set up to restoreThreadCount() threads take the blocks in block
// order; with threads 0 the calling thread fetches them one by one and stops
// at the first failure. Every thread is joined before the call returns.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "engine/foundation/keys/digests.h"
#include "engine/runs/version_fetch.h"

namespace vorn {

constexpr int kMinRestoreThreads = 2;
constexpr int kMaxRestoreThreads = 32;

// One block of a version: where it comes from and the plain file it becomes.
struct BlockFetch {
  int64_t blockID = 0;
  Digest digest{};          // SHA-256 of the block's plain bytes
  std::string source;       // object path for vault_download
  std::string cachePath;    // plain bytes once fetched: <cache>/<hex>_<n>
  int result = 0;           // 0 fetched; else the failure
  uint64_t fetchedBytes = 0;  // stored (encrypted) size of the object
};

// Sizes the pool once per process: 2 + the winsvc slot's upload speed / 16
// with a winsvc vault in use, else 3 x processors + 4; within 2 .. 32.
int initRestoreThreads(Settings& settings);
int restoreThreadCount();

// Fetches every block into the cache. 0 when each one is there, plain and
// checked; otherwise the first failure in block order (logged with the
// display name). counters.transferred grows by the bytes fetched.
int downloadInodeBlocks(Settings& settings, int slot, std::string_view displayName, uint64_t itemBytes,
                        std::vector<BlockFetch>& blocks, RestoreCounters& counters);

}  // namespace vorn
