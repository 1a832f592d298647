// readINI on a program folder of its own with a fixture INI file and key
// chain: the filled record, the folders and catalogues it makes, each way it
// can fail, a restore from another computer's catalogues, and the settings
// that reach it from the INI (crypto defaults, pending values).
#include "engine/foundation/setup/read_ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

#include "engine/foundation/config/crypto_defaults.h"
#include "engine/foundation/config/ini.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/keys/secret_records.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/settings_life.h"
#include "engine/foundation/setup/free_ini.h"
#include "engine/foundation/config/vault_slot_rule.h"
#include "engine/foundation/text/text.h"
#include "platform/fs/files.h"
#include "platform/process/program.h"
#include "platform/standins/registry.h"
#include "foundation_test_helpers.h"
#include "support/test_support.h"

namespace vorn {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

const char* const kRemoteNames[kRemotePaths] = {"vault", "logs", "upgrade", "meta", "settings", "registration",
                                                "storage", "keys"};

bool isDir(const std::string& path) { return platform::statPath(path).isDir; }
bool exists(const std::string& path) { return platform::pathExists(path); }

// A program folder with an INI file and a key chain: this computer is
// pc-one@example.com of account acct; slot 1 is an S3 vault and slot 2 an FTP
// one (a method that stores nothing), both marked for use; slot 3 is a
// winsvc vault that is not.
class Install {
 public:
  explicit Install(const std::string& recordKeyText = std::string(kBuiltInRecordKeyText)) {
    setenv("VORN_PROGRAM_FOLDER", dir.path().c_str(), 1);
    base = platform::programBaseName();
    writeIni("");
    Settings k;
    k.config.path = dir.path();
    k.config.baseName = base;
    k.config.crypto.recordKeyText = recordKeyText;
    EXPECT_EQ(0,
              setKeyChainEntry(k.config, k.secrets, 0, kKcIdentity, "", "PC-One", "Acct", "Example.COM", "", "", 0, 0));
    EXPECT_EQ(0,
              setKeyChainEntry(k.config, k.secrets, 1, 1, "cloud", "s3.example", "AKIA", "s3-secret", "", "1", 443, 0));
    EXPECT_EQ(0, setKeyChainEntry(k.config, k.secrets, 2, 2, "ftp", "ftp.example", "", "", "", "2", 21, 0));
    EXPECT_EQ(0, setKeyChainEntry(k.config, k.secrets, 3, 5, "server", "win.example", "", "", "", "0", 443, 443));
  }
  ~Install() {
    freeINI(*s);
    unsetenv("VORN_PROGRAM_FOLDER");
  }

  std::string file(const std::string& name) const { return dir.file(name); }
  std::string ini() const { return file(base + ".ini"); }
  std::string keyFile() const { return file(base + ".key"); }
  void writeIni(const std::string& extra) const {
    writeFile(ini(), "organization=Org\r\npublicIPLookup=0\r\ndolocal=1\r\n" + extra);
  }
  // A file where a folder is wanted.
  std::string blocker() const {
    writeFile(file("blocker"), "not a folder");
    return file("blocker");
  }

  int read(bool quiet = false, const std::string& dbFolder = "") {
    std::string* d = sourceDomain.empty() ? nullptr : &sourceDomain;
    std::string* c = sourceComputer.empty() ? nullptr : &sourceComputer;
    return readINI(*s, quiet, dbFolder, d, c, folderFailure, localVaultFailure);
  }

  // The session log of the run, as UTF-8.
  std::string log() const {
    std::string bytes = s->config.log.empty() ? std::string() : readFile(s->config.log), text;
    if (bytes.size() >= 2) {
      EXPECT_EQ(0, utf16leBytesToUtf8(bytes.substr(2), text));
    }
    return text;
  }

  std::string remotePrefix() const { return asciiLower(base) + "/acct/"; }

  TempDir dir;
  std::string base;
  std::unique_ptr<Settings> s = std::make_unique<Settings>();
  std::string sourceDomain, sourceComputer;
  bool folderFailure = true, localVaultFailure = true;
};

TEST(ReadIni, FillsTheRecordAndOpensTheCatalogues) {
  Install in;
  ASSERT_EQ(0u, platform::regSetDword("SOFTWARE\\" + in.base + "_scheduler", "TCPPort", 4321));
  in.writeIni("debug=1\r\ncache=" + in.file("c/") + "\r\n");
  ASSERT_EQ(0, in.read());
  Settings& s = *in.s;
  EXPECT_FALSE(in.folderFailure);
  EXPECT_FALSE(in.localVaultFailure);

  EXPECT_EQ("acct", s.config.account);
  EXPECT_EQ("pc-one", s.config.computer);
  EXPECT_EQ("example.com", s.config.domain);
  for (int i = 0; i < kRemotePaths; ++i) {
    EXPECT_EQ(in.remotePrefix() + kRemoteNames[i] + "/example.com/pc-one", s.config.remotePaths[i]);
    EXPECT_TRUE(isDir(in.file("vault/" + s.config.remotePaths[i]))) << s.config.remotePaths[i];
  }
  EXPECT_TRUE(isDir(in.file("logs")));
  EXPECT_EQ(in.file("c"), s.config.cache);  // without its trailing slash
  EXPECT_TRUE(isDir(in.file("c")));
  EXPECT_EQ(128, s.config.pausespeed);      // a run default the INI did not set
  EXPECT_EQ(in.file(in.base + ".sel"), s.config.selPath);
  EXPECT_EQ(4321, s.config.GUITCP);
  EXPECT_EQ("?.?.?.?", s.config.IP);
  EXPECT_FALSE(s.config.OS.empty());
  EXPECT_TRUE(exists(in.file("LEGAL.TXT")));
  EXPECT_EQ("", readFile(in.file(in.base + ".inp")));  // created empty

  // The billing code, cross-checked: SHA-256 of "ACCTORG" in UTF-16LE, the
  // last eight bytes as a number in upper-case hexadecimal.
  std::string hex;
  ASSERT_EQ(0, test::runShell("python3 -c \"import hashlib;d=hashlib.sha256('ACCTORG'.encode('utf-16-le')).digest();"
                              "print('%X'%int.from_bytes(d[24:],'big'))\"",
                              &hex));
  EXPECT_EQ(in.base + hex.substr(0, hex.find('\n')), s.config.billcode);

  // status.db, fs.db, the local vault's and the S3 slot's databases; the FTP
  // slot is dropped for the run (the key chain's flags still want it), the
  // winsvc slot is not in use.
  EXPECT_EQ(3, s.config.rindices);
  EXPECT_EQ(1, remoteSlotsInUse(s));
  EXPECT_NE(kDBClosed, s.catalogues.statusDB.mode);
  EXPECT_EQ(in.file("fs.db"), s.catalogues.fsDB.path);
  EXPECT_NE(kDBClosed, s.catalogues.vaultDB[0].mode);
  EXPECT_EQ(in.file("vault0101.db"), s.catalogues.vaultDB[1].path);
  EXPECT_EQ(kDBClosed, s.catalogues.vaultDB[2].mode);
  EXPECT_EQ(kDBClosed, s.catalogues.vaultDB[3].mode);
  for (const char* f : {"status.db", "fs.db", "vault0000.db", "vault0101.db"}) EXPECT_TRUE(exists(in.file(f))) << f;
  EXPECT_FALSE(exists(in.file("vault0202.db")));
  EXPECT_NE(std::string::npos,
            in.log().find("vault slot 2 [ftp] uses method 2, which stores no data; the slot is not used"));

  // The logger follows the record until freeINI lets go of it.
  EXPECT_EQ(s.config.log, sessionLogPath());
  EXPECT_EQ(0, s.config.log.rfind(in.file("logs/"), 0));
  EXPECT_EQ(1, debugLogging());
  logMessage(nullptr, kLogFatal, "a fatal line");
  EXPECT_EQ(1, s.run.fatalFlag.load());
  s.config.selections[2].push_back({});
  freeINI(s);
  EXPECT_EQ("", sessionLogPath());
  EXPECT_EQ(0, debugLogging());
  EXPECT_EQ(kDBClosed, s.catalogues.statusDB.mode);
  EXPECT_EQ(kDBClosed, s.catalogues.fsDB.mode);
  EXPECT_EQ(kDBClosed, s.catalogues.vaultDB[1].mode);
  EXPECT_TRUE(s.config.selections[2].empty());
}

struct FailureRow {
  const char* name;
  bool quiet;
  std::function<void(Install&)> prepare;
  int result;
  std::function<void(Install&)> check;
  const char* printed = nullptr;  // a text the run prints ({ini} = the INI file), or "" for none at all
};

TEST(ReadIni, FailureRows) {
  const FailureRow rows[] = {
      {"no INI file, quiet", true, [](Install& in) { EXPECT_TRUE(platform::removeFile(in.ini()).ok()); },
       kReadIniNoIni, nullptr, ""},
      {"no INI file", false, [](Install& in) { EXPECT_TRUE(platform::removeFile(in.ini()).ok()); }, kReadIniNoIni,
       nullptr, "ERROR: Unable to open INI file in parseINI() [{ini}]"},
      {"empty organization", false, [](Install& in) { in.writeIni("organization=\r\n"); }, kReadIniNoOrganization,
       nullptr, "No organization specified in INI file [{ini}]"},
      {"an INI syntax error", false, [](Install& in) { in.writeIni("compression=99\r\n"); }, -101, nullptr},
      {"no key chain", false, [](Install& in) { EXPECT_TRUE(platform::removeFile(in.keyFile()).ok()); },
       kKeyChainNoFile, [](Install& in) { EXPECT_EQ(0, in.s->config.dolocal); }},  // stops before the INI file
      {"a key chain of another type", false,
       [](Install& in) { writeFile(in.keyFile(), std::string("\x01\x00\x08\x00", 4) + std::string(30932, '\0')); },
       kKeyChainBadType, nullptr},
      {"a key chain whose records do not decode", false,
       [](Install& in) {
         // Made under a record key text the INI file does not name.
         Settings k;
         k.config.path = in.dir.path();
         k.config.baseName = in.base;
         k.config.crypto.recordKeyText = std::string(40, 'q');
         EXPECT_TRUE(platform::removeFileIfPresent(in.keyFile()).ok());
         ASSERT_EQ(0, setKeyChainEntry(k.config, k.secrets, 0, kKcIdentity, "", "PC-Two", "Other", "Example.NET", "",
                                       "", 0, 0));
       },
       kKeyChainUndecodable,
       [](Install& in) {
         EXPECT_NE(std::string::npos, in.log().find("holds records that do not decode")) << in.log();
         EXPECT_EQ(kDBClosed, in.s->catalogues.fsDB.mode);
         EXPECT_FALSE(exists(in.file("fs.db")));
       }},
      {"crypto settings readable by others", false,
       [](Install& in) {
         std::string conf = cryptoDefaultsPath(in.dir.path(), in.base);
         writeFile(conf, "keychainpassword=x\n");
         chmod(conf.c_str(), 0644);
       },
       kReadIniCryptoDefaults, nullptr},
      {"status.db cannot be opened", false, [](Install& in) { mkdir(in.file("status.db").c_str(), 0755); },
       kReadIniStatusDB,
       [](Install& in) {
         EXPECT_NE(std::string::npos, in.log().find("encountered in opening internal status database, filename [" +
                                                    in.file("status.db") + "], SQL error "));
       }},
      {"fs.db cannot be opened", false, [](Install& in) { mkdir(in.file("fs.db").c_str(), 0755); }, kReadIniFSDB,
       [](Install& in) { EXPECT_NE(kDBClosed, in.s->catalogues.statusDB.mode); }},
      {"a vault database cannot be opened", false, [](Install& in) { mkdir(in.file("vault0101.db").c_str(), 0755); },
       kReadIniVaultDB,
       [](Install& in) {
         EXPECT_NE(std::string::npos, in.log().find("encountered in opening storage DB, filename [" +
                                                    in.file("vault0101.db") + "], SQL error "));
       }},
      {"logs folder cannot be made", false, [](Install& in) { in.writeIni("logs=" + in.blocker() + "/logs\r\n"); },
       kReadIniFolderFailure,
       [](Install& in) {
         EXPECT_TRUE(in.folderFailure);
         EXPECT_EQ(in.file("cache/logs"), in.s->config.logs);
         EXPECT_NE(kDBClosed, in.s->catalogues.fsDB.mode);  // the databases were opened first
         EXPECT_NE(kDBClosed, in.s->catalogues.vaultDB[1].mode);
         EXPECT_NE(std::string::npos, in.log().find("when trying to access logs folder [" + in.file("blocker/logs") +
                                                    "] so trying [" + in.file("cache/logs") + "] instead."));
       }},
      {"logs folder cannot be made, quiet", true,
       [](Install& in) { in.writeIni("logs=" + in.blocker() + "/logs\r\n"); }, kReadIniFolderFailure,
       [](Install& in) {
         EXPECT_TRUE(in.folderFailure);
         EXPECT_EQ(std::string::npos, in.log().find("when trying to access logs folder"));
       }},
      {"cache folder cannot be made", false, [](Install& in) { in.writeIni("cache=" + in.blocker() + "\r\n"); },
       kReadIniFolderFailure,
       [](Install& in) {
         EXPECT_EQ(in.file("cache/temp"), in.s->config.cache);
         EXPECT_NE(std::string::npos,
                   in.log().find("when trying to access cache folder [" + in.file("blocker") + "]."));
       }},
      {"local vault folder cannot be made", false, [](Install& in) { in.writeIni("vault=" + in.blocker() + "\r\n"); },
       0,
       [](Install& in) {
         EXPECT_TRUE(in.localVaultFailure);
         EXPECT_FALSE(in.folderFailure);
         EXPECT_FALSE(slotInUse(*in.s, 0));
         EXPECT_EQ(1, in.s->config.dolocal);  // what the INI file says, for any write back
         EXPECT_EQ(kDBClosed, in.s->catalogues.vaultDB[0].mode);
         EXPECT_NE(kDBClosed, in.s->catalogues.vaultDB[1].mode);
       }},
      {"restore names that are no folder names", false,
       [](Install& in) {
         in.sourceDomain = "..";
         in.sourceComputer = "pc";
       },
       kReadIniBadSourceName, nullptr},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    Install in;
    row.prepare(in);
    if (row.printed) {
      // After an earlier session log, readINI's freeINI sends the lines to
      // the console until the new session log is set (as in LaterIniKeys).
      setSessionLogPath(in.file("earlier.html"));
      setLogHeaderPending(true);
      logLineBreak();
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(row.result, in.read(row.quiet));
    const std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    if (row.check) row.check(in);
    if (!row.printed) continue;
    if (*row.printed == '\0') {
      EXPECT_EQ("", printed);
    } else {
      EXPECT_NE(std::string::npos, printed.find(test::replaceAll(row.printed, "{ini}", in.ini()))) << printed;
    }
  }
}

// Restoring another computer's backups: its vault folder, this computer's
// other folders, its catalogues from the given folder; the caller's strings
// receive this computer's names.
TEST(ReadIni, RestoreFromAnotherComputersCatalogues) {
  Install in;
  const std::string dbFolder = in.file("other");
  ASSERT_EQ(0, mkdir(dbFolder.c_str(), 0755));
  in.sourceDomain = "Src-Dom";
  in.sourceComputer = "Src-PC";
  ASSERT_EQ(0, in.read(false, dbFolder));
  Settings& s = *in.s;
  EXPECT_EQ("Src-Dom", s.config.domain);
  EXPECT_EQ("Src-PC", s.config.computer);
  EXPECT_EQ("example.com", in.sourceDomain);
  EXPECT_EQ("pc-one", in.sourceComputer);
  EXPECT_EQ(in.remotePrefix() + "vault/src-dom/src-pc", s.config.remotePaths[kRpVault]);
  for (int i = kRpLogs; i < kRemotePaths; ++i)
    EXPECT_EQ(in.remotePrefix() + kRemoteNames[i] + "/example.com/pc-one", s.config.remotePaths[i]);
  EXPECT_EQ(platform::joinPath(dbFolder, "fs.db"), s.catalogues.fsDB.path);
  EXPECT_EQ(in.file("status.db"), s.catalogues.statusDB.path);
  // No local vault database among the source's: the restore uses the servers.
  EXPECT_FALSE(slotInUse(s, 0));
  EXPECT_EQ(kDBClosed, s.catalogues.vaultDB[0].mode);
  EXPECT_NE(std::string::npos, in.log().find("restoring data backed up from Src-PC@Src-Dom using DBs in [" + dbFolder + "]"));

  // With the source's local vault database the local vault is used.
  freeINI(s);
  writeFile(platform::joinPath(dbFolder, "vault0000.db"), "");
  in.sourceDomain = "Src-Dom";
  in.sourceComputer = "Src-PC";
  ASSERT_EQ(0, in.read(false, dbFolder));
  EXPECT_TRUE(slotInUse(s, 0));
  EXPECT_EQ(platform::joinPath(dbFolder, "vault0000.db"), s.catalogues.vaultDB[0].path);
}

// A key chain made under a record key text of the operator's, named in the
// INI file: its identity is deciphered with that text.
TEST(ReadIni, RecordKeyTextFromTheIni) {
  const std::string keyText(40, 'k');
  Install in(keyText);
  in.writeIni("recordkeytext=" + keyText + "\r\n");
  ASSERT_EQ(0, in.read());
  EXPECT_EQ("acct", in.s->config.account);
  EXPECT_EQ("pc-one", in.s->config.computer);
  EXPECT_EQ(in.remotePrefix() + "keys/example.com/pc-one", in.s->config.remotePaths[kRpKeys]);
  EXPECT_TRUE(slotInUse(*in.s, 1));
  EXPECT_EQ("s3-secret", decipherSecretText(in.s->config, in.s->secrets.rpass[1]));
}

// Crypto settings of the private file stay in it: writing the INI file (a
// settings change, the console) never copies them there, where they would
// also outlive a later change of the private file.
TEST(ReadIni, PrivateCryptoSettingsNeverReachTheIni) {
  const std::string keyText(40, 'k');
  Install in(keyText);
  const std::string conf = cryptoDefaultsPath(in.dir.path(), in.base);
  writeFile(conf, "recordkeytext=" + keyText + "\nkeychainpassword=first-secret\n");
  chmod(conf.c_str(), 0600);
  ASSERT_EQ(0, in.read());
  ASSERT_EQ(0, writeINI(in.s->config));
  std::string ini;
  ASSERT_EQ(0, utf16leBytesToUtf8(readFile(in.ini()).substr(2), ini));
  for (const std::string& leak : {std::string("recordkeytext"), std::string("keychainpassword"), keyText,
                                  std::string("first-secret")})
    EXPECT_EQ(std::string::npos, ini.find(leak)) << leak;

  writeFile(conf, "recordkeytext=" + keyText + "\nkeychainpassword=second-secret\n");
  ASSERT_EQ(0, in.read());
  EXPECT_EQ("second-secret", defaultKeyChainPassword(in.s->config));
  EXPECT_EQ("acct", in.s->config.account);
}

// Pending values are applied after the INI file on an "-ini" run; the key
// chain is written anew with them (its lockGUI).
TEST(ReadIni, PendingSettingsOnAnImportRun) {
  Install in;
  in.writeIni("delay=100\r\n");
  writeFile(in.file(in.base + ".inp"), "delay=200\r\nlockGUI=1\r\n");
  ASSERT_EQ(0, in.read());  // another run leaves them waiting
  EXPECT_EQ(100, in.s->config.delay);
  EXPECT_EQ("delay=200\r\nlockGUI=1\r\n", readFile(in.file(in.base + ".inp")));

  in.s->run.iniImportRun = true;
  ASSERT_EQ(0, in.read());
  EXPECT_EQ(200, in.s->config.delay);
  Settings written;
  ASSERT_EQ(0, parseINI(written.config, in.ini()));
  EXPECT_EQ(200, written.config.delay);
  EXPECT_EQ(1, in.s->config.lockGUI);
  EXPECT_EQ("", readFile(in.file(in.base + ".inp")));
  std::string key = readFile(in.keyFile());
  ASSERT_EQ(kKeyChainSize, key.size());
  EXPECT_EQ(1, key[kKeyChainSizeNoTrailer]);
}

// A pending file that cannot be decoded applied nothing: it waits, unchanged,
// instead of being emptied.
TEST(ReadIni, UndecodablePendingFileStays) {
  Install in;
  in.writeIni("delay=100\r\n");
  const std::string pending = std::string("delay=200\r\n\0lockGUI=1\r\n", 23);
  writeFile(in.file(in.base + ".inp"), pending);
  in.s->run.iniImportRun = true;
  ASSERT_EQ(0, in.read());
  EXPECT_EQ(100, in.s->config.delay);
  EXPECT_EQ(pending, readFile(in.file(in.base + ".inp")));
}

TEST(ReadIni, ShortKeyChainIsBroughtToTheCurrentLayout) {
  Install in;
  std::string key = readFile(in.keyFile());
  writeFile(in.keyFile(), key.substr(0, kKeyChainSizeNoTrailer));
  ASSERT_EQ(0, in.read());
  EXPECT_EQ(key, readFile(in.keyFile()));
}

// The later INI keys are written in the Expert section only when they differ
// from their defaults, and read back; a refused value fails the file without
// its text reaching any log line.
TEST(ReadIni, LaterIniKeys) {
  TempDir dir;
  Settings s;
  s.config.path = dir.path();
  s.config.baseName = "vorn";
  int failed = 0;
  std::string plain = formatINI(s.config, std::tm{}, failed);
  std::string text;
  ASSERT_EQ(0, utf16leBytesToUtf8(plain.substr(2), text));
  for (const char* key : {"publicIPLookup", "recordkeytext", "keychainpassword"})
    EXPECT_EQ(std::string::npos, text.find(key)) << key;

  s.config.publicIPLookup = 0;
  ASSERT_EQ(kCryptoSettingApplied, applyCryptoSetting(s.config, "recordkeytext", std::string(48, 'r')));
  ASSERT_EQ(kCryptoSettingApplied, applyCryptoSetting(s.config, "keychainpassword", " spaced pass "));
  ASSERT_EQ(0, writeINI(s.config));
  Settings back;
  back.config.path = s.config.path;
  back.config.baseName = s.config.baseName;
  ASSERT_EQ(0, parseINI(back.config, iniPathOf(s.config)));
  EXPECT_EQ(0, back.config.publicIPLookup);
  EXPECT_EQ(s.config.crypto.recordKeyText, back.config.crypto.recordKeyText);
  EXPECT_EQ(" spaced pass ", back.config.crypto.keyChainPassword);

  // After an earlier session log, readINI's own freeINI sends every line to
  // the console until the new session log is set.
  Install in;
  in.writeIni("recordkeytext=TooShortSecretValue\r\n");
  setSessionLogPath(in.file("earlier.html"));
  setLogHeaderPending(true);
  logLineBreak();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(-101, in.read());
  std::string seen = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, seen.find("illegal recordkeytext value")) << seen;
  EXPECT_EQ(std::string::npos, seen.find("TooShortSecretValue"));
}

}  // namespace
}  // namespace vorn
