// What the engine deletes and overwrites on its own: the cache folder after a
// run, the temporary files a killed run left behind, and the outputs of the
// file encryption tools, with the real program on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/keys/keychain.h"
#include "platform/fs/files.h"

using namespace vorn::test;

namespace {

std::string utf16(const std::string& text) {
  std::string wide;
  for (char c : text) wide += std::string{c, '\0'};
  return wide;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The entries under the folder's given paths, with the digest of each file.
std::string treeSnapshot(const std::string& folder, const std::string& paths) {
  std::string out;
  runShell("cd '" + folder + "' && find " + paths + " -printf '%p %y %l\\n' | sort && find " + paths +
               " -type f -exec sha1sum {} + | sort",
           &out);
  return out;
}

class EngineFiles : public EngineFolder {
 public:
  void SetUp() override {
    EngineFolder::SetUp();
    vorn::Settings keys;
    keys.config.path = dir.path();
    keys.config.baseName = "vorn";
    ASSERT_EQ(0, vorn::setKeyChainEntry(keys.config, keys.secrets, 0, vorn::kKcEncryptionKey, "Local", "", "",
                                        "files-key-1", "", "", 0, 0));
  }
  // The session logs of the runs so far, as one text.
  std::string sessionLogs() {
    std::string logs;
    runShell("cat '" + dir.path() + "'/logs/*.html 2>/dev/null", &logs);
    return logs;
  }
};

constexpr const char* kForeignWarning = "holds files that the engine did not make there";

// After a run the engine empties a cache folder that it made itself, and in
// any other only deletes what carries its own temporary names: the operator
// may have named a folder that holds anyone's files.
TEST_F(EngineFiles, CacheFolderIsEmptiedOnlyWhenTheEngineMadeIt) {
  struct Case {
    const char* name;
    std::string cache, vault;
    bool madeByEngine;  // absent before the first run
    bool emptied;
    size_t warnings;    // the foreign-folder warning in the session log
  };
  const Case cases[] = {
      {"a folder the operator made", dir.file("mine"), vaultFolder(), false, false, 1},
      {"the program folder", dir.path(), vaultFolder(), false, false, 0},
      {"above the vault", dir.file("store"), dir.file("store/vault"), false, false, 0},
      {"a folder the engine made", dir.file("made/scratch"), vaultFolder(), true, true, 0},
  };
  const std::vector<std::string> engineFiles = {"aes__1f_12345.tmp", "zlb__a_0.tmp", std::string(64, 'c') + "_7.enc"};
  const std::vector<std::string> userFiles = {"notes.txt", "aes_notes.tmp", "aes__1F_2.tmp", "exc__1_2.tmp.keep",
                                              std::string(64, 'c') + "_7.enc.old"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, runShell("rm -rf '" + dir.path() + "'/logs && mkdir -p '" + c.vault + "'"));
    if (!c.madeByEngine) {
      ASSERT_EQ(0, runShell("mkdir -p '" + c.cache + "'"));
    }
    writeIni({"vault=" + c.vault, "cache=" + c.cache});
    if (c.madeByEngine) {
      ASSERT_EQ(0, run({"-connect"}).status);
      ASSERT_TRUE(platform::statPath(c.cache).isDir);
    }
    const std::string keys = readFile(dir.file("vorn.key"));
    for (const std::string& name : userFiles) writeFile(c.cache + "/" + name, "a user's file");
    writeFile(c.cache + "/read-only", "a user's read-only file");
    ASSERT_EQ(0, chmod((c.cache + "/read-only").c_str(), 0444));
    ASSERT_EQ(0, runShell("mkdir -p '" + c.cache + "/sub' && echo kept > '" + c.cache + "/sub/inner'"));
    for (const std::string& name : engineFiles) writeFile(c.cache + "/" + name, "left by the engine");

    EngineExit r = run({"-connect"});
    EXPECT_EQ(0, r.status) << r.output;
    for (const std::string& name : engineFiles) EXPECT_FALSE(platform::pathExists(c.cache + "/" + name)) << name;
    for (const std::string& name : userFiles)
      EXPECT_EQ(!c.emptied, platform::pathExists(c.cache + "/" + name)) << name;
    EXPECT_EQ(!c.emptied, platform::pathExists(c.cache + "/read-only"));
    EXPECT_EQ("kept\n", readFile(c.cache + "/sub/inner"));
    EXPECT_EQ(c.warnings, occurrences(sessionLogs(), utf16(kForeignWarning)));
    EXPECT_EQ(keys, readFile(dir.file("vorn.key")));
    EXPECT_TRUE(platform::pathExists(dir.file("vorn.ini")));
    EXPECT_TRUE(platform::pathExists(dir.file("vorn")));
    ASSERT_EQ(0, runShell("chmod -R u+w '" + c.cache + "'"));
  }
}

// A killed run leaves its temporary files; the next engine of the folder
// removes those of its own naming from the folders it wrote them in (a part
// file of a decryption holds plain text), and nothing that only looks alike.
TEST_F(EngineFiles, StaleTemporaryFilesOfKilledRunsAreRemovedAtStart) {
  // The operator's cache folder: the engine only empties its own names there.
  const std::string cache = dir.file("operators-cache");
  ASSERT_EQ(0, runShell("mkdir -p '" + cache + "'"));
  writeIni({"cache=" + cache});
  // A real run lists the folder it decrypts into under its token.
  writeFile(dir.file("plain"), "some plain text");
  ASSERT_EQ(0, run({"-enc", dir.file("plain"), dir.file("sealed")}).status);
  ASSERT_EQ(0, runShell("mkdir -p '" + dir.path() + "/out'"));
  ASSERT_EQ(0, run({"-dec", dir.file("sealed"), dir.file("out/plain")}).status);
  const std::string list = readFile(dir.file("vorn.parts"));
  const size_t entry = list.rfind(" " + dir.file("out") + '\0');
  ASSERT_NE(std::string::npos, entry) << list;
  ASSERT_GE(entry, 16u);
  const std::string token = list.substr(entry - 16, 16);
  const std::string otherToken = "0123456789abcdef";
  ASSERT_NE(token, otherToken);

  std::string gone;
  ASSERT_EQ(0, runShell("sh -c 'echo $$'", &gone));
  const std::string deadPid = gone.substr(0, gone.find('\n'));
  const std::string livePid = std::to_string(getpid());
  const std::vector<std::string> stale = {
      dir.file("out/.plain." + token + "-7.part"),
      dir.file("out/.other file." + token + "-12.part"),
      dir.file("vorn.ini.tmp-" + deadPid + "-3"),
      dir.file("status.db.tmp-" + deadPid + "-1"),
      cache + "/.vorn-copy-" + deadPid + "-2.tmp",
  };
  const std::vector<std::string> kept = {
      dir.file("out/.plain." + otherToken + "-7.part"),  // another program folder's engine
      dir.file("out/.plain." + token + "-7.part.txt"),
      dir.file("out/plain." + token + "-7.part"),
      dir.file("out/.plain." + token + "-x7.part"),
      dir.file("vorn.ini.tmp-" + livePid + "-3"),  // its writer still runs
      dir.file("notes.tmp-" + deadPid),
      dir.file("notes.tmp-" + deadPid + "-"),
      cache + "/.vorn-copy-" + deadPid + ".tmp",
  };
  for (const std::string& path : stale) writeFile(path, "left behind");
  for (const std::string& path : kept) writeFile(path, "a user's file");

  EngineExit r = run({"-genmb", "1", "2"});
  EXPECT_EQ(0, r.status) << r.output;
  for (const std::string& path : stale) EXPECT_FALSE(platform::pathExists(path)) << path;
  for (const std::string& path : kept) EXPECT_TRUE(platform::pathExists(path)) << path;
  EXPECT_EQ("some plain text", readFile(dir.file("out/plain")));
  // The list now only leads to nothing stale: the folder is not listed again.
  EXPECT_FALSE(platform::pathExists(dir.file("vorn.parts")));
}

// -enc and -dec refuse, before writing anything, a destination that is the
// source or overlaps its tree, however the paths are spelled.
TEST_F(EngineFiles, EncryptionToolsRefuseToWriteOverTheirInput) {
  ASSERT_EQ(0, runShell("cd '" + dir.path() + "' && mkdir -p tree/sub && echo a > tree/a && echo b > tree/sub/b && "
                        "echo f > file && ln -s file file-link && ln file file-hard && ln -s tree tree-link"));
  struct Case {
    std::vector<std::string> args;
    std::string relation;
  };
  const std::string t = dir.file("tree");
  const Case cases[] = {
      {{"-enc", dir.file("file"), dir.file("file")}, "is the same as the"},
      {{"-enc", dir.file("file"), dir.path() + "/./tree/../file"}, "is the same as the"},
      {{"-enc", dir.file("file"), dir.file("file-link")}, "is the same as the"},
      {{"-dec", dir.file("file"), dir.file("file-hard")}, "is the same as the"},
      {{"-enc", t, t + "/"}, "is the same as the"},
      {{"-enc", t, dir.file("tree-link")}, "is the same as the"},
      {{"-enc", t, t + "/out"}, "holds the"},
      {{"-enc", t, dir.file("tree-link/new/deeper")}, "holds the"},
      {{"-dec", t, t + "/missing/../sub/new"}, "holds the"},
      {{"-enc", t + "/sub", t}, "lies inside the"},
      {{"-dec", t + "/sub", dir.path()}, "lies inside the"},
  };
  const std::string mine = "tree file file-link file-hard tree-link";
  const std::string before = treeSnapshot(dir.path(), mine);
  for (const Case& c : cases) {
    EngineExit r = run(c.args);
    const char* verb = c.args[0] == "-enc" ? "encrypted" : "decrypted";
    EXPECT_EQ(87, r.status) << c.args[2];
    EXPECT_EQ("source [" + c.args[1] + "] " + c.relation + " destination [" + c.args[2] + "]; nothing was " + verb +
                  "\n",
              r.output);
    EXPECT_EQ(before, treeSnapshot(dir.path(), mine)) << c.args[2];
  }
  EXPECT_FALSE(platform::pathExists(t + "/out"));
  EXPECT_FALSE(platform::pathExists(t + "/new"));
  // A sibling whose name only begins with the source's is no overlap.
  EngineExit sibling = run({"-enc", t, t + "-out"});
  EXPECT_EQ(0, sibling.status) << sibling.output;
  EXPECT_EQ("encrypted/compressed 2 files\n", sibling.output);
}

// Decryption says which files are not encrypted files, counts only the files
// it wrote and fails when any file failed; encryption counts the same way.
TEST_F(EngineFiles, CountsAreOfTheFilesWrittenAndFailuresAreNamed) {
  ASSERT_EQ(0, runShell("cd '" + dir.path() + "' && mkdir -p clear && seq 1 3000 > clear/numbers && "
                        "echo hello > clear/hello && mkdir -p sealed/hello"));
  // sealed/hello is a folder: that file cannot be written.
  EngineExit enc = run({"-enc", dir.file("clear"), dir.file("sealed")});
  EXPECT_EQ(1, enc.status) << enc.output;
  EXPECT_NE(std::string::npos, enc.output.find("encrypted/compressed 1 files, but problem(s) encountered (1)\n"))
      << enc.output;

  ASSERT_EQ(0, runShell("cd '" + dir.path() + "' && mkdir -p mixed && cp sealed/numbers mixed/good && "
                        "echo 'not encrypted at all' > mixed/text && : > mixed/empty && "
                        "head -c 70000 /dev/urandom > mixed/random"));
  struct Case {
    std::string source;
    int status;
    std::string summary;
    std::vector<std::string> notEncrypted;
  };
  const Case cases[] = {
      {dir.file("mixed"), 3, "decrypted 1 files, but problem(s) encountered (3)\n", {"text", "empty", "random"}},
      {dir.file("mixed/text"), exitByte(-4), "decrypted 0 files, but problem(s) encountered (-4)\n", {""}},
      {dir.file("mixed/good"), 0, "decrypted 1 files\n", {}},
  };
  for (const Case& c : cases) {
    const std::string out = dir.file("out-" + std::to_string(c.status));
    EngineExit r = run({"-dec", c.source, out});
    EXPECT_EQ(c.status, r.status) << r.output;
    EXPECT_EQ(c.summary, r.output.substr(r.output.rfind('\n', r.output.size() - 2) + 1)) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("disk is full")) << r.output;
    EXPECT_EQ(c.notEncrypted.size(), occurrences(r.output, "is not an encrypted file")) << r.output;
    for (const std::string& name : c.notEncrypted) {
      const std::string file = name.empty() ? c.source : c.source + "/" + name;
      EXPECT_NE(std::string::npos, r.output.find("[" + file + "] is not an encrypted file")) << r.output;
      EXPECT_FALSE(platform::pathExists(name.empty() ? out : out + "/" + name)) << name;
    }
  }
  EXPECT_EQ(readFile(dir.file("clear/numbers")), readFile(dir.file("out-3/good")));
}

}  // namespace
