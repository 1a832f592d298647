// The record's life cycle: first defaults and the working folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <functional>

#include "engine/foundation/config/paths.h"
#include "engine/foundation/config/settings_life.h"
#include "foundation_test_helpers.h"
#include "platform/fs/files.h"
#include "support/test_support.h"

using namespace vorn;
using vorn::test::TempDir;

namespace {

// A 32-bit draw that lands on the wanted step of a scale of n steps.
uint32_t drawFor(int step, int n) { return static_cast<uint32_t>(std::ceil((step + 0.5) / n * 4294967295.0)); }

// The returned function holds a reference to the caller's deque, so the deque must outlive it and
// may be refilled between calls. Each call takes one value off the front, which lets a test use
// empty() to check that no expected draw was left out. Calling it on an empty deque is undefined.
std::function<uint32_t()> sequence(std::deque<uint32_t>& values) {
  return [&values] {
    uint32_t v = values.front();
    values.pop_front();
    return v;
  };
}

}  // namespace

TEST(SettingsLife, BackupTimeIsRedrawnWithinTheHourAfterIt) {
  // Now 18:30: 18:10 lies within the hour before now, so the hour is drawn
  // again; 19:10 is taken.
  std::deque<uint32_t> draws = {drawFor(10, 59), drawFor(0, 10), drawFor(1, 10)};
  // The minute is drawn first and kept; only the hour is drawn again. Step 10 gives minute 10,
  // step 0 gives hour 18, and 18:10 lies 20 minutes before now, so step 1 is used next and gives
  // 18 + 1 = 19.
  BackupTime t = drawBackupTime(18 * 60 + 30, sequence(draws));
  EXPECT_EQ(19, t.hour);
  EXPECT_EQ(10, t.minute);
  EXPECT_TRUE(draws.empty());

  // The hour before now reaches back across midnight: at 00:10, 23:30 is
  // drawn again; 19:30 is taken.
  draws = {drawFor(30, 59), drawFor(5, 10), drawFor(1, 10)};
  // Now is minute 10 and 23:30 is minute 1410, so the distance back is (10 - 1410 + 1440) % 1440 =
  // 40 minutes, which is too near.
  t = drawBackupTime(10, sequence(draws));
  EXPECT_EQ(19, t.hour);
  EXPECT_EQ(30, t.minute);
  EXPECT_TRUE(draws.empty());

  // Hours past midnight wrap: 18 + 9 = 27 is 03:00.
  draws = {0, drawFor(9, 10)};
  t = drawBackupTime(12 * 60, sequence(draws));
  EXPECT_EQ(3, t.hour);
  EXPECT_EQ(0, t.minute);

  // The largest draws give minute 59 and hour 4.
  draws = {4294967295u, 4294967295u};
  // The top draw reaches the full scale instead of stopping one step short: 59 for the minute, and
  // 18 + 10 = 28 for the hour, which wraps to 4.
  t = drawBackupTime(12 * 60, sequence(draws));
  EXPECT_EQ(4, t.hour);
  EXPECT_EQ(59, t.minute);
}

TEST(SettingsLife, RandomBackupTimesStayInTheirWindow) {
  // The draws are truly random here, so only properties that hold for any result can be checked.
  for (int now = 0; now < 24 * 60; now += 7) {
    BackupTime t = drawBackupTime(now, cryptoRandom32);
    EXPECT_TRUE((t.hour >= 18 && t.hour <= 23) || (t.hour >= 0 && t.hour <= 4)) << t.hour;
    EXPECT_TRUE(t.minute >= 0 && t.minute <= 59) << t.minute;
    int c = t.hour * 60 + t.minute;
    // The minutes from the drawn time forward to now, wrapped at midnight, must exceed 60. With
    // now at 18:33 (1113), a draw of 18:10 (1090) gives 23 and fails, while 18:40 (1120) gives
    // 1433 and passes.
    EXPECT_GT((now - c + 24 * 60) % (24 * 60), 60) << now << " " << c;
  }
}

TEST(SettingsLife, ResetGivesTheFirstDefaults) {
  Settings s;
  // Values other than the defaults go in first, so the checks prove that the reset overwrites the
  // configuration and the run state instead of finding them already right.
  s.config.delay = 1;
  s.config.organization = "x";
  s.run.cancelFlag = 1;
  s.config.selections[3].push_back({});
  resetSettings(s);
  EXPECT_EQ(180, s.config.delay);
  EXPECT_EQ("", s.config.organization);
  EXPECT_EQ(0, s.run.cancelFlag.load());
  EXPECT_TRUE(s.config.selections[3].empty());
  EXPECT_EQ(0, s.config.pausespeed);
  EXPECT_EQ(9, s.config.pausemonfrihr);
  EXPECT_EQ(0, s.config.pausesatsunmin);
  // No fixed backup time is expected; the two schedules must merely start out with the same one.
  EXPECT_EQ(s.config.monfrihr, s.config.satsunhr);
  EXPECT_EQ(s.config.monfrimin, s.config.satsunmin);
  EXPECT_EQ((std::array<uint8_t, 7>{0, 1, 1, 1, 1, 1, 0}), s.config.weekdays);
  EXPECT_EQ((std::array<uint8_t, 7>{1, 0, 0, 0, 0, 0, 1}), s.config.weekend);
}

TEST(SettingsLife, FolderNormalFormAndRemotePaths) {
  Settings s;
  s.config.path = "/opt/vorn/";
  s.config.cache = "/var/cache/vorn//";
  // The root must keep its slash, because stripping it would leave an empty path.
  s.config.logs = "/";
  s.config.vault = "/srv/Vault/";
  s.config.baseName = "Vorn";
  s.config.account = "Acct";
  s.config.domain = "Example.COM";
  s.config.computer = "PC1";
  normaliseFolders(s.config);
  EXPECT_EQ("/opt/vorn", s.config.path);
  EXPECT_EQ("/var/cache/vorn", s.config.cache);
  EXPECT_EQ("/", s.config.logs);
  EXPECT_EQ("/srv/Vault", s.config.vault);
  EXPECT_EQ("", s.config.auxiliary);
  buildRemotePaths(s.config);
  // The base name and the account are put in lower case, but the log path keeps the case of domain
  // and computer. The vault and keys paths below lower those too, so on a case-sensitive file
  // system the spellings name different folders.
  EXPECT_EQ("vorn/acct/logs/Example.COM/PC1", s.config.remotePaths[kRpLogs]);
  buildVaultRemotePath(s.config);
  EXPECT_EQ("vorn/acct/vault/example.com/pc1", s.config.remotePaths[kRpVault]);
  EXPECT_EQ("vorn/acct/keys/example.com/pc1", s.config.remotePaths[kRpKeys]);
}

// Runs that start in the same second write logs of their own, each named
// by the file it created; a log folder that cannot hold one keeps the
// plain name.
TEST(SettingsLife, RunsOfOneSecondClaimLogsOfTheirOwn) {
  TempDir dir;
  Settings s;
  s.config.logs = dir.path();
  std::tm now{};
  now.tm_year = 126, now.tm_mon = 11, now.tm_mday = 17, now.tm_hour = 6, now.tm_min = 21, now.tm_sec = 55;
  // The call creates the file as well as naming it, and that file is what makes the next call with
  // the same time move on to _02 and _03. Calling it twice for one run would therefore leave a
  // stray log.
  const std::string first = sessionLogPath(s, now);
  const std::string second = sessionLogPath(s, now);
  const std::string third = sessionLogPath(s, now);
  EXPECT_EQ(dir.file("20261217-062155.html"), first);
  EXPECT_EQ(dir.file("20261217-062155_02.html"), second);
  EXPECT_EQ(dir.file("20261217-062155_03.html"), third);
  for (const std::string& log : {first, second, third}) EXPECT_TRUE(platform::pathExists(log)) << log;
  // This holds because '.' comes before '_' in ASCII, so the name without a suffix sorts first.
  EXPECT_LT(first, second) << "a later run's log sorts after the earlier one's";
  s.config.logs = dir.file("missing");
  EXPECT_EQ(dir.file("missing/20261217-062155.html"), sessionLogPath(s, now));
}

namespace {

struct FolderRow {
  const char* name;
  // Runs after folderRecord has filled the record and before initFolders, so a row states only
  // what differs from the good case.
  std::function<void(Settings&, const TempDir&)> prepare;
  int result;
  std::function<void(const Settings&, const TempDir&)> check;
};

// A regular file in the way makes creating a folder at or below this path fail even for root,
// which permission bits would not stop.
void block(const std::string& path) { vorn::test::writeFile(path, "not a folder"); }

void folderRecord(Settings& s, const TempDir& dir) {
  // The path must be set before setDefaultFolders, which places the default folders under it, and
  // the names before the two calls that build the remote paths from them.
  s.config.path = dir.path();
  s.config.baseName = "vorn";
  s.config.account = "acct";
  s.config.domain = "dom";
  s.config.computer = "pc";
  setDefaultFolders(s.config);
  s.config.dolocal = 1;
  buildRemotePaths(s.config);
  buildVaultRemotePath(s.config);
}

}  // namespace

TEST(SettingsLife, InitFoldersRows) {
  const FolderRow rows[] = {
      {"everything can be made", [](Settings&, const TempDir&) {}, 0,
       [](const Settings& s, const TempDir& d) {
         EXPECT_TRUE(platform::statPath(d.file("vault/vorn/acct/keys/dom/pc")).isDir);
         EXPECT_EQ(0700u, platform::statPath(s.config.cache).mode & 0777);
       }},
      {"logs cannot be made",
       [](Settings& s, const TempDir& d) {
         block(d.file("blocker"));
         s.config.logs = d.file("blocker/logs");
       },
       1,
       [](const Settings& s, const TempDir& d) {
         // A failed log folder is reported as 1, yet the record is left pointing at a replacement
         // that exists.
         EXPECT_EQ(d.file("cache/logs"), s.config.logs);
         EXPECT_TRUE(platform::statPath(s.config.logs).isDir);
       }},
      {"cache cannot be made",
       [](Settings& s, const TempDir& d) {
         block(d.file("blocker"));
         s.config.cache = d.file("blocker");
       },
       2,
       [](const Settings& s, const TempDir& d) {
         EXPECT_EQ(d.file("cache/temp"), s.config.cache);
         EXPECT_EQ(0700u, platform::statPath(s.config.cache).mode & 0777);
       }},
      {"no local vault", [](Settings& s, const TempDir&) { s.config.dolocal = 0; }, 0,
       [](const Settings&, const TempDir& d) { EXPECT_FALSE(platform::pathExists(d.file("vault"))); }},
      {"auxiliary cannot be made",
       [](Settings& s, const TempDir& d) {
         block(d.file("aux"));
         s.config.doauxiliary = 1;
         s.config.auxiliary = d.file("aux/sub");
       },
       4, [](const Settings& s, const TempDir&) { EXPECT_EQ(0, s.config.doauxiliary); }},
      {"local vault cannot be made", [](Settings& s, const TempDir& d) { block(s.config.vault = d.file("v")); }, 5,
       nullptr},
      {"plugins cannot be made", [](Settings& s, const TempDir& d) { block(s.config.plugins = d.file("p")); }, 6,
       nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    Settings s;
    folderRecord(s, dir);
    row.prepare(s, dir);
    // Neither start value is a valid outcome, so a success must actively set the error to 0 and a
    // return code must really arrive.
    uint32_t error = 12345;
    int result = -1;
    std::string log = vorn::test::captureOutput([&] { result = initFolders(s, error); });
    EXPECT_EQ(row.result, result);
    EXPECT_EQ(row.result == 0, error == 0) << error;
    if (row.result == 4) {
      EXPECT_NE(std::string::npos, log.find("Turning off Auxiliary vault synchronization since Microsoft System Error"));
    }
    // Rows without a check hold an empty std::function, and calling one would throw.
    if (row.check) row.check(s, dir);
  }
}

// The vault's remote folders in order; storage and keys both report 12.
TEST(SettingsLife, InitFoldersRemoteFolderRows) {
  const std::pair<const char*, int> rows[] = {{"logs", 7},     {"upgrade", 8},      {"meta", 9},     {"settings", 10},
                                              {"registration", 11}, {"storage", 12}, {"keys", 12}};
  for (const auto& [name, expected] : rows) {
    SCOPED_TRACE(name);
    TempDir dir;
    Settings s;
    folderRecord(s, dir);
    // The parent must exist before the blocking file can be written into it. The folders ahead of
    // the blocked one can still be made, so the code returned tells which step failed.
    ASSERT_EQ(0u, createDirectoryPath(dir.file("vault/vorn/acct")));
    block(dir.file(std::string("vault/vorn/acct/") + name));
    uint32_t error = 0;
    EXPECT_EQ(expected, initFolders(s, error));
    EXPECT_EQ(kErrorNotAFolder, error);
  }
}
