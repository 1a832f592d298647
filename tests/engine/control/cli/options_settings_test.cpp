// "-settings" and "-ini": what reaches the INI file, what is refused without
// touching it, and that a record the start-up could not fill from the file
// never overwrites the file's settings with defaults.
#include <gtest/gtest.h>

#include "engine/foundation/config/ini.h"
#include "option_fixture.h"
#include "platform/fs/files.h"

namespace vorn {
namespace {

using test::OptionRun;
using test::readFile;
using test::writeFile;

constexpr const char* kRefused = "Error: Unable to update setting. Please check key and value are correct.\n";

class SettingsOptions : public test::OptionFixture {
 protected:
  std::string ini() { return dir.file("vorn.ini"); }
  std::unique_ptr<Settings> fromFile() {
    auto r = freshRecord();
    EXPECT_EQ(0, parseINI(r->config, ini()));
    return r;
  }
};

TEST_F(SettingsOptions, KnownKeysAreWritten) {
  EXPECT_EQ(0, run(option_settings, {"-settings", "vault", "\"/srv/vorn vault\""}).rc);
  EXPECT_EQ(0, run(option_settings, {"-settings", "DOLOCAL", "1"}).rc);
  auto r = fromFile();
  EXPECT_EQ("/srv/vorn vault", r->config.vault);
  EXPECT_EQ(1, r->config.dolocal);
}

TEST_F(SettingsOptions, RefusedKeysLeaveTheFileAlone) {
  ASSERT_EQ(0, run(option_settings, {"-settings", "organization", "Example"}).rc);
  const std::string before = readFile(ini());
  // A key with bounds says which values it takes.
  const struct {
    std::string key, value, allowed;
  } rows[] = {{"nosuchkey", "1", ""},
              {"", "Other", ""},
              {"monfri", "noon", "Allowed values: monfrihr [0..23], monfrimin [0..59]\n"},
              {"retention", "0", "Allowed values: retention [1..]\n"},
              {"compr", "10", "Allowed values: compression [0..9]\n"}};
  for (const auto& row : rows) {
    OptionRun r = run(option_settings, {"-settings", row.key, row.value});
    EXPECT_EQ(-1, r.rc) << row.key;
    EXPECT_EQ(kRefused + row.allowed, r.out) << row.key;
  }
  EXPECT_EQ(before, readFile(ini()));
}

TEST_F(SettingsOptions, FileSettingsSurviveARecordThatMissedThem) {
  // As when the start-up stopped before it read the INI file: the record
  // holds defaults only.
  ASSERT_EQ(0, run(option_settings, {"-settings", "vault", "/data/vault"}).rc);
  s = freshRecord();
  ASSERT_EQ(0, run(option_settings, {"-settings", "dolocal", "1"}).rc);
  EXPECT_EQ("/data/vault", fromFile()->config.vault);

  // A file that cannot be read is left exactly as it is.
  const std::string broken = "vault=/data/\xff\xfe\xfd\r\n";
  writeFile(ini(), std::string("\xC3", 1) + broken);
  OptionRun r = run(option_settings, {"-settings", "dolocal", "0"});
  EXPECT_EQ(-1, r.rc);
  EXPECT_NE(std::string::npos, r.out.find("cannot be read (-3); it is left as it is\n"));
  EXPECT_EQ(std::string("\xC3", 1) + broken, readFile(ini()));
  EXPECT_NE(0, run(option_ini, {"-ini", "a", "b", "c", "d", "e", "f", "-1"}).rc);
  EXPECT_EQ(std::string("\xC3", 1) + broken, readFile(ini()));
}

TEST_F(SettingsOptions, UserDetails) {
  s->config.hidekeys = 1;
  EXPECT_EQ(0, run(option_ini, {"-ini", "'Ann'", "Lee", "555 0100", "ann@example.org", "\"Example Ltd\"", "EX-1",
                                "-1"}).rc);
  auto r = fromFile();
  EXPECT_EQ("Ann", r->config.userfirstname);
  EXPECT_EQ("Lee", r->config.userlastname);
  EXPECT_EQ("555 0100", r->config.userphone);
  EXPECT_EQ("ann@example.org", r->config.useremail);
  EXPECT_EQ("Example Ltd", r->config.organization);
  EXPECT_EQ("EX-1", r->config.billcode);
  EXPECT_EQ(1, r->config.hidekeys);  // -1 keeps it
  EXPECT_EQ(0, run(option_ini, {"-ini", "Ann", "Lee", "", "", "Example Ltd", "EX-1", "0"}).rc);
  EXPECT_EQ(0, fromFile()->config.hidekeys);
}

}  // namespace
}  // namespace vorn
