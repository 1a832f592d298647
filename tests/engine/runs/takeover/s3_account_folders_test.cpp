// The account's folders read from an S3 vault on moto_server: the listing
// names every object below a folder, so the domain and computer names are
// the first part of each name. Names that are not plain names, put there
// by another client, are never folders on this machine.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/runs/takeover/computer_names.h"
#include "engine/runs/format/key_file_wrappers.h"
#include "engine/runs/takeover/restore_history.h"
#include "engine/vaults/backends/s3/s3vault_fixture.h"

namespace vorn::test {
namespace {

class S3AccountFolders : public S3VaultTest {
 protected:
  void SetUp() override {
    S3VaultTest::SetUp();
    settings.config.account = "acct";
    settings.config.domain = "d1";
    settings.config.computer = "c1";
    settings.config.dolocal = 0;
    motoSlot();
    ASSERT_EQ(0, vault_initialise(settings, 1));
    settings.run.mbpsDown[1] = 1.0;
    root = settings.config.baseName + "/acct";
  }

  // An object of the bucket, stored through the vault (checked names only).
  void put(const std::string& name, const std::string& bytes) {
    writeFile(dir.file("object"), bytes);
    ASSERT_EQ(0, vault_upload(settings, 0, 1, dir.file("object"), root + "/" + name, name));
  }
  // A catalogue and a key chain, sealed with the account key.
  void putComputer(const std::string& pair, bool withKeyChain = true) {
    writeFile(dir.file("plain"), "catalogue of " + pair);
    ASSERT_EQ(0, encryptFileWithAccountKey(settings, dir.file("plain"), dir.file("sealed"), 5));
    put("meta/" + pair + "/fs.rdb", readFile(dir.file("sealed")));
    put("meta/" + pair + "/status.db", "status");
    put("meta/" + pair + "/vault0101.db", "vault database of slot 1");
    if (withKeyChain) put("settings/" + pair + "/" + settings.config.baseName + ".rkey", readFile(dir.file("sealed")));
  }
  // An object stored by another client, whatever its name.
  void putForeign(const std::string& name) {
    writeFile(dir.file("foreign"), "foreign");
    ASSERT_EQ(0, MotoPeer::shared().boto3("put", bucket(), root + "/" + name, dir.file("foreign")));
  }

  std::string root;
};

TEST_F(S3AccountFolders, ListsAndRetrievesEveryPairAndNothingElse) {
  for (const char* pair : {"d1/c1", "d1/c2", "d2/c1"}) putComputer(pair);
  for (const char* name : {"meta/../x/fs.rdb", "meta/d1/../../escape/fs.rdb", "meta/d1/..\\x/fs.rdb", "meta/./c/fs.rdb"})
    putForeign(name);

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(0, retrieveComputerNames(settings));
  EXPECT_EQ("0 d1/c1 d1/c2 d2/c1\n", ::testing::internal::GetCapturedStdout());

  EXPECT_EQ(0, retrieveRestoreHistory(settings));
  const std::string area = cache + "/restore/acct";
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
    if (entry.is_regular_file() && entry.path().extension() != ".parts") files.insert(std::filesystem::relative(entry.path(), dir.path()).string());
  const std::set<std::string> expected = {
      "object", "plain", "sealed", "foreign",
      "cache/restore/acct/meta/d1/c1/fs.rdb", "cache/restore/acct/meta/d1/c1/fs.db",
      "cache/restore/acct/meta/d1/c1/vault0101.db",
      "cache/restore/acct/meta/d1/c2/fs.rdb", "cache/restore/acct/meta/d1/c2/fs.db",
      "cache/restore/acct/meta/d1/c2/vault0101.db",
      "cache/restore/acct/meta/d2/c1/fs.rdb", "cache/restore/acct/meta/d2/c1/fs.db",
      "cache/restore/acct/meta/d2/c1/vault0101.db",
      "cache/restore/acct/settings/d1/c1/" + settings.config.baseName + ".rkey",
      "cache/restore/acct/settings/d1/c1/" + settings.config.baseName + ".key",
      "cache/restore/acct/settings/d1/c2/" + settings.config.baseName + ".rkey",
      "cache/restore/acct/settings/d1/c2/" + settings.config.baseName + ".key",
      "cache/restore/acct/settings/d2/c1/" + settings.config.baseName + ".rkey",
      "cache/restore/acct/settings/d2/c1/" + settings.config.baseName + ".key"};
  EXPECT_EQ(expected, files);
  EXPECT_EQ("catalogue of d2/c1", readFile(area + "/meta/d2/c1/fs.db"));
  EXPECT_EQ(0600u, platform::statPath(area + "/settings/d2/c1/" + settings.config.baseName + ".key").mode & 0777);
}

// A pair whose key chain is missing is a failure of the run; the pairs after
// it are still retrieved and their success does not hide it.
TEST_F(S3AccountFolders, MissingKeyChainFailsTheRunButNotTheOthers) {
  putComputer("d1/c1");
  putComputer("d1/c2", false);
  putComputer("d2/c1");
  EXPECT_EQ(VAULT_RC_NOT_FOUND, retrieveRestoreHistory(settings));
  EXPECT_EQ("catalogue of d2/c1", readFile(cache + "/restore/acct/meta/d2/c1/fs.db"));
  EXPECT_TRUE(platform::pathExists(cache + "/restore/acct/settings/d2/c1/" + settings.config.baseName + ".key"));
  EXPECT_FALSE(platform::pathExists(cache + "/restore/acct/settings/d1/c2/" + settings.config.baseName + ".key"));
}

}  // namespace
}  // namespace vorn::test
