// The vault check over a local vault whose listing fails: a listing that
// stops before its end (VAULT_RC_QUERY_INCOMPLETE) makes the vault
// unavailable for the run, never empty. Neither the validation nor the
// clean-up drops a Blocks row or deletes an object on its strength; once the
// vault lists again, the clean-up deletes what no row references.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "engine/foundation/log/logger.h"
#include "engine/vaults/upkeep/retention/catalogue_fixture.h"
#include "engine/vaults/upkeep/sync/vault_sync.h"
#include "support/failing_vault.h"

namespace vorn::test {
namespace {

struct ListingFault {
  const char* name;
  bool validate;  // validateVDB, else shrinkVDB
  CheckResult result;
};

class VaultCheckListingFault : public CatalogueFolder, public ::testing::WithParamInterface<ListingFault> {
 protected:
  void SetUp() override {
    CatalogueFolder::SetUp();
    // Recorded blocks, and one block object no row references.
    for (uint32_t seed = 1; seed <= 6; ++seed) addBlock(0, seed);
    const std::string stray = noise(32, 99);
    Digest d{};
    std::copy(stray.begin(), stray.end(), d.begin());
    strayObject = object(0, d);
    writeFile(strayObject, std::string(140, 's'));
    setSessionLogPath(dir.file("session.html"));
    setMessageSink([this](int level, const std::string& text, const std::string&, uint32_t) {
      std::lock_guard<std::mutex> g(lock);
      if (level <= kLogError) errors.push_back(text);
      return 0;
    });
  }
  void TearDown() override {
    setMessageSink(nullptr);
    setSessionLogPath("");
    CatalogueFolder::TearDown();
  }

  // The check's result; what it dropped or deleted.
  int check(bool validate, uint64_t& changed) {
    std::string status;
    if (validate) return validateVDB(*s, 0, status, changed, "local");
    uint64_t bytes = 0;
    return shrinkVDB(*s, 0, status, changed, bytes, "local");
  }
  size_t objects() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(s->config.vault + "/data"),
                                             std::filesystem::directory_iterator()));
  }
  int64_t blockRows() { return count(s->catalogues.vaultDB[0], "SELECT COUNT(*) FROM Blocks;"); }

  std::string strayObject;
  std::mutex lock;
  std::vector<std::string> errors;
};

TEST_P(VaultCheckListingFault, LeavesTheVaultUnavailableAndWhole) {
  const ListingFault& c = GetParam();
  ASSERT_EQ(7u, objects());
  uint64_t changed = 0;
  {
    FailingVault failing(0, kLocalFolderVault, VaultCall::kList, 1, VAULT_RC_QUERY_INCOMPLETE);
    EXPECT_EQ(syncCode(c.result), check(c.validate, changed));
    EXPECT_TRUE(failing.fired());
  }
  EXPECT_EQ(0u, changed);
  EXPECT_EQ(6, blockRows());
  EXPECT_EQ(7u, objects());
  EXPECT_FALSE(errors.empty());
  // Listed again, the vault is whole: the validation misses nothing and the
  // clean-up deletes the stray object alone.
  EXPECT_EQ(0, check(c.validate, changed));
  EXPECT_EQ(c.validate ? 0u : 1u, changed);
  EXPECT_EQ(6, blockRows());
  EXPECT_EQ(c.validate ? 7u : 6u, objects());
  EXPECT_EQ(c.validate, std::filesystem::exists(strayObject));
}

INSTANTIATE_TEST_SUITE_P(Checks, VaultCheckListingFault,
                         ::testing::Values(ListingFault{"Validation", true, CheckResult::kNotListed},
                                           ListingFault{"CleanUp", false, CheckResult::kListingFailed}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::test
