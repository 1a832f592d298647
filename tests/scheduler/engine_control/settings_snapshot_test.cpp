// The console helpers the engine launcher and the loop rely on: the
// settings snapshot and the configured state.
#include "scheduler/service/settings_snapshot.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <utility>

#include "engine/selection/model/selection_list.h"
#include "scheduler/service/configured_state.h"
#include "support/test_support.h"

namespace vorn::test {
namespace {

TEST(SettingsSnapshotTest, CopiesTheConfigurationAndSecrets) {
  service::ServiceSettings live;
  live.config.baseName = "vorn";
  live.config.path = "/opt/vorn";
  live.config.schedule = 2;
  live.config.satsunhr = 9;
  live.config.rname[3] = "offsite";
  live.secrets.EKey.length = 12;
  live.secrets.EKey.cipher[0] = 0x5a;
  live.config.selections[kEveryday].push_back(Selection{kSelInclude, "/home", "", 1, 0, nullptr, ""});

  std::unique_ptr<service::ServiceSettings> copy = service::cloneSettings(live);
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ("vorn", copy->config.baseName);
  EXPECT_EQ("/opt/vorn", copy->config.path);
  EXPECT_EQ(2, copy->config.schedule);
  EXPECT_EQ(9, copy->config.satsunhr);
  EXPECT_EQ("offsite", copy->config.rname[3]);
  EXPECT_EQ(live.secrets.EKey, copy->secrets.EKey);  // still enciphered, byte for byte
  ASSERT_EQ(1u, copy->config.selections[kEveryday].size());
  EXPECT_EQ("/home", copy->config.selections[kEveryday][0].path);

  // Later changes of the live settings do not reach the snapshot.
  live.config.schedule = 0;
  live.config.selections[kEveryday].clear();
  EXPECT_EQ(2, copy->config.schedule);
  EXPECT_EQ(1u, copy->config.selections[kEveryday].size());
}

TEST(SettingsSnapshotTest, TheViewCarriesTheConfigurationAndSecrets) {
  service::ServiceSettings live;
  live.config.baseName = "vorn";
  live.config.path = "/opt/vorn";
  live.config.rname[7] = "last";
  live.config.selections[kEveryday].push_back(Selection{kSelInclude, "/home", "", 1, 0, nullptr, ""});
  live.secrets.rpass[7].length = 9;
  live.secrets.rpass[7].cipher[511] = 0xa5;

  const service::SettingsView view = service::settingsViewOf(live.config, live.secrets);
  // Later changes of the live settings do not reach the view.
  live.config.rname[7].clear();
  live.secrets.rpass[7] = {};
  EXPECT_EQ("/opt/vorn", view.config.path);
  EXPECT_EQ("last", view.config.rname[7]);
  EXPECT_EQ(9, view.secrets.rpass[7].length);
  EXPECT_EQ(0xa5, view.secrets.rpass[7].cipher[511]);  // still enciphered, byte for byte
}

template <typename Config>
concept NamesSelections = requires(const Config& config) {
  config.selections;
};
static_assert(NamesSelections<SettingsConfig>);
static_assert(!NamesSelections<service::ViewConfig>, "a view's selection lists cannot be named");

// A view copies none of the day lists, and the live record keeps its own:
// the same entries in the same storage, on every day.
TEST(SettingsSnapshotTest, TheViewCarriesNoSelectionListsAndLeavesTheLiveOnes) {
  service::ServiceSettings live;
  live.config.path = "/opt/vorn";
  for (int day : {kEveryday, kSaturday, kWeekend})
    for (const char* path : {"/home", "/srv"})
      live.config.selections[day].push_back(Selection{kSelInclude, path, "/GUI", 1, 0, nullptr, ""});
  std::array<const Selection*, kSelectionDays> storage{};
  for (int day = 0; day < kSelectionDays; ++day) storage[day] = live.config.selections[day].data();

  const service::SettingsView view = service::settingsViewOf(live.config, live.secrets);
  EXPECT_EQ("/opt/vorn", view.config.path);
  for (int day = 0; day < kSelectionDays; ++day) {
    SCOPED_TRACE(day);
    EXPECT_TRUE(static_cast<const SettingsConfig&>(view.config).selections[day].empty());
    EXPECT_EQ(storage[day], live.config.selections[day].data());
  }
  for (int day : {kEveryday, kSaturday, kWeekend}) {
    ASSERT_EQ(2u, live.config.selections[day].size());
    EXPECT_EQ("/srv", live.config.selections[day][1].path);
  }
  // A view made from a configuration that holds lists drops them too.
  EXPECT_TRUE(static_cast<const SettingsConfig&>(service::ViewConfig(live.config)).selections[kSaturday].empty());
}

// A thread that reads the live lists under the selections lock, as the
// selection code does, finds them whole however many views are being taken
// at the same time on another thread.
TEST(SettingsSnapshotTest, AReaderUnderTheSelectionsLockNeverFindsTheListsSetAside) {
  service::ServiceSettings live;
  live.config.selections[kEveryday].push_back(Selection{kSelInclude, "/home", "", 1, 0, nullptr, ""});
  std::atomic<bool> reading{false}, viewsDone{false};
  std::thread views([&] {
    while (!reading.load()) std::this_thread::yield();
    for (int i = 0; i < 20000; ++i) (void)service::settingsViewOf(live.config, live.secrets);
    viewsDone.store(true);
  });
  size_t emptySeen = 0, reads = 0;
  while (!viewsDone.load()) {
    std::lock_guard<std::mutex> g(selectionsLock());
    reading.store(true);
    if (live.config.selections[kEveryday].empty()) ++emptySeen;
    ++reads;
  }
  views.join();
  EXPECT_EQ(0u, emptySeen) << "of " << reads << " reads";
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
