#include "engine/vaults/slots/vault_slots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <set>

#include "engine/foundation/config/vault_slot_rule.h"
#include "platform/errors.h"
#include "platform/process/program.h"
#include "platform/standins/registry.h"
#include "engine/vaults/vault_fixture.h"

using namespace vorn;
using vorn::test::readFile;
using vorn::test::writeFile;

namespace {

class VaultSlots : public vorn::test::VaultTest {};

TEST_F(VaultSlots, LocalRoundTripWithNonAsciiNames) {
  const std::string names[] = {"plain", "d\xc3\xa9j\xc3\xa0 vu.dat", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                               "\xf0\x9f\x98\x80 smile", ".hidden", "trailing.", "with space"};
  (void)platform::makeDirectory(vault + "/data");  // one already there serves as well
  for (const auto& name : names) {
    writeFile(cache + "/in", "content of " + name);
    ASSERT_EQ(0, vault_upload(settings, 0, 0, cache + "/in", vault + "/data/" + name, name)) << name;
  }
  // Storing under an existing name replaces the object, which stays the
  // owner's alone whatever the source's permissions.
  writeFile(cache + "/in", "replaced");
  ASSERT_EQ(0, chmod((cache + "/in").c_str(), 0644));
  ASSERT_EQ(0, vault_upload(settings, 0, 0, cache + "/in", vault + "/data/plain", "plain"));
  EXPECT_EQ(0600u, platform::statPath(vault + "/data/plain").mode & 0777);

  VaultListing listing;
  ASSERT_EQ(0, vault_query(settings, 0, 0, listing, vault + "/data"));
  EXPECT_EQ(std::set<std::string>(std::begin(names), std::end(names)),
            std::set<std::string>(listing.names.begin(), listing.names.end()));  // no temporary left over

  for (const auto& name : names) {
    writeFile(cache + "/out", "stale local file");
    ASSERT_EQ(0, vault_download(settings, 0, 0, cache + "/out", vault + "/data/" + name, name)) << name;
    EXPECT_EQ(name == "plain" ? "replaced" : "content of " + name, readFile(cache + "/out"));
    EXPECT_EQ(0, vault_delete(settings, 0, vault + "/data/" + name)) << name;
  }
  vault_listing_free(listing);
  ASSERT_EQ(0, vault_query(settings, 0, 0, listing, vault + "/data"));
  EXPECT_EQ(0u, listing.count());
}

TEST_F(VaultSlots, TenThousandObjects) {
  const std::string data = vault + "/data";
  (void)platform::makeDirectory(data);  // one already there serves as well
  auto nameOf = [](int i) { return (i % 10 == 0 ? "bl\xc3\xb6" "ck-" : "block-") + std::to_string(i); };
  constexpr int kObjects = 10000;
  for (int i = 0; i < kObjects; ++i) writeFile(data + "/" + nameOf(i), std::string(i % 97, 'x'));

  VaultListing listing;
  ASSERT_EQ(0, vault_query(settings, 0, 0, listing, data));
  ASSERT_EQ(uint64_t(kObjects), listing.count());
  std::set<std::string> seen;
  for (uint64_t i = 0; i < listing.count(); ++i) {
    const std::string& name = listing.names[i];
    int n = std::stoi(name.substr(name.find('-') + 1));
    EXPECT_EQ(nameOf(n), name);
    EXPECT_EQ(uint64_t(n % 97), listing.sizes[i]);
    seen.insert(name);
  }
  EXPECT_EQ(size_t(kObjects), seen.size());

  for (int i = 0; i < kObjects; ++i) {
    if (i % 5 == 0) {  // every non-ASCII name, and as many plain ones
      ASSERT_EQ(0, vault_download(settings, 0, 0, cache + "/got", data + "/" + nameOf(i), nameOf(i)));
      ASSERT_EQ(size_t(i % 97), readFile(cache + "/got").size());
    }
    ASSERT_EQ(0, vault_delete(settings, 0, data + "/" + nameOf(i)));
  }
  vault_listing_free(listing);
  ASSERT_EQ(0, vault_query(settings, 0, 0, listing, data));
  EXPECT_EQ(0u, listing.count());
}

TEST_F(VaultSlots, DownloadKeepsNotFoundApartFromFailure) {
  writeFile(vault + "/there", "x");
  EXPECT_EQ(VAULT_RC_NOT_FOUND, vault_download(settings, 0, 0, cache + "/out", vault + "/missing", "missing"));
  EXPECT_EQ(VAULT_RC_FAILED, vault_download(settings, 0, 0, cache + "/no/such/folder", vault + "/there", "there"));
  EXPECT_EQ(int(platform::kErrorFileNotFound), vault_delete(settings, 0, vault + "/missing"));
  EXPECT_EQ(VAULT_RC_FAILED, vault_upload(settings, 0, 0, cache + "/missing", vault + "/x", "x"));

  // With the vault folder itself gone the object is not known to be missing.
  settings.config.vault = dir.file("unplugged");
  EXPECT_EQ(VAULT_RC_FAILED,
            vault_download(settings, 0, 0, cache + "/out", dir.file("unplugged") + "/missing", "missing"));
  EXPECT_FALSE(platform::pathExists(cache + "/out"));
}

// Only the local code on slot 0 and the S3 and winsvc codes on slots 1 to 7
// store data. Every other code must fail every operation, never report a
// success for something it did not store.
TEST_F(VaultSlots, MethodsThatStoreNothingFailEveryOperation) {
  writeFile(cache + "/in", "data");
  for (uint16_t method : {0, 2, 3, 4, 6, 9, 0xFFFF}) {
    for (int slot : {0, 3}) {
      if (slot == 0 && method == VDB_LOCAL) continue;
      settings.config.rmethod.fill(VDB_LOCAL);
      settings.config.rmethod[slot] = method;
      settings.config.rindices = 0x7F;
      SCOPED_TRACE("method " + std::to_string(method) + " slot " + std::to_string(slot));
      const std::string object = slot == 0 ? vault + "/obj" : "base/vault/obj";
      VaultListing listing;
      EXPECT_FALSE(vault_slot_supported(settings.config, slot));
      EXPECT_FALSE(vault_slot_in_use(settings, slot));
      EXPECT_EQ(VAULT_RC_UNSUPPORTED, vault_upload(settings, 0, slot, cache + "/in", object, "obj"));
      EXPECT_EQ(VAULT_RC_UNSUPPORTED, vault_download(settings, 0, slot, cache + "/out", object, "obj"));
      EXPECT_EQ(VAULT_RC_UNSUPPORTED, vault_delete(settings, slot, object));
      EXPECT_EQ(VAULT_RC_UNSUPPORTED, vault_query(settings, 0, slot, listing, "base/vault"));
      EXPECT_EQ(VAULT_RC_UNSUPPORTED, vault_initialise(settings, slot));
      EXPECT_EQ(VAULT_RC_UNSUPPORTED, vault_bandwidth(settings, slot));
      EXPECT_FALSE(platform::pathExists(cache + "/out"));
      EXPECT_EQ(0u, entriesIn(vault));
    }
  }
}

TEST_F(VaultSlots, SlotIndexOutsideTheEightFails) {
  writeFile(cache + "/in", "data");
  VaultListing listing;
  for (int slot : {-1, 8, 1000}) {
    EXPECT_NE(0, vault_upload(settings, 0, slot, cache + "/in", vault + "/obj", "obj"));
    EXPECT_NE(0, vault_download(settings, 0, slot, cache + "/out", vault + "/obj", "obj"));
    EXPECT_NE(0, vault_delete(settings, slot, vault + "/obj"));
    EXPECT_NE(0, vault_query(settings, 0, slot, listing, vault));
    EXPECT_FALSE(vault_slot_in_use(settings, slot));
  }
  EXPECT_EQ(0u, entriesIn(vault));
}

// The S3 and winsvc branches reach their drivers. An S3 slot without an
// account or secret key is refused (-1) before any request; a winsvc slot
// with no host configured fails every call as well. Neither ever succeeds. The path
// check comes first: an object path that leaves the vault never reaches a
// driver.
TEST_F(VaultSlots, RemoteBranchesReachTheirDrivers) {
  constexpr int kNotConfigured = -1;
  writeFile(cache + "/in", "data");
  for (uint16_t method : {VDB_S3, VDB_WINSVC}) {
    settings.config.rmethod[2] = method;
    SCOPED_TRACE("method " + std::to_string(method));
    const auto expectFailed = [&](int rc) {
      if (method == VDB_S3)
        EXPECT_EQ(kNotConfigured, rc);
      else
        EXPECT_NE(0, rc);
    };
    VaultListing listing;
    ASSERT_EQ(0, vault_listing_add(listing, "kept", 1));
    EXPECT_TRUE(vault_slot_supported(settings.config, 2));
    expectFailed(vault_upload(settings, 1, 2, cache + "/in", "base/vault/obj", "obj"));
    EXPECT_EQ(VAULT_RC_FAILED, vault_download(settings, 1, 2, cache + "/out", "base/vault/obj", "obj"));
    expectFailed(vault_delete(settings, 2, "base/vault/obj"));
    expectFailed(vault_query(settings, 1, 2, listing, "base/vault"));
    EXPECT_EQ(std::vector<std::string>({"kept"}), listing.names);
    expectFailed(vault_initialise(settings, 2));
    expectFailed(vault_bandwidth(settings, 2));

    for (const std::string bad : {"../other/obj", "base/../../obj", "/etc/passwd", ""}) {
      EXPECT_EQ(VAULT_RC_BAD_PATH, vault_upload(settings, 1, 2, cache + "/in", bad, "obj")) << bad;
      EXPECT_EQ(VAULT_RC_FAILED, vault_download(settings, 1, 2, cache + "/out", bad, "obj")) << bad;
      EXPECT_EQ(VAULT_RC_BAD_PATH, vault_delete(settings, 2, bad)) << bad;
      EXPECT_EQ(VAULT_RC_BAD_PATH, vault_query(settings, 1, 2, listing, bad)) << bad;
    }
  }
}

// A slot the start-up check cannot use is left out of the run in its run
// state; dolocal and rindices keep what the user set, since they are written
// back to the INI file and the key chain.
TEST_F(VaultSlots, StartUpDropsUnsupportedAndFailingSlotsWithoutFatalError) {
  const uint16_t methods[kVaultSlots] = {VDB_LOCAL, VDB_FTP, VDB_VORN, VDB_SFTP, VDB_S3, VDB_WINSVC, 9, VDB_FTP};
  for (int slot = 0; slot < kVaultSlots; ++slot) {
    settings.config.rmethod[slot] = methods[slot];
    settings.config.rflags[slot] = kVaultFlagBackup;
  }
  settings.config.rindices = 0x3F;  // slots 1 to 6; slot 7 is not in use

  EXPECT_EQ(6, vault_test_slots(settings, false));
  EXPECT_EQ(0x7E, settings.run.droppedSlots);
  EXPECT_EQ(0x3F, settings.config.rindices);
  EXPECT_EQ(1, settings.config.dolocal);
  EXPECT_TRUE(vault_slot_in_use(settings, 0));
  for (int slot = 1; slot < kVaultSlots; ++slot) EXPECT_FALSE(slotInUse(settings, slot)) << slot;
  EXPECT_GT(settings.run.mbpsUp[0], 0);
  EXPECT_GT(settings.run.mbpsDown[0], 0);
  EXPECT_EQ(0, settings.run.fatalFlag.load());
  EXPECT_EQ(0u, entriesIn(vault));

  // A local vault that fails its throughput test is dropped for the run; a
  // second check leaves the dropped slots alone.
  settings.config.vault = dir.file("unplugged");
  EXPECT_EQ(1, vault_test_slots(settings, false));
  EXPECT_EQ(0x7F, settings.run.droppedSlots);
  EXPECT_EQ(1, settings.config.dolocal);
  EXPECT_FALSE(vault_slot_in_use(settings, 0));
  EXPECT_EQ(0, vault_test_slots(settings, false));
  EXPECT_EQ(0, settings.run.fatalFlag.load());
}

// The local vault's figures stand for a day for the same, reachable folder;
// any other record is measured over, and a connection test always
// measures. Measured figures are kept for the next run.
TEST_F(VaultSlots, LocalFiguresAreKeptForADayForTheSameFolder) {
  platform::setRegistryFile(dir.file("vorn.reg"));
  const std::string key = "SOFTWARE\\" + platform::programBaseName() + "\\Throughput";
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto record = [&](int64_t when, const std::string& folder) {
    return std::to_string(when) + " 123.500000 67.250000 " + folder;
  };
  struct Case {
    std::string name, text;
    bool connectTest, kept;
  };
  const Case cases[] = {
      {"fresh", record(now - 60, vault), false, true},
      {"connection test", record(now - 60, vault), true, false},
      {"a day old", record(now - kKeptRatesLifeSeconds - 1, vault), false, false},
      {"from the future", record(now + 3600, vault), false, false},
      {"another folder", record(now - 60, vault + "x"), false, false},
      {"unreadable", "123.5 67.25", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0u, platform::regSetString(key, "local", c.text));
    EXPECT_EQ(0, vault_test_slots(settings, c.connectTest));
    EXPECT_EQ(c.kept, settings.run.mbpsUp[0] == 123.5 && settings.run.mbpsDown[0] == 67.25);
    EXPECT_GE(settings.run.mbpsUp[0], 0.1);
    platform::RegValue now;
    ASSERT_EQ(0u, platform::regGetValue(key, "local", now));
    // A measurement replaces the record with its own figures.
    EXPECT_EQ(c.kept, now.text == c.text);
    EXPECT_NE(now.text.find(" " + vault), std::string::npos);
  }
  // Kept figures do not hide a vault folder that has gone.
  ASSERT_EQ(0u, platform::regSetString(key, "local", record(now, dir.file("unplugged"))));
  settings.config.vault = dir.file("unplugged");
  EXPECT_EQ(1, vault_test_slots(settings, false));
  platform::setRegistryFile("");
}

TEST_F(VaultSlots, StartUpWithoutMeasurementStillChecksEachSlot) {
  settings.run.throughput_test_mib = 0;
  settings.config.rmethod[1] = VDB_S3;
  settings.config.rflags[1] = kVaultFlagBackup | kVaultFlagStorage;
  settings.config.rindices = 0x01;
  settings.config.vault = dir.file("unplugged");  // not measured: slot 0 stays
  EXPECT_EQ(1, vault_test_slots(settings, false));
  settings.run.throughput_test_mib = 1;
  EXPECT_TRUE(slotInUse(settings, 0));
  EXPECT_FALSE(slotInUse(settings, 1));  // the S3 set-up failed
  EXPECT_EQ(0x01, settings.config.rindices);
  EXPECT_EQ(0, settings.run.fatalFlag.load());
}

}  // namespace
