// The engine in a program folder of its own, ready to back up: an encryption
// key, a selections file and the session log read back as UTF-8.
#pragma once
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/control/engine_fixture.h"

namespace vorn::test {

class SnapshotEngine : public EngineFolder {
 protected:
  void SetUp() override {
    EngineFolder::SetUp();
    ASSERT_EQ(0, run({"-pwe", "correct horse battery"}).status);
  }
  void TearDown() override {
    unsetenv("VORN_SNAPSHOT_SCRIPT");
    EngineFolder::TearDown();
  }

 public:
  void selectFolder(const std::string& folder) { writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + folder + " /s\n"); }

  // Every session log of the folder, as UTF-8.
  std::string sessionLog() {
    std::string log;
    runShell("for f in '" + dir.file("logs") + "'/*.html; do iconv -f UTF-16 -t UTF-8 \"$f\"; done", &log);
    return log;
  }

  // Data to back up lives outside the program folder, which a backup
  // always leaves out.
  TempDir outside;

  // The file restored below a fresh destination by "-r" (newest version).
  std::string restored(const std::string& path, const std::string& name) {
    const std::string dest = dir.file("restored-" + name) + "/";
    const EngineExit exit = run({"-r", dest, path, "1", "M", "1"});
    EXPECT_EQ(0, exit.status) << exit.output;

    std::string found;
    runShell("find '" + dest + "' -type f -name '" + name + "'", &found);
    while (!found.empty() && found.back() == '\n') found.pop_back();
    return found.empty() ? std::string() : readFile(found);
  }

  // A writer description in the program's writers folder.
  void describeWriter(const std::string& file, const std::string& text) {
    runShell("mkdir -p '" + dir.file("writers") + "'");
    writeFile(dir.file("writers") + "/" + file, text);
  }
};

}  // namespace vorn::test
