// A back-end put in force for a slot by a test: every operation the engine
// makes on that slot, through the dispatch or straight through the
// capabilities, reaches it while its scope lives, and only on that slot; the
// real back-end is back once the scope ends.
#include "engine/vaults/core/vault_backend_override.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine/vaults/slots/vault_slots.h"
#include "engine/vaults/vault_fixture.h"
#include "support/failing_vault.h"

namespace vorn::test {
namespace {

// Gives each operation something to work on: cache/in is the source for a put, and data/obj is the
// object that the get, read and list operations need in place.
class VaultBackendOverrideTest : public VaultTest {
 protected:
  // The result of makeDirectory is dropped because a folder already there serves as well.
  VaultBackendOverrideTest() {
    (void)platform::makeDirectory(vault + "/data");
    writeFile(cache + "/in", "bytes");
    writeFile(object(), "stored");
  }
  std::string object() const { return vault + "/data/obj"; }
};

// Each operation on slot 0, repeatable; its result.
struct Operation {
  const char* what;
  // The kind the call is counted under. Operations can share one: a deferred put counts as kPut,
  // just as an upload through the dispatch does.
  VaultCall kind;
  // Returns 0 on success. The test makes each call four times, so one call must not use up what
  // the next one needs.
  std::function<int(Settings&, const std::string& vault, const std::string& cache)> call;
};

const std::vector<Operation>& operations() {
  static const std::vector<Operation> all = {
      {"put", VaultCall::kPut,
       [](Settings& s, const std::string& vault, const std::string& cache) {
         return vault_upload(s, 0, 0, cache + "/in", vault + "/data/put", "put");
       }},
      {"deferred put", VaultCall::kPut,
       [](Settings& s, const std::string& vault, const std::string&) {
         // The back-end is looked up within each call, so the same operation reaches the override
         // during its scope and the real back-end afterwards.
         const VaultDeferredPuts* puts = vault_backend_for(s.config, 0).capabilities.deferredPuts;
         return static_cast<int>(puts->put(s.config, vault + "/data/deferred", "bytes", false));
       }},
      {"get", VaultCall::kGet,
       [](Settings& s, const std::string& vault, const std::string& cache) {
         return vault_download(s, 0, 0, cache + "/out", vault + "/data/obj", "obj");
       }},
      {"read into memory", VaultCall::kGet,
       [](Settings& s, const std::string& vault, const std::string&) {
         std::string bytes;
         return static_cast<int>(
             vault_backend_for(s.config, 0).capabilities.readObject(s.config, vault + "/data/obj", bytes, 1024));
       }},
      {"remove", VaultCall::kRemove,
       [](Settings& s, const std::string& vault, const std::string&) {
         // Written anew on each call, since a successful delete takes the file away and the third
         // call would otherwise find nothing to remove.
         writeFile(vault + "/data/doomed", "doomed");
         return vault_delete(s, 0, vault + "/data/doomed");
       }},
      {"list", VaultCall::kList,
       [](Settings& s, const std::string& vault, const std::string&) {
         VaultListing listing;
         vault_listing_init(listing);
         const int rc = vault_query(s, 0, 0, listing, vault + "/data");
         // A failed listing leaves nothing behind the dispatch.
         EXPECT_EQ(rc == 0, listing.count() != 0);
         vault_listing_free(listing);
         return rc;
       }},
      {"list blocks", VaultCall::kList,
       [](Settings& s, const std::string& vault, const std::string&) {
         HeldBlocks held;
         return vault_backend_for(s.config, 0).capabilities.listBlocks(s, vault + "/data", held);
       }},
  };
  return all;
}

TEST_F(VaultBackendOverrideTest, TheSlotsCallsReachItOnlyWhileItsScopeLives) {
  // Taken before any override, so that the address can show slot 1 is untouched while slot 0 is
  // overridden.
  const VaultBackend& other = vault_backend_for(settings.config, 1);
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.what);
    std::vector<int> results;
    {
      FailingVault failing(0, kLocalFolderVault, op.kind, 2, VAULT_RC_RETRY);
      EXPECT_NE(&kLocalFolderVault, &vault_backend_for(settings.config, 0));
      EXPECT_EQ(&other, &vault_backend_for(settings.config, 1));
      // Three calls put one success on each side of the failing second call, which shows the
      // failure happens once and does not stick.
      for (int i = 0; i < 3; ++i) results.push_back(op.call(settings, vault, cache));
      EXPECT_TRUE(failing.fired());
      // The failed call is counted too, hence 3. The zeros show that no operation reaches the
      // back-end as another kind.
      for (const VaultCall kind : {VaultCall::kPut, VaultCall::kGet, VaultCall::kRemove, VaultCall::kList})
        EXPECT_EQ(kind == op.kind ? 3u : 0u, failing.calls(kind));
    }
    // Only the second call failed, with the code chosen; the others went to
    // the real back-end.
    EXPECT_EQ((std::vector<int>{0, VAULT_RC_RETRY, 0}), results);
    EXPECT_EQ(&kLocalFolderVault, &vault_backend_for(settings.config, 0));
    EXPECT_EQ(0, op.call(settings, vault, cache));
  }
}

TEST_F(VaultBackendOverrideTest, TheBackEndBeforeComesBackWhenAScopeEnds) {
  const VaultBackend& noStore = vault_backend_for(settings.config, 3);
  {
    VaultBackendOverride outer(3, kLocalFolderVault);
    {
      VaultBackendOverride inner(3, kS3Vault);
      EXPECT_EQ(&kS3Vault, &vault_backend_for(settings.config, 3));
    }
    // The inner scope puts back what it found, which is the outer override and not the slot's own
    // back-end.
    EXPECT_EQ(&kLocalFolderVault, &vault_backend_for(settings.config, 3));
  }
  EXPECT_EQ(&noStore, &vault_backend_for(settings.config, 3));
}

}  // namespace
}  // namespace vorn::test
