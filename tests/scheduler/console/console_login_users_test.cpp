// Who gets into the console, through the real service program and clients
// run as other accounts of this computer: the free login of an unlocked
// console is root's (and the service's account's) alone, failures lock out
// only the client that made them, and every token ends when the engine
// changes the encryption key or the console password.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "scheduler/console/console_fixture.h"
#include "platform/fs/files.h"

namespace vorn::test {
namespace {

constexpr char kKey[] = "correct horse battery";

class ConsoleUsers : public ConsoleFolder {
 protected:
  void SetUp() override {
    ConsoleFolder::SetUp();
    ASSERT_EQ(0, chmod(shared.path().c_str(), 0755));
  }
  // The engine as a process, as an administrator changes the secrets.
  void engine(const std::vector<std::string>& args) { ASSERT_EQ(0, EngineFolder::run(args).status) << args[0]; }

  // A request made by curl running as user nobody.
  WebReply asNobody(const std::string& path, const std::string& method = "GET", const std::string& body = "",
                    const std::string& token = "") {
    // The certificate the service made, where the other account can read it.
    writeFile(shared.file("ca.pem"), readFile(dir.file("vorn.PEM")));
    chmod(shared.file("ca.pem").c_str(), 0644);
    std::string command = "setpriv --reuid=nobody --regid=nogroup --clear-groups curl -sS --max-time 60 --cacert " +
                          shellQuote(shared.file("ca.pem")) + " -w '\\n%{http_code}' -X " + method;
    if (!body.empty()) command += " -H 'Content-Type: application/json' --data-binary " + shellQuote(body);
    if (!token.empty()) command += " -H " + shellQuote("Authorization: " + token);
    std::string out;
    runShell(command + " " + shellQuote(url(path)) + " 2>&1", &out);
    WebReply reply;
    const size_t last = out.rfind('\n');
    if (last == std::string::npos) return reply;
    reply.body = out.substr(0, last);
    reply.status = std::atol(out.c_str() + last + 1);
    return reply;
  }

  static std::string tokenIn(const WebReply& reply, const char* member) {
    std::smatch m;
    const std::regex pattern(std::string("\"") + member + "\": \"([0-9A-Za-z]{32})\"");
    return reply.status == 200 && std::regex_search(reply.body, m, pattern) ? m[1].str() : "";
  }
  // The seconds a refused login says it stays locked (0: it says nothing of a lock).
  static int lockedSeconds(const WebReply& reply) {
    std::smatch m;
    return std::regex_search(reply.body, m, std::regex("\"locked\": ([0-9]+)\\}")) ? std::stoi(m[1]) : 0;
  }
  static std::string keyBody(const std::string& key) { return "{\"EncryptionKey\":\"" + key + "\"}"; }

  // The console token root gets from this computer.
  std::string rootLogin() {
    return tokenIn(curl("/encryption_key_validation", {}, "POST", "{}", true), "authToken");
  }
  std::string hostLogin(const std::string& password) {
    return tokenIn(curl("/password_validation", {}, "POST", "{\"password\":\"" + password + "\"}", true),
                   "hostAuthToken");
  }
  long withToken(const std::string& path, const std::string& token) {
    return curl(path, {"Authorization: " + token}).status;
  }

  TempDir shared;
};

TEST_F(ConsoleUsers, AnotherUserGetsNothingWithoutTheKeyAndItsFailuresLockOutOnlyItself) {
  engine({"-pwe", kKey});
  startConsole();  // lockGUI 0: the unlocked console

  // The page's probe with an empty key, any number of times: no token, no lock.
  for (int i = 0; i < 6; ++i) {
    const WebReply probe = asNobody("/encryption_key_validation", "POST", "{}");
    ASSERT_EQ(200, probe.status) << "curl as nobody";
    EXPECT_EQ("", tokenIn(probe, "authToken")) << probe.body;
    EXPECT_EQ(0, lockedSeconds(probe)) << probe.body;
  }
  // Not past the door without a secret: the requests that list folders,
  // make folders, restore, stop a backup or change the settings.
  const struct {
    const char* method;
    const char* path;
  } doors[] = {{"POST", "/folder_tree_data"},      {"POST", "/create_folder"},     {"POST", "/restore_files_folders"},
               {"GET", "/monitor_stop_button"},    {"POST", "/saving_settings_tab_data"}, {"POST", "/backup_now"},
               {"GET", "/json_ini"},               {"GET", "/json_host_server"},
               {"GET", "/vornkey?key=0123456789ABCDEF0123456789ABCDEF"}};
  for (const auto& d : doors) {
    EXPECT_EQ(401, asNobody(d.path, d.method, "{}").status) << d.path;
    EXPECT_EQ(401, asNobody(d.path, d.method, "{}", "Basic ").status) << d.path;
  }

  // With the key, the other user is let in.
  const std::string theirs = tokenIn(asNobody("/encryption_key_validation", "POST", keyBody(kKey)), "authToken");
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(200, asNobody("/json_ini", "GET", "", theirs).status);

  // Five wrong keys lock this user out, and the reply says for how long.
  WebReply wrong;
  for (int i = 0; i < 5; ++i) wrong = asNobody("/encryption_key_validation", "POST", keyBody("guess"));
  EXPECT_GT(lockedSeconds(wrong), 0) << wrong.body;
  EXPECT_LE(lockedSeconds(wrong), 300) << wrong.body;
  const WebReply locked = asNobody("/encryption_key_validation", "POST", keyBody(kKey));
  EXPECT_EQ("", tokenIn(locked, "authToken")) << "locked: even the right key is refused";
  EXPECT_GT(lockedSeconds(locked), 0) << locked.body;

  // The administrator is not locked out: the free login, and the key.
  const std::string root = rootLogin();
  ASSERT_FALSE(root.empty()) << "root on this computer still gets in";
  EXPECT_EQ(200, withToken("/json_ini", root));
  EXPECT_EQ(200, withToken("/vornkey?key=0123456789ABCDEF0123456789ABCDEF", root));
  EXPECT_FALSE(tokenIn(curl("/encryption_key_validation", {}, "POST", keyBody(kKey), true), "authToken").empty());
  EXPECT_EQ(200, asNobody("/json_ini", "GET", "", theirs).status) << "other logins stay valid";
}

TEST_F(ConsoleUsers, EveryTokenEndsWhenTheEngineChangesTheKeyOrTheConsolePassword) {
  engine({"-pwe", kKey});
  engine({"-pwk", "first password"});
  startConsole();
  std::string console = rootLogin(), host = hostLogin("first password");
  ASSERT_FALSE(console.empty());
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(200, withToken("/json_ini", console));
  EXPECT_EQ(200, withToken("/json_host_server", host));

  engine({"-pws", "smtp secret"});
  EXPECT_EQ(200, withToken("/json_ini", console)) << "another secret changed: the logins stay";

  const struct {
    std::vector<std::string> change;
    const char* password;  // the console password afterwards
  } changes[] = {{{"-pwe", "a new key"}, "first password"}, {{"-pwk", "second password"}, "second password"}};
  for (const auto& c : changes) {
    SCOPED_TRACE(c.change[0]);
    engine(c.change);
    EXPECT_EQ(401, withToken("/json_ini", console));
    EXPECT_EQ(401, withToken("/json_host_server", host));
    EXPECT_EQ(401, withToken("/json_ini", host));
    console = rootLogin();
    host = hostLogin(c.password);
    ASSERT_FALSE(host.empty());
    EXPECT_EQ(200, withToken("/json_ini", console));
    EXPECT_EQ(200, withToken("/json_host_server", host));
  }
  EXPECT_EQ(0, stopConsole());
}

// The free login stands for no secret: once the console is locked, the
// token root had from it opens nothing, sent by root or by another user;
// a token of the proved key stays valid.
TEST_F(ConsoleUsers, LockingTheConsoleThroughItsPageEndsTheFreeToken) {
  engine({"-pwe", kKey});
  engine({"-pwk", "first password"});
  startConsole();
  const std::string free = rootLogin(), proved = tokenIn(curl("/encryption_key_validation", {}, "POST",
                                                                keyBody(kKey), true), "authToken");
  const std::string host = hostLogin("first password");
  ASSERT_FALSE(free.empty());
  ASSERT_FALSE(proved.empty());
  ASSERT_FALSE(host.empty());
  const WebReply locked = curl("/saving_host_client_tab_data", {"Authorization: " + host}, "POST",
                               "{\"lockGUI\":1}", true);
  ASSERT_EQ(200, locked.status);
  ASSERT_NE(std::string::npos, locked.body.find("OK")) << locked.body;
  EXPECT_EQ(401, withToken("/json_ini", free));
  EXPECT_EQ(401, asNobody("/json_ini", "GET", "", free).status);
  EXPECT_EQ(200, withToken("/json_ini", proved));
  EXPECT_EQ("", rootLogin()) << "no free login while locked";
  EXPECT_TRUE(logShows("Console logins given without a secret ended"));
  EXPECT_EQ(0, stopConsole());
}

// The same when the lock comes in the INI file (of an installation whose
// key chain holds none) and the service reads it again, also when the lock
// is lifted again before the next request. Each version of the file names
// another extra host name, so a request with the previous one, refused
// before the console looks at it, tells when the service has read it.
TEST_F(ConsoleUsers, LockingTheConsoleInTheIniFileEndsTheFreeToken) {
  ASSERT_EQ(0, unlink(dir.file("vorn.key").c_str()));
  const std::string tcp = "GUITCP=" + std::to_string(port);
  writeIni({tcp, "GUIhosts=first.example"});
  auto service = start({});
  ASSERT_TRUE(logShows("Entering master loop"));
  for (int i = 0; i < 500 && !acceptsConnections("127.0.0.1"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string free = rootLogin();
  ASSERT_FALSE(free.empty());
  const auto readAgain = [&](const std::vector<std::string>& lines, const std::string& previousHost) {
    writeIni(lines);
    for (int i = 0; i < 600 && curl("/version", {"Host: " + previousHost}).status != 421; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return curl("/version", {"Host: " + previousHost}).status == 421;
  };
  ASSERT_TRUE(readAgain({tcp, "GUIhosts=second.example", "lockGUI=1"}, "first.example"));
  ASSERT_TRUE(readAgain({tcp, "GUIhosts=third.example"}, "second.example"));
  EXPECT_EQ(401, withToken("/json_ini", free));
  EXPECT_EQ(401, asNobody("/json_ini", "GET", "", free).status);
  kill(service->pid(), SIGTERM);
  platform::ExitStatus status;
  EXPECT_TRUE(platform::waitChild(*service, platform::deadlineAfter(10), status));
}

}  // namespace
}  // namespace vorn::test
