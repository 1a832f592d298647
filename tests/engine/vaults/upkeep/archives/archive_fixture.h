// A program folder with its key chain, INI and selections, a logs folder,
// catalogue files and a local vault folder, and the engine's housekeeping
// services installed (the account-key encryption among them).
#pragma once
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <set>
#include <string>

#include "engine/control/run/vault_housekeeping.h"
#include "engine/foundation/config/settings.h"
#include "engine/foundation/config/settings_life.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/vaults/upkeep/housekeeping_sink.h"
#include "platform/fs/files.h"
#include "support/test_support.h"

namespace vorn::test {

class ArchiveFolder : public ::testing::Test {
 public:
  void SetUp() override {
    home = std::make_unique<TempDir>();
    s = std::make_unique<Settings>();
    installHousekeepingSink(*s);
    s->config.baseName = "vorn";
    s->config.path = home->path();
    s->config.cache = file("cache");
    s->config.logs = file("logs");
    s->config.vault = file("vault");
    s->config.dolocal = 1;
    for (const std::string& folder : {s->config.cache, s->config.logs})
      ASSERT_TRUE(platform::makeDirectory(folder).ok());
    ASSERT_EQ(
        0, setKeyChainEntry(s->config, s->secrets, 0, kKcIdentity, "", "pc-one", "acct", "example.com", "", "", 0, 0));
    ASSERT_EQ(0, readKeyChain(s->config, s->secrets, keyChainPath(s->config)));
    buildRemotePaths(s->config);
    buildVaultRemotePath(s->config);
    writeFile(file("vorn.ini"), "[Info]\norganization=acme\n");
    writeFile(file("vorn.sel"), "[Everyday]\n+ /home /s\n");
    writeFile(file("fs.db"), "catalogue bytes");
    writeFile(file("status.db"), "status bytes");
    writeFile(file("vault0000.db"), "vault catalogue bytes");
    s->config.log = file("logs/20261201-101010.html");
    writeFile(s->config.log, "session log");
  }

  // Every file below the vault's folder of this computer's kind, as
  // "<kind>/<path below the kind's folder>".
  std::set<std::string> vaultFiles() const {
    std::string out;
    runShell("cd '" + s->config.vault + "' && find . -type f | sort", &out);
    std::set<std::string> files;
    const std::string prefix = "./vorn/acct/";
    const std::string host = "/example.com/pc-one/";
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      std::string line = out.substr(start, end - start);
      start = end + 1;
      const size_t at = line.find(host);
      if (line.rfind(prefix, 0) != 0 || at == std::string::npos) {
        files.insert(line);
        continue;
      }
      files.insert(line.substr(prefix.size(), at - prefix.size()) + "/" + line.substr(at + host.size()));
    }
    return files;
  }

  // Where the vault keeps an object of this computer's folder of kind.
  std::string inVault(const std::string& kind, const std::string& name) const {
    return s->config.vault + "/vorn/acct/" + kind + "/example.com/pc-one/" + name;
  }

  // Today's day folder, as the archives name it.
  static std::string today() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char day[4];
    std::snprintf(day, sizeof day, "%02d", local.tm_mday);
    return day;
  }

  // A fresh program folder for each SetUp.
  std::string file(const std::string& name) const { return home->file(name); }

  std::unique_ptr<TempDir> home;
  std::unique_ptr<Settings> s;
};

}  // namespace vorn::test
