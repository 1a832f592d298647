// Files placed in a vault's upgrade folder, taken by the engine at its start.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/control/engine_fixture.h"
#include "engine/vaults/upkeep/archives/upgrade_retrieval.h"
#include "platform/fs/files.h"
#include "engine/control/upgrade/upgrade_fixture.h"

using namespace vorn;
using namespace vorn::test;

namespace {

TEST(UpgradeNames, OnlyThisInstallationsSettingsFilesAreTaken) {
  Settings s;
  s.config.baseName = "vorn";
  const std::pair<const char*, UpgradeFile> cases[] = {
      {"vorn.key", UpgradeFile::kKeyChain},     {"vorn.ini", UpgradeFile::kSettings},
      {"vorn.sel", UpgradeFile::kSelections},   {"vorn.rkey", UpgradeFile::kSealedKeys},
      {"vorn", UpgradeFile::kProgram},          {"vorn_scheduler", UpgradeFile::kProgram},
      {"vorn_gui.exe", UpgradeFile::kProgram},  {"../x", UpgradeFile::kRefused},
      {"..", UpgradeFile::kRefused},            {"sub/vorn.ini", UpgradeFile::kRefused},
      {"VORN.INI", UpgradeFile::kRefused},      {"testbandwidth.dat", UpgradeFile::kRefused},
      {"notes.txt", UpgradeFile::kRefused},     {"other.key", UpgradeFile::kRefused},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(kind, upgradeFileKind(s.config, name)) << name;
}

// A program folder whose settings name an upgrade key, and the vault's
// upgrade folder of this computer.
class UpgradeRun : public EngineFolder {
 protected:
  void SetUp() override {
    EngineFolder::SetUp();
    writeFile(dir.file("upgrade.pem"), signer.publicPem());
    writeIni({"upgradekey=" + dir.file("upgrade.pem")});
    runShell("mkdir -p '" + upgrade + "'");
  }
  // Places name in the upgrade folder, with its signature unless sig is null.
  void place(const std::string& name, const std::string& bytes, const Signer* sig) {
    writeFile(upgrade + "/" + name, bytes);
    if (sig) writeFile(upgrade + "/" + name + ".sig", sig->sign(bytes));
  }
  std::string left() {
    std::string names;
    runShell("cd '" + upgrade + "' && ls", &names);
    return names;
  }
  // A backup that gets as far as its before command.
  void readyForUpload() {
    ASSERT_EQ(0, run({"-pwe", "correct horse battery"}).status);
    runShell("mkdir -p '" + dir.file("data") + "'");
    writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + dir.file("data") + " /s\n");
  }
  std::string messages() { return sql("SELECT type || ': ' || msg FROM Message ORDER BY rowid;"); }
  // The INI file as the run left it, UTF-16 folded to bytes.
  std::string iniText() {
    std::string ini = readFile(dir.file("vorn.ini"));
    ini.erase(std::remove(ini.begin(), ini.end(), '\0'), ini.end());
    return ini;
  }

  Signer signer, stranger;
  std::string upgrade = vaultFolder() + "/vorn/acct/upgrade/example.com/pc-one";
};

// A good key chain is taken (the old one kept in "upgraded"); an INI file
// that does not load is never put in place and the run goes on with the old
// one; a program file and an unknown name are refused and stay in the vault.
TEST_F(UpgradeRun, TakesWhatLoadsAndRefusesTheRest) {
  const std::string oldKey = readFile(dir.file("vorn.key"));
  std::string newKey = oldKey;
  newKey[4 + 3 * 513 + 10] = static_cast<char>(newKey[4 + 3 * 513 + 10] ^ 0x33);  // the uninterpreted record
  place("vorn.key", newKey, &signer);
  place("vorn.ini", "[Info]\norganization=acme\nnosuchsetting=1\ndolocal=1\n", &signer);  // does not load
  place("vorn", "#!/bin/sh\necho replaced\n", &signer);
  place("notes.txt", "data", nullptr);
  const std::string program = readFile(dir.file("vorn"));

  EngineExit r = run({"-connect"});
  EXPECT_NE(std::string::npos, r.output.find("Connection test(s) completed successfully")) << r.output;
  EXPECT_EQ(newKey, readFile(dir.file("vorn.key")));
  // The run wrote its settings back (as UTF-16): the old ones.
  const std::string ini = iniText();
  EXPECT_NE(std::string::npos, ini.find("publicIPLookup\t=\t0")) << ini;
  EXPECT_EQ(std::string::npos, ini.find("nosuchsetting")) << ini;
  EXPECT_EQ(program, readFile(dir.file("vorn")));
  EXPECT_EQ("notes.txt\nvorn\nvorn.ini\nvorn.ini.sig\nvorn.sig\n", left());
  std::string kept;
  runShell("cd '" + dir.file("upgraded") + "' && ls | sed 's/^[0-9_]*-//' | sort", &kept);
  EXPECT_EQ("vorn.key\n", kept);
  const std::string log = messages();
  EXPECT_NE(std::string::npos, log.find("Error: New downloaded vorn.ini has errors (code ")) << log;
  for (const char* refused : {"[vorn] of vault 0 refused", "[notes.txt] of vault 0 refused"})
    EXPECT_NE(std::string::npos, log.find(refused)) << log;
}

// Whoever can write the vault cannot change the settings: a settings file
// without a signature, signed by another key, or arriving while no upgrade
// key is configured is refused and left in the vault; an empty INI file
// (which would leave the run to defaults) is refused even when signed.
TEST_F(UpgradeRun, SettingsWithoutAValidSignatureOrOrganizationChangeNothing) {
  const std::string marker = dir.file("before-ran");
  const std::string hostile = "[Info]\norganization=evil\n[Backup]\ndolocal=1\nvault=" + vaultFolder() +
                              "\nbefore=touch '" + marker + "'\n";
  struct Case {
    const char* what;
    std::string bytes;
    const Signer* sig;
    bool keyConfigured;
    const char* why;
  };
  const Case cases[] = {
      {"unsigned", hostile, nullptr, true, "it has no signature [vorn.ini.sig]"},
      {"signed by another key", hostile, &stranger, true, "does not verify against the upgrade public key"},
      {"no upgrade key", hostile, &signer, false, "no upgrade public key is configured"},
      {"empty, unsigned", "", nullptr, true, "it has no signature"},
      {"empty, signed", "", &signer, true, "New downloaded vorn.ini has errors (code -7)"},
  };
  readyForUpload();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeIni(c.keyConfigured ? std::vector<std::string>{"upgradekey=" + dir.file("upgrade.pem")}
                             : std::vector<std::string>{});
    runShell("rm -f '" + upgrade + "'/* '" + statusDB() + "'");
    place("vorn.ini", c.bytes, c.sig);
    run({"-upload"});
    EXPECT_FALSE(platform::pathExists(marker));
    const std::string ini = iniText();
    EXPECT_NE(std::string::npos, ini.find("organization\t=\tacme")) << ini;
    EXPECT_EQ(std::string::npos, ini.find("unspecified_organization")) << ini;
    EXPECT_NE(std::string::npos, left().find("vorn.ini\n"));
    EXPECT_NE(std::string::npos, messages().find(c.why)) << messages();
  }
}

// A signed INI file is taken and in force at once, but its before command
// is set aside, never run; the file and its signature leave the vault.
TEST_F(UpgradeRun, ASignedIniIsTakenWithoutItsCommands) {
  const std::string marker = dir.file("before-ran");
  readyForUpload();
  place("vorn.ini",
        "[Info]\norganization=beta\npublicIPLookup=0\nupgradekey=" + dir.file("upgrade.pem") +
            "\n[Backup]\ndolocal=1\ndoremote=0\nvault=" + vaultFolder() + "\nbefore=touch '" + marker + "'\n",
        &signer);
  const EngineExit r = run({"-upload"});
  EXPECT_FALSE(platform::pathExists(marker));
  EXPECT_NE(std::string::npos, r.output.find("they are not in force")) << r.output;
  const std::string ini = iniText();
  EXPECT_NE(std::string::npos, ini.find("organization\t=\tbeta")) << ini;
  EXPECT_EQ(std::string::npos, ini.find("touch")) << ini;
  EXPECT_NE(std::string::npos, readFile(dir.file("vorn.ini.commands")).find("before=touch '" + marker + "'"));
  EXPECT_EQ("", left());
}

}  // namespace
