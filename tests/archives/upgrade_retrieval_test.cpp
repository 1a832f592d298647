// Files placed in a vault's upgrade folder, taken by the engine at its start.
#include <gtest/gtest.h>

#include <algorithm>

#include "control/engine_fixture.h"
#include "engine/vaults/upgrade_retrieval.h"

using namespace vorn;
using namespace vorn::test;

namespace {

TEST(UpgradeNames, OnlyThisInstallationsSettingsFilesAreTaken) {
  Settings s;
  s.baseName = "vorn";
  const std::pair<const char*, UpgradeFile> cases[] = {
      {"vorn.key", UpgradeFile::kKeyChain},     {"vorn.ini", UpgradeFile::kSettings},
      {"vorn.sel", UpgradeFile::kSelections},   {"vorn.rkey", UpgradeFile::kSealedKeys},
      {"vorn", UpgradeFile::kProgram},          {"vorn_scheduler", UpgradeFile::kProgram},
      {"vorn_gui.exe", UpgradeFile::kProgram},  {"../x", UpgradeFile::kRefused},
      {"..", UpgradeFile::kRefused},            {"sub/vorn.ini", UpgradeFile::kRefused},
      {"VORN.INI", UpgradeFile::kRefused},      {"testbandwidth.dat", UpgradeFile::kRefused},
      {"notes.txt", UpgradeFile::kRefused},     {"other.key", UpgradeFile::kRefused},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(kind, upgradeFileKind(s, name)) << name;
}

using UpgradeRun = EngineFolder;

// A good key chain is taken (the old one kept in "upgraded"); an INI file
// that does not load is put back and the run goes on with the old one; a
// program file and an unknown name are refused and stay in the vault.
TEST_F(UpgradeRun, TakesWhatLoadsAndRefusesTheRest) {
  const std::string upgrade = vaultFolder() + "/vorn/acct/upgrade/example.com/pc-one";
  runShell("mkdir -p '" + upgrade + "'");
  const std::string oldKey = readFile(dir.file("vorn.key"));
  std::string newKey = oldKey;
  newKey[4 + 3 * 513 + 10] = static_cast<char>(newKey[4 + 3 * 513 + 10] ^ 0x33);  // the uninterpreted record
  writeFile(upgrade + "/vorn.key", newKey);
  writeFile(upgrade + "/vorn.ini", "[Info]\norganization=acme\nnosuchsetting=1\ndolocal=1\n");  // does not load
  writeFile(upgrade + "/vorn", "#!/bin/sh\necho replaced\n");
  writeFile(upgrade + "/notes.txt", "data");
  const std::string program = readFile(dir.file("vorn"));

  EngineExit r = run({"-connect"});
  EXPECT_NE(std::string::npos, r.output.find("Connection test(s) completed successfully")) << r.output;
  EXPECT_EQ(newKey, readFile(dir.file("vorn.key")));
  // The run wrote its settings back (as UTF-16): the old ones.
  std::string ini = readFile(dir.file("vorn.ini"));
  ini.erase(std::remove(ini.begin(), ini.end(), '\0'), ini.end());
  EXPECT_NE(std::string::npos, ini.find("publicIPLookup\t=\t0")) << ini;
  EXPECT_EQ(std::string::npos, ini.find("nosuchsetting")) << ini;
  EXPECT_EQ(program, readFile(dir.file("vorn")));
  std::string left, kept;
  runShell("cd '" + upgrade + "' && ls", &left);
  EXPECT_EQ("notes.txt\nvorn\nvorn.ini\n", left);
  runShell("cd '" + dir.file("upgraded") + "' && ls | sed 's/^[0-9_]*-//' | sort", &kept);
  EXPECT_EQ("vorn.ini\nvorn.key\n", kept);
  const std::string messages = sql("SELECT type || ': ' || msg FROM Message ORDER BY rowid;");
  EXPECT_NE(std::string::npos, messages.find("Error: New downloaded vorn.ini has errors (code ")) << messages;
  for (const char* refused : {"[vorn] of vault 0 refused", "[notes.txt] of vault 0 refused"})
    EXPECT_NE(std::string::npos, messages.find(refused)) << messages;
}

}  // namespace
