// A settings record with a local vault and a cache folder in a fresh
// temporary folder, shared by the vault tests.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "engine/foundation/config/settings.h"
#include "engine/vaults/core/vault_listing.h"
#include "platform/fs/files.h"
#include "support/test_support.h"

namespace vorn::test {

class VaultTest : public ::testing::Test {
 protected:
  VaultTest() {
    vault = dir.file("vault");
    cache = dir.file("cache");
    (void)platform::makeDirectory(vault);  // one already there serves as well
    (void)platform::makeDirectory(cache);  // one already there serves as well
    settings.config.vault = vault;
    settings.config.cache = cache;
    settings.config.dolocal = 1;
    settings.config.rname[0] = "Local";
    for (int slot = 1; slot < kVaultSlots; ++slot) settings.config.rname[slot] = "Remote" + std::to_string(slot);
  }

  // The entries of a folder of the test (the file system's own view).
  size_t entriesIn(const std::string& folder) {
    std::vector<platform::DirEntry> entries;
    EXPECT_TRUE(platform::listDirectory(folder, entries).ok()) << folder;
    return entries.size();
  }

  TempDir dir;
  std::string vault, cache;
  Settings settings;
};

// Runs body in a forked child and returns its exit status (-signal when a
// signal ended it). Used where a test needs another user or resource limits.
inline int runInChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace vorn::test
