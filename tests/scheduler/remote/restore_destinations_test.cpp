// Every way of starting a restore holds its destination to the same rules:
// the console's restore, the portal's restore (RSTRDATA), the engine command
// lines the portal sends (CMDLINE) and the engine's own restore options,
// which only root's command line reaches with an empty destination (the
// original paths).
#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/control/backed_up_fixture.h"
#include "engine/foundation/config/restore_destinations.h"
#include "scheduler/remote/restore_start.h"
#include "scheduler/remote/rmgr_cmdline.h"

namespace vorn::test {
namespace {

std::string jsonText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

using RestoreDestinations = BackedUpFolder;

TEST_F(RestoreDestinations, EveryEntryPointRefusesTheSameDestinations) {
  writeFile(dir.file("a-file"), "not a folder");
  ASSERT_EQ(0, ::symlink("/", dir.file("to-root").c_str()));
  struct Case {
    std::string destination;
    bool folderAccepted;  // by the console and the portal
    bool engineAccepted;  // by the engine's own options
  };
  const Case cases[] = {
      {"/", false, false},
      {"//", false, false},
      {"/./", false, false},
      {dir.file("to-root"), false, false},
      {"/proc/self/cwd", false, false},
      {"/proc/sys/kernel", false, false},
      {"/sys/kernel/out", false, false},
      {"/dev/shm/out", false, false},
      {"relative/out", false, false},
      {dir.file("a/../out"), false, false},
      {dir.file("o\nut"), false, false},
      {vaultFolder() + "/inside", false, false},
      {dir.path(), false, false},  // holds the vault
      {dir.file("a-file/below"), false, false},
      {"", false, true},  // the original paths
      {dir.file("new/deeper/out"), true, true},
  };
  const std::string local = s->config.computer + "@" + s->config.domain + " (local)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    EXPECT_EQ(c.folderAccepted,
              restoreDestinationRefusal(s->config, c.destination, OriginalPaths::kRefused).empty());  // the console
    const std::string request = "{\"computer\":" + jsonText(local) + ",\"destination\":" + jsonText(c.destination) +
                                ",\"RestoreList\":[{\"path\":\"/nothing-such\",\"recurse\":1}],\"OverWrite\":0,"
                                "\"RestoreDate\":0,\"RestoreType\":0,\"AllVersion\":1}";
    std::string why;
    EXPECT_EQ(c.folderAccepted, remote::portalRestoreAllowed(request, s->config, why)) << why;
    EXPECT_EQ(c.folderAccepted,
              remote::rmgrCommandAllowed(s->config, {"-r", c.destination, "/nothing-such", "1", "M", "0"}, why))
        << why;
    const EngineExit r = run({"-r", c.destination, "/nothing-such", "1", "M", "0"});
    EXPECT_EQ(!c.engineAccepted, r.output.find("is refused") != std::string::npos) << r.output;
    if (!c.engineAccepted) {
      EXPECT_EQ(exitByte(87), r.status) << r.output;
    }
  }
  EXPECT_FALSE(platform::pathExists(dir.file("new"))) << "a check made a folder";
}

// A quote around a command line's destination would be taken off by the
// engine after the check: refused.
TEST(RestoreDestinationQuotes, ACommandLineDestinationInQuotesIsRefused) {
  Settings s;
  std::string why;
  EXPECT_TRUE(remote::rmgrCommandAllowed(s.config, {"-rall", "/tmp/out", "/data", "1", "0"}, why)) << why;
  EXPECT_FALSE(remote::rmgrCommandAllowed(s.config, {"-rall", "\"/\"", "/data", "1", "0"}, why));
  EXPECT_FALSE(remote::rmgrCommandAllowed(s.config, {"-rall", "'/tmp/out", "/data", "1", "0"}, why));
}

}  // namespace
}  // namespace vorn::test
