// How many transfer threads a backup plans: three per processor and four
// more, unless a slot in use takes only so many transfers at once (winsvc),
// whose measured upload rate then sets the count. An S3 slot, a slot not in
// use and a slot that takes no backups leave the count alone.
#include "engine/runs/backup/small_file_pool.h"

#include <gtest/gtest.h>

#include "engine/vaults/slots/vault_slots.h"

namespace vorn {
namespace {

TEST(TransferThreads, BackupCountFollowsTheSlotsInUse) {
  struct Case {
    const char* what;
    uint16_t method;
    bool inUse;
    uint32_t flags;
    double mbpsUp;
    int expected;
  };
  const Case cases[] = {
      {"no remote slot", VDB_FTP, false, 1, 0, 3 * 4 + 4},
      {"S3 slot", VDB_S3, true, 1, 512, 3 * 4 + 4},
      {"winsvc slot at 512 Mbit/s", VDB_WINSVC, true, 1, 512, (2 + 32) / 2},
      {"winsvc slot, rate unknown", VDB_WINSVC, true, 1, 0, 2},
      {"winsvc slot not in use", VDB_WINSVC, false, 1, 512, 3 * 4 + 4},
      {"winsvc slot without backups", VDB_WINSVC, true, 0, 512, 3 * 4 + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s;
    s.config.rmethod[3] = c.method;
    s.config.rflags[3] = c.flags;
    s.config.rindices = static_cast<uint16_t>(c.inUse ? 1u << 2 : 0u);
    s.run.mbpsUp[3] = c.mbpsUp;
    EXPECT_EQ(backupThreadCount(s, 4), c.expected);
  }
}

}  // namespace
}  // namespace vorn
