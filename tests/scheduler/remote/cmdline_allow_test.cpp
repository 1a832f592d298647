// Which engine command lines a portal may run: the safe options always, the
// ones that overwrite, mail elsewhere or replace the programs only with the
// INI's leave, and nothing that reads or changes keys and settings.
#include <gtest/gtest.h>

#include "scheduler/remote/rmgr_cmdline.h"

namespace vorn::remote {
namespace {

TEST(RmgrCmdline, AllowList) {
  struct Case {
    std::vector<std::string> args;
    int32_t allow;
    bool allowed;
  };
  const Case cases[] = {
      {{"-upload", "1"}, 0, true},
      {{"-sel"}, 0, true},
      {{"-sel", "extra", "more"}, 0, false},
      {{"-rall", "/tmp/out", "/data", "1", "0"}, 0, true},
      {{"-rall", "/tmp/out", "/data", "1", "1"}, 0, false},
      {{"-rall", "/tmp/out", "/data", "1", "1"}, kRmgrAllowRestoreOverwrite, true},
      {{"-rnew", "/o", "/d", "2024-01-31+17:45:00", "1", "B", "true"}, 0, false},
      {{"-r", "/o", "/d", "1", "M", "0", "corp", "pc9", "/c/restore/a/meta/corp/pc9"}, 0, true},
      {{"-r", "/o", "/d", "1", "M"}, 0, false},
      {{"-support", "help@example.com"}, 0, true},
      {{"-support", "someone@example.net", "confirm"}, 0, false},
      {{"-support", "someone@example.net", "confirm"}, kRmgrAllowSupportAddress, true},
      {{"-upgrade"}, 0, false},
      {{"-forceupgrade"}, kRmgrAllowUpgrade, true},
      {{"-checkupgrade"}, 0, false},
      {{"-checkupgrade", "1"}, kRmgrAllowUpgrade, true},
      {{"-pwk", "secret"}, 7, false},
      {{"-settings", "before", "rm -rf /"}, 7, false},
      {{"-dump", "-"}, 7, false},
      {{"-db", "fs.db"}, 7, false},
      {{"-impersonate", "corp", "pc9"}, 7, false},
      {{"-unzip", "/tmp/a.zip"}, 7, false},
      {{"-upload; rm -rf /"}, 7, false},
      {{std::string("-sel\0x", 6)}, 7, false},
      {{}, 7, false},
  };
  for (const Case& c : cases) {
    Settings s;
    s.config.rmgrallow = c.allow;
    std::string why;
    EXPECT_EQ(c.allowed, rmgrCommandAllowed(s.config, c.args, why))
        << (c.args.empty() ? "" : c.args[0]) << " " << c.allow;
    EXPECT_EQ(c.allowed, why.empty()) << why;
  }
}

}  // namespace
}  // namespace vorn::remote
