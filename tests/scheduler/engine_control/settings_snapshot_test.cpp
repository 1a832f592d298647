// The console helpers the engine launcher and the loop rely on: the
// settings snapshot and the configured state.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "scheduler/service/configured_state.h"
#include "scheduler/service/settings_snapshot.h"
#include "support/test_support.h"

namespace vorn::test {
namespace {

TEST(SettingsSnapshotTest, CopiesTheConfigurationAndSecretsButNoConnection) {
  Settings live;
  live.baseName = "vorn";
  live.path = "/opt/vorn";
  live.schedule = 2;
  live.satsunhr = 9;
  live.rname[3] = "offsite";
  live.EKey.length = 12;
  live.EKey.cipher[0] = 0x5a;
  live.selections[kEveryday].push_back(Selection{kSelInclude, "/home", "", 1, 0, nullptr, ""});
  live.statusDB.path = "/opt/vorn/status.db";
  live.statusDB.mode = kDBOnDisk;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &live.statusDB.db));

  std::unique_ptr<Settings> copy = service::cloneSettings(live);
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ("vorn", copy->baseName);
  EXPECT_EQ("/opt/vorn", copy->path);
  EXPECT_EQ(2, copy->schedule);
  EXPECT_EQ(9, copy->satsunhr);
  EXPECT_EQ("offsite", copy->rname[3]);
  EXPECT_EQ(live.EKey, copy->EKey);  // still enciphered, byte for byte
  ASSERT_EQ(1u, copy->selections[kEveryday].size());
  EXPECT_EQ("/home", copy->selections[kEveryday][0].path);
  EXPECT_EQ("/opt/vorn/status.db", copy->statusDB.path);
  EXPECT_EQ(kDBOnDisk, copy->statusDB.mode);
  EXPECT_EQ(nullptr, copy->statusDB.db);  // never shared, so never closed twice

  // Later changes of the live record do not reach the snapshot.
  live.schedule = 0;
  live.selections[kEveryday].clear();
  EXPECT_EQ(2, copy->schedule);
  EXPECT_EQ(1u, copy->selections[kEveryday].size());
  sqlite3_close(live.statusDB.db);
  live.statusDB.db = nullptr;
}

TEST(ConfiguredStateTest, NeedsTheIniAndNoWizardMarker) {
  struct Case {
    bool ini, marker, configured;
  } cases[] = {{true, false, true}, {true, true, false}, {false, false, false}, {false, true, false}};
  for (const Case& c : cases) {
    TempDir dir;
    if (c.ini) writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\n");
    if (c.marker) writeFile(dir.file(service::kWizardMarkerFile), "");
    EXPECT_EQ(c.configured, service::isConfiguredIn(dir.path(), "vorn")) << c.ini << c.marker;
  }
  // The test program's own folder holds no "test.ini" of its own.
  EXPECT_FALSE(service::isConfigured());
}

}  // namespace
}  // namespace vorn::test
