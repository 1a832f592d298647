// The settings, key chain and tool operations as the engine program runs
// them on a program folder of its own: exit codes and console lines for the
// right and wrong argument counts and a wrong master password, secrets with
// control characters from the command line, a pipe and a terminal, the first
// set-up of a folder with the commands the README gives, and a folder tree
// encrypted and decrypted back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/runs/format/key_file_wrappers.h"
#include "platform/fs/files.h"

using namespace vorn::test;

namespace {

constexpr const char* kKey = "process-key-1";
constexpr const char* kMaster = "Master-Pw-1";
constexpr const char* kUsage = "options:";
constexpr const char* kWrongMaster = "please specify correct master key\n";

// One word for /bin/sh.
std::string shellWord(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A printf format that writes the bytes as they are, NUL included: each one
// as an octal escape.
std::string printfBytes(const std::string& bytes) {
  std::string format;
  char escape[8];
  for (unsigned char c : bytes) {
    std::snprintf(escape, sizeof escape, "\\%03o", c);
    format += escape;
  }
  return "'" + format + "'";
}

bool echoOn(int fd) {
  termios t{};
  return tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// A pseudo-terminal: the engine reads its slave as standard input, the test
// types on the master.
struct PseudoTerminal {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  int slave = -1;
  std::string slavePath;
  PseudoTerminal() {
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slavePath = ptsname(master);
    slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
  }
  ~PseudoTerminal() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
};

class Options : public EngineFolder {
 public:
  void SetUp() override {
    EngineFolder::SetUp();
    vorn::Settings keys;
    keys.config.path = dir.path();
    keys.config.baseName = "vorn";
    ASSERT_EQ(0, vorn::setKeyChainEntry(keys.config, keys.secrets, 0, vorn::kKcEncryptionKey, "Local", "", "", kKey, "",
                                        "", 0, 0));
    ASSERT_EQ(0, vorn::setKeyChainEntry(keys.config, keys.secrets, 105, vorn::kKcKeyPassword, "", "", "", kMaster, "",
                                        "", 0, 0));
  }

  // Runs the engine from its folder through the shell (which, unlike a
  // polled wait, returns as soon as it ends), with input on its standard
  // input.
  EngineExit runFed(const std::vector<std::string>& args, const std::string& input = "") {
    std::string command = "cd " + shellWord(dir.path()) + " && printf " + printfBytes(input) + " | ./vorn";
    for (const std::string& a : args) command += " " + shellWord(a);
    EngineExit r;
    r.status = runShell(command, &r.output);
    return r;
  }

  // Runs the engine with a terminal as its standard input and types the
  // input once the engine has turned the echo off (what is typed earlier,
  // the engine's switch of the mode would discard).
  EngineExit runTyped(const std::vector<std::string>& args, const std::string& input) {
    PseudoTerminal terminal;
    EXPECT_GE(terminal.slave, 0);
    if (terminal.slave < 0) return {};
    std::vector<std::string> command = {"/bin/sh", "-c", "exec ./vorn \"$@\" < " + shellWord(terminal.slavePath),
                                        "sh"};
    command.insert(command.end(), args.begin(), args.end());
    platform::SpawnRequest request;
    request.argv = command;
    request.workingFolder = dir.path();
    platform::ChildProcess engine;
    EXPECT_EQ(0u, platform::spawnChild(request, engine));
    const platform::Deadline deadline = platform::deadlineAfter(kPatienceSeconds);
    while (echoOn(terminal.slave) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(echoOn(terminal.slave)) << "the engine never turned the echo off";
    EXPECT_EQ(static_cast<ssize_t>(input.size()), write(terminal.master, input.data(), input.size()));
    return finish(engine);
  }
};

struct Expect {
  std::vector<std::string> args;
  int result;
  std::string output;  // the whole output, or its beginning when prefix
  bool prefix = false;
};

void check(Options& o, const Expect& e) {
  EngineExit r = o.runFed(e.args);
  EXPECT_EQ(exitByte(e.result), r.status) << e.args[0] << " " << e.args.size() << "\n" << r.output;
  if (e.prefix) {
    EXPECT_EQ(e.output, r.output.substr(0, e.output.size())) << e.args[0] << " " << e.args.size();
  } else {
    EXPECT_EQ(e.output, r.output) << e.args[0] << " " << e.args.size();
  }
}

// Every wired option once with a wrong count (the usage, nothing done),
// those the other tests do not run with their right count, a wrong master
// password, and the "-" form of the secrets.
TEST_F(Options, RightCountWrongCountWrongMasterPassword) {
  writeFile(dir.file("plain"), "an archived key file\n");
  {
    vorn::Settings other;
    other.config.baseName = "branch";
    other.config.account = "bob";
    ASSERT_EQ(0, vorn::encryptFileWithAccountKey(other, dir.file("plain"), dir.file("branch.enc"), 5));
  }
  std::string digest;
  ASSERT_EQ(0, runShell("tail -c +20 " + shellWord(dir.file("plain")) + " | sha256sum | cut -c1-64", &digest));

  // The S3 slot below has no service behind it: the engine's tries at it
  // come one after the other instead of 5 s apart.
  setenv("VORN_S3_RETRY_PAUSE_MS", "0", 1);
  const std::vector<std::string> slot = {"-pwr", "s3", "2", "Offsite", "s3.example.com", "key-id", "secret-key-1",
                                         "reg.example.com", "1", "443", "8443"};
  const std::vector<Expect> rightCount = {
      {{"-pws", "smtp-secret"}, 0, ""},
      {{"-pwz", "share-key-1"}, 0, ""},
      {{"-pwq", "sa", "sql-secret"}, 0, ""},
      {slot, 0, ""},
      {{"-pwp", "1", "2", "portal.example.com", "443", "0", "1"}, 0, ""},
      {{"-ini", "Ann", "Lee", "555", "ann@example.org", "acme", "AC-1", "-1"}, 0, ""},
      {{"-keys", kMaster}, 0, "[Local]\n", true},
      {{"-comparekey", "vorn.key", kMaster}, 0, "read file\nekey's match [2]\nnear done\ndone\n"},
      {{"-drdb", dir.file("branch.enc"), dir.file("branch.out"), "branch", "bob", kMaster}, 0,
       "decrypted ekey successfully\n"},
      {{"-sha", dir.file("plain")}, 0, "[64] " + digest},
      {{"-date", "2024-01-31", "12:00:00"}, 0,
       "converting YYYY-MM-DD HH:MM:SS to INT64 [2024-01-31 12:00:00]\n"
       "converted 2024-01-31 12:00:00 to INT64 [133511760000000000]\n"},
      {{"-genmb", "1", "2"}, 0, ""},
      {{"-querynet"}, 0, "0\n"},
      {{"-unzip", "missing.zip"}, 0, "UNZIP fail [2]\n"},
      {{"-settings", "nosuchkey", "1"}, -1,
       "Error: Unable to update setting. Please check key and value are correct.\n"},
      {{"-pwr", "", "1", "n", "h", "a", "p", "r", "1", "1", "1"}, 87,
       "Unknown method specified [], should be one of [s3,ftp,sftp,vorn,win]\n"},
  };
  for (const Expect& e : rightCount) check(*this, e);
  EXPECT_EQ("an archived key file\n", readFile(dir.file("branch.out")));

  const std::string keyChain = readFile(dir.file("vorn.key"));
  const std::string ini = readFile(dir.file("vorn.ini"));
  const std::vector<std::vector<std::string>> wrongCount = {
      {"-ini", "a", "b", "c", "d", "e", "f"}, {"-settings", "threads"}, {"-pwe", "k1", "k2"}, {"-pws"},
      {"-pwz", "a", "b"}, {"-pwk"}, {"-pwq", "sa"}, {"-ident", "a", "b", "c", "d"},
      {slot.begin(), slot.end() - 1}, {"-pwp", "1", "2", "h", "443", "0", "1", "x"}, {"-dump"},
      {"-keys", kMaster, "x"}, {"-dkey", "a", "b"}, {"-drdb", "a", "b", "c", "d", "e", "f", "g"},
      {"-comparekey", "vorn.key"}, {"-enc", "a"}, {"-dec", "a", "b", "c"}, {"-sha"}, {"-date", "2024-01-31"},
      {"-genmb", "1"}, {"-GUI", "x"}, {"-legal", "x"}, {"-querynet", "x"}};
  for (const std::vector<std::string>& args : wrongCount) check(*this, {args, 87, kUsage, true});
  EXPECT_EQ(keyChain, readFile(dir.file("vorn.key")));
  EXPECT_EQ(ini, readFile(dir.file("vorn.ini")));

  // A wrong master password: 2202 and nothing shown.
  const std::vector<Expect> wrongMaster = {
      {{"-dkey", dir.file("branch.enc"), dir.file("x"), "wrong"}, 2202, kWrongMaster},
      {{"-drdb", dir.file("branch.enc"), dir.file("x"), "branch", "bob", "wrong"}, 2202, kWrongMaster},
      {{"-comparekey", "vorn.key", "wrong"}, 2202, kWrongMaster},
  };
  for (const Expect& e : wrongMaster) check(*this, e);
  for (const char* option : {"-dump", "-keys"}) {
    EngineExit r = runFed({option, "wrong"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(std::string::npos, r.output.find(kKey)) << option;
    EXPECT_EQ(std::string::npos, r.output.find("secret")) << option;
  }
  EXPECT_FALSE(platform::pathExists(dir.file("x")));

  // The secrets from standard input.
  EXPECT_EQ(0, runFed({"-pwe", "-"}, "piped-key-2\n").status);
  EXPECT_EQ(0, runFed({"-pwk", "-"}, "Piped-Master\n").status);
  EngineExit keys = runFed({"-keys", "-"}, "piped-master\n");
  EXPECT_NE(std::string::npos, keys.output.find("encryptionKey = piped-key-2\n")) << keys.output;
  EXPECT_EQ(exitByte(2202), runFed({"-comparekey", "vorn.key", "-"}, "").status);
  EXPECT_EQ(exitByte(38), runFed({"-pwe", "-"}, "").status);
  unsetenv("VORN_S3_RETRY_PAUSE_MS");
}

// A secret with a control character in it, through every option that stores
// one and every way it can arrive (argument, pipe, terminal): refused with a
// line that names the text, never shows it, and nothing is written. A NUL
// from a pipe or a terminal once stored only the text before it.
TEST_F(Options, ControlCharactersInSecretsAreRefusedWhicheverWayTheyArrive) {
  enum class Way { kArgument, kPipe, kTerminal };
  struct Case {
    Way way;
    std::vector<std::string> args;
    std::string input;
    int result;
    std::string output;  // after the prompt, when typed
  };
  const std::string nul("abc\0defghij\n", 12);
  const std::string refusedPassword = "Illegal control character found in password.\n";
  auto slot = [](const std::string& method, const std::string& password) {
    return std::vector<std::string>{"-pwr", method, "2", "Offsite", "s3.example.com", "key-id", password,
                                    "reg.example.com", "1", "443", "8443"};
  };
  const std::vector<Case> cases = {
      {Way::kPipe, {"-pwe", "-"}, nul, -1, refusedPassword + "Code (-1).\n"},
      {Way::kTerminal, {"-pwe", "-"}, nul, -1, refusedPassword + "Code (-1).\n"},
      {Way::kArgument, {"-pwe", "key\twith-tab"}, "", -1, refusedPassword + "Code (-1).\n"},
      {Way::kPipe, {"-pwz", "-"}, nul, -2, refusedPassword + "Code (-2).\n"},
      {Way::kArgument, {"-pwz", "share\x7fkey-1"}, "", -2, refusedPassword + "Code (-2).\n"},
      {Way::kPipe, {"-pws", "-"}, nul, -4, "Illegal control character found in smtp password.\nCode (-4).\n"},
      {Way::kArgument, {"-pws", "smtp\x1bsecret"}, "", -4,
       "Illegal control character found in smtp password.\nCode (-4).\n"},
      {Way::kPipe, {"-pwk", "-"}, nul, -4, "Illegal control character found in key chain password.\nCode (-4).\n"},
      {Way::kTerminal, {"-pwk", "-"}, "Master\x01Pw-1\n", -4,
       "Illegal control character found in key chain password.\nCode (-4).\n"},
      {Way::kPipe, {"-pwq", "sa", "-"}, nul, -4, "Illegal control character found in sql password.\nCode (-4).\n"},
      {Way::kArgument, {"-pwq", "s\x01" "a", "sql-secret"}, "", -4,
       "Illegal control character found in sql user.\nCode (-4).\n"},
      {Way::kPipe, slot("s3", "-"), nul, -4, "Illegal control character found in vault password.\nCode (-4).\n"},
      {Way::kTerminal, slot("win", "-"), nul, -3, refusedPassword + "Code (-3).\n"},
      {Way::kArgument, slot("win", "vault\x02secret"), "", -3, refusedPassword + "Code (-3).\n"},
      {Way::kArgument, {"-pwp", "1", "2", "portal\x03.example.com", "443", "0", "1"}, "", -4,
       "Illegal control character found in portal host.\nwrite_portal() returned error code -4\n"},
  };
  const std::string keyChain = readFile(dir.file("vorn.key"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " way " + std::to_string(static_cast<int>(c.way)));
    EngineExit r = c.way == Way::kTerminal ? runTyped(c.args, c.input) : runFed(c.args, c.input);
    EXPECT_EQ(exitByte(c.result), r.status) << r.output;
    if (c.way == Way::kTerminal) {
      ASSERT_NE(std::string::npos, r.output.find(": "));  // the prompt, on standard error
      r.output.erase(0, r.output.find(": ") + 2);
    }
    EXPECT_EQ(c.output, r.output);
    EXPECT_EQ(keyChain, readFile(dir.file("vorn.key")));
  }
  // The same terminal stores a secret without control characters.
  EngineExit typed = runTyped({"-pws", "-"}, "typed-smtp-1\n");
  EXPECT_EQ(0, typed.status) << typed.output;
  EXPECT_EQ("SMTP password: ", typed.output);
  EngineExit keys = runFed({"-keys", kMaster});
  EXPECT_NE(std::string::npos, keys.output.find("smtp = typed-smtp-1\n")) << keys.output;
  EXPECT_NE(std::string::npos, keys.output.find(std::string("encryptionKey = ") + kKey + "\n")) << keys.output;
}

// A stop request (SIGINT) while the engine waits for a secret typed on its
// standard input: the line typed afterwards is not stored.
TEST_F(Options, StopWhileTheSecretIsTypedStoresNothing) {
  const std::string keyChain = readFile(dir.file("vorn.key"));
  // The engine reads a FIFO; once it waits in that read, it is stopped and
  // only then given its line.
  const std::string script =
      "cd " + shellWord(dir.path()) +
      " && mkfifo in && { ./vorn -pwe - < in > out 2>&1 & pid=$!; exec 3> in; i=0;"
      " until grep -q pipe_read /proc/$pid/wchan 2>/dev/null || [ $i -ge 3000 ]; do i=$((i+1)); sleep 0.01; done;"
      " kill -INT $pid; echo typed-after-the-stop >&3; exec 3>&-; wait $pid; }";
  const int status = runShell(script);
  EXPECT_EQ(exitByte(-123), status) << readFile(dir.file("out"));
  EXPECT_EQ(keyChain, readFile(dir.file("vorn.key")));
  EngineExit keys = runFed({"-keys", kMaster});
  EXPECT_NE(std::string::npos, keys.output.find(std::string("encryptionKey = ") + kKey + "\n")) << keys.output;
}

// With the debug log on, the engine logs its command line; the keys and
// passwords on it never reach the log.
TEST_F(Options, SecretsNeverReachTheSessionLog) {
  writeIni({"debug=1"});
  const std::vector<std::vector<std::string>> commands = {
      {"-pwk", "Secret-Master-9"},
      {"-pwr", "s3", "2", "Offsite", "s3.example.com", "key-id", "secret-vault-pw", "reg.example.com", "1", "443",
       "8443"},
      {"-settings", "keychainpassword", "secret-setting-5"},
  };
  for (const std::vector<std::string>& args : commands) runFed(args);
  std::string logs;
  ASSERT_EQ(0, runShell("cat " + shellWord(dir.path()) + "/logs/*", &logs));
  auto utf16 = [](const std::string& text) {
    std::string wide;
    for (char c : text) wide += std::string{c, '\0'};
    return wide;
  };
  EXPECT_NE(std::string::npos, logs.find(utf16("argv[2] == [(not shown)]")));  // the debug lines are there
  EXPECT_NE(std::string::npos, logs.find(utf16("argv[6] == [key-id]")));
  // Everything but the program and the INI file, which holds the key chain
  // password it was given.
  std::string everything;
  ASSERT_EQ(0, runShell("cd " + shellWord(dir.path()) + " && find . -type f ! -name vorn ! -name vorn.ini -exec cat {} +",
                        &everything));
  for (const char* secret : {"Secret-Master-9", "secret-vault-pw", "secret-setting-5"}) {
    EXPECT_EQ(std::string::npos, everything.find(secret)) << secret;
    EXPECT_EQ(std::string::npos, everything.find(utf16(secret))) << secret;
  }
}

// The lines of the README's first set-up, with the folders of this test.
std::vector<std::string> firstSetupCommands(const std::string& vault, const std::string& data) {
  std::ifstream doc(std::string(VORN_SOURCE_DIR) + "/README.md");
  std::vector<std::string> commands;
  std::string line;
  bool inSection = false;
  bool inFence = false;
  while (std::getline(doc, line)) {
    if (line.rfind("## ", 0) == 0) inSection = line == "## First set-up of a program folder";
    if (line.rfind("```", 0) == 0) {
      inFence = !inFence;
      continue;
    }
    if (!inSection || !inFence) continue;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"/srv/vorn-vault", vault},
                                   std::pair<std::string, std::string>{"/home/alice", data}}) {
      for (size_t at; (at = line.find(from)) != std::string::npos;) line.replace(at, from.size(), to);
    }
    commands.push_back(line);
  }
  return commands;
}

TEST_F(Options, FirstSetUpWithTheReadmeCommands) {
  ASSERT_TRUE(platform::removeFile(dir.file("vorn.ini")).ok());
  ASSERT_TRUE(platform::removeFile(dir.file("vorn.key")).ok());
  const std::vector<std::string> commands = firstSetupCommands(dir.file("readme-vault"), dir.file("data"));
  ASSERT_EQ(8u, commands.size());
  // The secrets the "-" commands read, in order.
  std::vector<std::string> secrets = {"readme-key-1", "Readme-Master", "readme-master"};
  std::string dump;
  for (const std::string& command : commands) {
    std::string input;
    if (command.find(" - ") != std::string::npos) {
      ASSERT_FALSE(secrets.empty());
      input = secrets.front() + "\n";
      secrets.erase(secrets.begin());
    }
    std::string out;
    EXPECT_EQ(0, runShell("cd " + shellWord(dir.path()) + " && printf %s " + shellWord(input) + " | " + command,
                          &out))
        << command << "\n" << out;
    dump = out;
  }
  EXPECT_NE(std::string::npos, dump.find("EKey:            [readme-key-1]")) << dump;
  EXPECT_NE(std::string::npos, dump.find("account:    [alice]"));
  EXPECT_NE(std::string::npos, dump.find("computer:   [pc-01]"));
  EXPECT_NE(std::string::npos, dump.find("vault:      [" + dir.file("readme-vault") + "]"));
  EXPECT_NE(std::string::npos, dump.find("dolocal:    [1]"));
  EXPECT_EQ("[Everyday]\n+ " + dir.file("data") + " /s\n", readFile(dir.file("vorn.sel")));

  EngineExit without = runFed({"-dump", "not-the-master"});
  EXPECT_EQ(0, without.status);
  EXPECT_NE(std::string::npos, without.output.find("vault:      [" + dir.file("readme-vault") + "]"));
  EXPECT_EQ(std::string::npos, without.output.find("readme-key-1"));
  EXPECT_EQ(std::string::npos, without.output.find("EKey:"));
}

TEST_F(Options, FolderTreeEncryptedAndDecryptedBack) {
  const std::string src = dir.file("tree");
  ASSERT_EQ(0, runShell("mkdir -p " + shellWord(src + "/with space/deeper") + " && cd " + shellWord(src) +
                        " && head -c 300000 /dev/urandom > 'with space/random file' && seq 1 20000 > 'numbers.' && "
                        ": > 'with space/deeper/empty.' && printf 'x' > 'with space/deeper/one byte'"));
  EngineExit enc = runFed({"-enc", src, dir.file("sealed")});
  EXPECT_EQ(0, enc.status) << enc.output;
  EXPECT_EQ("encrypted/compressed 4 files\n", enc.output);
  EXPECT_NE(0, runShell("cmp -s " + shellWord(src + "/numbers.") + " " + shellWord(dir.file("sealed/numbers."))));
  EngineExit dec = runFed({"-dec", dir.file("sealed"), dir.file("back")});
  EXPECT_EQ(0, dec.status) << dec.output;
  EXPECT_EQ("decrypted 4 files\n", dec.output);
  std::string files;
  ASSERT_EQ(0, runShell("cd " + shellWord(src) + " && find . -type f | sort", &files));
  std::istringstream list(files);
  int compared = 0;
  for (std::string f; std::getline(list, f); ++compared)
    EXPECT_EQ(0, runShell("cmp " + shellWord(src + "/" + f) + " " + shellWord(dir.file("back") + "/" + f))) << f;
  EXPECT_EQ(4, compared);
}

}  // namespace
