// Two computers of one account on this machine: two program folders (each
// a copy of the built engine) whose INI files name one shared local vault
// folder, as two computers that back up to the same network share.
// Computer A is pc-one, computer B pc-two, both in example.com, each with
// its own encryption key.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/control/backed_up_fixture.h"
#include "engine/control/engine_fixture.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/text/text.h"
#include "platform/fs/files.h"

namespace vorn::test {

// One program folder, run through the engine fixture's helpers.
class ProgramFolder : public EngineFolder {
 public:
  using EngineFolder::SetUp;
  using EngineFolder::TearDown;
  void TestBody() override {}
};

class TwoComputers : public ::testing::Test {
 protected:
  void SetUp() override {
    a.SetUp();
    b.SetUp();
    vault = shared.file("vault");
    tree = shared.file("tree");
    configure(a, "pc-one", "key of computer A");
    configure(b, "pc-two", "key of computer B");
  }
  void TearDown() override {
    b.TearDown();
    a.TearDown();
  }

  void configure(ProgramFolder& f, const std::string& computer, const std::string& key,
                 const std::vector<std::string>& extraLines = {}) {
    writeIni(f, extraLines);
    Settings keys;
    keys.config.path = f.dir.path();
    keys.config.baseName = "vorn";
    ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, 0, kKcIdentity, "", computer, "acct", "example.com", "",
                                  "", 0, 0));
    ASSERT_EQ(0, f.run({"-pwe", key}).status);
  }

  void writeIni(ProgramFolder& f, const std::vector<std::string>& extraLines = {}) {
    std::string ini = "[Info]\norganization=acme\npublicIPLookup=0\n[Backup]\ndolocal=1\ndoremote=0\nvault=" + vault +
                      "\n";
    for (const std::string& line : extraLines) ini += line + "\n";
    writeFile(f.dir.file("vorn.ini"), ini);
  }

  // A's tree, selected and backed up with "-upload" (which archives its
  // key chain, settings, catalogues and logs into the vault).
  void backUpA() {
    std::filesystem::create_directories(tree + "/docs/deep");
    writeFile(tree + "/docs/one.txt", "one\n");
    writeFile(tree + "/docs/deep/two.bin", noise(1536 * 1024 + 17, 7));
    writeFile(tree + "/name with spaces \xC3\xA9.txt", "spaces\n");
    writeFile(a.dir.file("vorn.sel"), "[Everyday]\n+ " + tree + " /s\n");
    const EngineExit up = a.run({"-upload", "0"});
    ASSERT_EQ(0, up.status) << up.output;
  }

  // The meta and settings folders of a computer in the vault.
  std::string accountFolder(const std::string& kind, const std::string& computer,
                            const std::string& domain = "example.com") const {
    return vault + "/vorn/acct/" + kind + "/" + domain + "/" + computer;
  }

  // The files of the program folder that a take-over replaces and that a
  // run leaves alone otherwise (status.db gets the run's own session).
  std::map<std::string, std::string> takenOverFiles(ProgramFolder& f) const {
    std::map<std::string, std::string> out;
    for (const char* name : {"vorn.key", "vorn.ini", "vorn.sel", "fs.db", "vault0000.db"})
      if (platform::pathExists(f.dir.file(name))) out[name] = readFile(f.dir.file(name));
    return out;
  }

  // The computers whose sessions status.db holds, one line each.
  std::string sessionComputers(ProgramFolder& f) {
    return f.sql("SELECT DISTINCT computer FROM Session ORDER BY computer;");
  }

  // Does the session log (UTF-16LE HTML) hold the text?
  static bool logHolds(const std::string& log, const std::string& text) {
    std::string wide;
    return utf8ToUtf16leBytes(text, wide) == 0 && readFile(log).find(wide) != std::string::npos;
  }

  static uint32_t modeOf(const std::string& path) { return platform::statPath(path).mode & 0777; }

  ProgramFolder a, b;
  TempDir shared;
  std::string vault, tree;
};

}  // namespace vorn::test
