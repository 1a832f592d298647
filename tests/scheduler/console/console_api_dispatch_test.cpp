// The console's dispatcher through the real service program ("vorn_scheduler
// -w" over HTTPS): methods, the login of an unlocked console, the token on
// reads and posts, the static files of the WWW folder, the status and
// settings reads without secrets, and vornkey checked with openssl.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <thread>

#include "scheduler/console/console_fixture.h"
#include "scheduler/engine_control/fake_engine_fixture.h"
#include "engine/foundation/keys/keychain.h"
#include "platform/fs/files.h"
#include "platform/process/spawn.h"

namespace vorn::test {
namespace {

// Hands a whole parsed tree back to cJSON when its Json owner goes out of scope. What
// cJSON_GetObjectItem returns points into that tree, so the tests use such pointers only while the
// owner lives. cJSON_Parse gives null for text that is no JSON, and unique_ptr then skips the
// deleter.
struct JsonFree {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonFree>;

// Fills the console's folder with small files whose texts are all different, so that a test knows
// from the body alone which file was served. The helpers prepare the settings on disk and send
// requests. The tests call setLockGUI before they start the console, and send the token that
// login() returned through get().
class ConsoleApi : public ConsoleFolder {
 protected:
  void SetUp() override {
    ConsoleFolder::SetUp();
    ASSERT_TRUE(platform::makeDirectory(dir.file("WWW")).ok());
    ASSERT_TRUE(platform::makeDirectory(dir.file("WWW/css")).ok());
    writeFile(dir.file("WWW/index.html"), "INDEX-PAGE");
    writeFile(dir.file("WWW/css/site.css"), "SITE-CSS");
    // This file lies beside WWW and not in it. Its text in any reply means that a request got out
    // of the folder.
    writeFile(dir.file("secret.txt"), "SECRET-OUTSIDE");
    writeFile(dir.file("LICENSE.TXT"), "LICENSE-TEXT");
    // The link's own name lies inside WWW and holds no dot-dot, so a check of the name alone would
    // let it pass. Only looking at where the link leads shows that the target is outside.
    ASSERT_EQ(0, symlink(dir.file("secret.txt").c_str(), dir.file("WWW/link.txt").c_str()));
  }

  // The installation's key chain as the engine reads it.
  void readKeys(Settings& s) {
    // The folder and base name go into the config first, because keyChainPath works out the
    // location from that config.
    s.config.path = dir.path();
    s.config.baseName = "vorn";
    EXPECT_EQ(0, readKeyChain(s.config, s.secrets, keyChainPath(s.config)));
  }
  // Puts the value in two places, the ini file and the key chain. The ini is written anew with
  // only the port and the lock. The key chain is read first and then written back, so that the
  // secrets it already holds go along with the new value.
  void setLockGUI(int value) {
    writeIni({"GUITCP=" + std::to_string(port), "lockGUI=" + std::to_string(value)});
    Settings s;
    readKeys(s);
    s.config.lockGUI = value;
    ASSERT_EQ(0, writeKeyChain(s.config, s.secrets, keyChainPath(s.config)));
  }

  // Sends the token bare, as the whole value of the Authorization header. A caller that wants a
  // scheme word in front puts it into the token argument.
  WebReply get(const std::string& path, const std::string& token) {
    return curl(path, {"Authorization: " + token});
  }
  // A raw request over TLS: what curl would tidy up is sent as it is.
  WebReply raw(const std::string& target) { return parseReply(exchange("GET " + target + " HTTP/1.1\r\n\r\n")); }
};

TEST_F(ConsoleApi, StaticFilesComeFromTheWwwFolderAndNothingOutsideItIsEverServed) {
  startConsole();
  EXPECT_EQ("INDEX-PAGE", curl("/").body);
  EXPECT_EQ("SITE-CSS", curl("/css/site.css").body);
  EXPECT_EQ("SITE-CSS", curl("/css/site.css?v=3").body) << "the query string is no part of the file name";
  EXPECT_EQ("LICENSE-TEXT", curl("/LICENSE.TXT").body);
  EXPECT_EQ("INDEX-PAGE", curl("/nosuchpage.html").body);
  EXPECT_EQ("INDEX-PAGE", curl("/sel_day").body) << "a POST row asked with GET is a static name";
  // The same escape is spelled in several ways: plain dot-dot, dots or slashes as percent codes, a
  // backslash in place of the slash, a symbolic link, and absolute paths made by a doubled or
  // encoded slash. They go out through raw(), since curl would shorten a path such as
  // /css/../../secret.txt before sending it.
  for (const char* attempt : {"/css/../../secret.txt", "/../secret.txt", "/..%2fsecret.txt", "/%2e%2e/secret.txt",
                              "/css/%2e%2e/%2e%2e/secret.txt", "/..\\secret.txt", "/%2e%2e%5csecret.txt",
                              "/link.txt", "//etc/passwd", "/%2fetc%2fpasswd", "/WWW/../secret.txt"}) {
    const WebReply reply = raw(attempt);
    EXPECT_EQ(std::string::npos, reply.body.find("SECRET-OUTSIDE")) << attempt;
    EXPECT_EQ(std::string::npos, reply.body.find("root:")) << attempt;
    // Three statuses are fine because an unknown name may be answered with the index page and 200,
    // as /nosuchpage.html is above. The two body checks are therefore what proves that nothing
    // leaked.
    EXPECT_TRUE(reply.status == 200 || reply.status == 400 || reply.status == 404) << attempt << " " << reply.status;
  }
}

// The selections file tells what this computer backs up: a token only.
TEST_F(ConsoleApi, TheSelectionsFileNeedsAToken) {
  writeFile(dir.file("vorn.sel"), "SELECTED-FOLDERS /home/alice/private\n");
  setLockGUI(0);
  startConsole();
  // Another letter case or a query string must not turn the name into an ordinary static file that
  // is served without a token.
  for (const char* form : {"/selections.txt", "/SELECTIONS.TXT", "/selections.txt?x=1"}) {
    const WebReply open = raw(form);
    EXPECT_EQ(401, open.status) << form;
    EXPECT_EQ(std::string::npos, open.body.find("SELECTED-FOLDERS")) << form;
  }
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  const WebReply allowed = get("/selections.txt", token);
  EXPECT_EQ(200, allowed.status);
  EXPECT_NE(std::string::npos, allowed.body.find("SELECTED-FOLDERS"));
  // LICENSE.TXT is asked for without a token, to show that the rule covers the selections file and
  // has not closed every fixed file.
  EXPECT_EQ("LICENSE-TEXT", curl("/LICENSE.TXT").body) << "the other fixed files stay open";
}

TEST_F(ConsoleApi, TheDispatcherAnswersMethodsAndUnknownNamesItself) {
  startConsole();
  const WebReply options = curl("/anything", {}, "OPTIONS");
  EXPECT_EQ(200, options.status);
  EXPECT_EQ("OK\n", options.body);
  const WebReply propfind = curl("/anything", {}, "PROPFIND");
  // A method the dispatcher does not know is refused with 401 and a text of its own, whatever the
  // name, while OPTIONS above gets a plain OK.
  EXPECT_EQ(401, propfind.status);
  EXPECT_NE(std::string::npos, propfind.body.find("Unexpected request (2)"));
  EXPECT_EQ("vorn_status_up\n", curl("/vorn_webserver_status").body) << "liveness needs no token";
  EXPECT_EQ(200, curl("/version").status);

  const std::string token = login();
  ASSERT_FALSE(token.empty());
  // The same unknown name gives 401 without a token and 404 with one. A caller who is not logged
  // in therefore can't learn from the status which json names exist.
  EXPECT_EQ(401, curl("/jsonx").status);
  const WebReply unknown = get("/jsonx", token);
  EXPECT_EQ(404, unknown.status) << "an unknown json name is no static file";
  EXPECT_NE(std::string::npos, unknown.body.find("can not find any matched url"));

  // The query string only makes the address unique for a browser's cache, and the row must still
  // be found by the part before the question mark.
  const WebReply status = get("/json_service?_=123", token);
  ASSERT_EQ(200, status.status);
  Json tree(cJSON_Parse(status.body.c_str()));
  ASSERT_TRUE(tree) << status.body;
  for (const char* part : {"Computer", "Service", "Engine"}) EXPECT_TRUE(cJSON_GetObjectItem(tree.get(), part)) << part;
  const cJSON* engine = cJSON_GetObjectItem(tree.get(), "Engine");
  // No backup has been started in this test, so the engine is reported as not running. A field
  // that is absent would come back as null, which EXPECT_STREQ reports as a difference.
  EXPECT_STREQ("no", cJSON_GetStringValue(cJSON_GetObjectItem(engine, "Running")));
  EXPECT_STREQ("vorn", cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(tree.get(), "Service"), "Brand")));
}

// Whether the service that runs the backups as scheduled runs: not beside a
// console started with -w, and so when the console is the service's own.
TEST_F(ConsoleApi, JsonServiceSaysWhetherTheScheduleRuns) {
  // Logs in on each call, because the test replaces the console process between its two calls and
  // asks the new one with a token of its own.
  const auto scheduling = [&]() {
    const std::string token = login();
    const WebReply status = get("/json_service?_=1", token);
    Json tree(cJSON_Parse(status.body.c_str()));
    const char* value = cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(tree.get(), "Service"),
                                                                "Scheduling"));
    // The value is copied into a string before the tree is freed at the end of the lambda. Null
    // gets a word of its own, since a std::string can't be built from a null pointer.
    return std::string(value ? value : "missing");
  };
  startConsole();
  EXPECT_EQ("no", scheduling());
  stopConsole();
  // The first console has to be stopped before this one starts, as both use the same folder and
  // port.
  console = start({});
  ASSERT_TRUE(logShows("Entering master loop")) << log();
  // The log line alone does not show that the port is open, so the test tries to connect for up to
  // 5 seconds, 500 turns of 10 ms. The loop does not fail by itself; a port that stays shut shows
  // in the check after it.
  for (int i = 0; i < 500 && !acceptsConnections("127.0.0.1"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ("yes", scheduling());
}

TEST_F(ConsoleApi, AnUnlockedConsoleGivesThisComputerATokenThatOnlyTheHeaderCarries) {
  setLockGUI(0);
  startConsole();
  EXPECT_EQ(401, curl("/json_ini").status) << "unlocked is not open";
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  // The bare token and the token after "Basic " are both accepted. One character more, as in the
  // third request, is refused, so the comparison covers the full length and not just the
  // beginning.
  EXPECT_EQ(200, get("/json_ini", token).status);
  EXPECT_EQ(200, get("/json_ini", "Basic " + token).status);
  EXPECT_EQ(401, get("/json_ini", token + "0").status);
  EXPECT_EQ(401, get("/json_host_server", token).status) << "host pages need the host token";

  const std::string form = "{\"cache\":\"/tmp/elsewhere\"}";
  // A browser attaches cookies by itself, even to a request that a page of another site caused,
  // but it does not add this header by itself. Accepting the cookie would let such a page save
  // settings in the user's name.
  const WebReply forged = curl("/saving_settings_tab_data", {"Cookie: authToken=" + token}, "POST", form, true);
  EXPECT_EQ(401, forged.status) << "a cookie never carries the token";
  EXPECT_EQ(401, curl("/saving_settings_tab_data", {}, "POST", form, true).status);

  const std::string second = login();
  EXPECT_EQ(200, get("/json_ini", token).status) << "a second login leaves the first logged in";
  EXPECT_EQ(200, get("/json_ini", second).status);
}

TEST_F(ConsoleApi, ALockedConsoleGivesNoTokenWithoutTheKey) {
  setLockGUI(1);
  startConsole();
  // The body carries no key at all. The reply text is checked and not the status, because a failed
  // login is also answered with 200.
  const WebReply attempt = curl("/encryption_key_validation", {}, "POST", "{}", true);
  EXPECT_EQ(std::string::npos, attempt.body.find("authToken"));
  EXPECT_EQ(401, curl("/json_ini").status);
  EXPECT_EQ(401, curl("/json_key").status);
  EXPECT_EQ(401, curl("/LatestLog.html").status);
}

// The login of a locked console: the key chain's encryption key gives a
// token that opens the reads; a wrong key gives none.
// Each family of requests answers through the real server: a page read, a
// monitor, a folder listing and a save that refuses what it cannot store.
TEST_F(ConsoleApi, EveryFamilyOfRequestsIsServed) {
  setLockGUI(0);
  startConsole();
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  const std::vector<std::string> auth{"Authorization: " + token};
  const WebReply setting = curl("/json_setting", auth);
  EXPECT_EQ(200, setting.status);
  // The reply of this row starts with a line break. The test for an empty body comes first so that
  // a failure prints a plain mismatch and does not depend on the first character of an empty text.
  EXPECT_EQ('\n', setting.body.empty() ? 0 : setting.body[0]) << setting.body;
  EXPECT_NE(std::string::npos, curl("/monitor_progress", auth, "POST", "{}", true).body.find("inProgress"));
  const WebReply folders = curl("/folder_tree_data", auth, "POST", "{\"FolderPath\":\"" + dir.path() + "/\"}", true);
  EXPECT_EQ(200, folders.status);
  EXPECT_NE(std::string::npos, folders.body.find("WWW")) << folders.body;
  // The save is refused as a whole with FAIL, although the token is good: a command that would run
  // before a backup asks for more than being logged in.
  const WebReply refused = curl("/saving_settings_tab_data", auth, "POST", "{\"cmdBefore\":\"touch /tmp/x\"}", true);
  EXPECT_EQ("{\"response\":\t\"FAIL\"}\n", refused.body) << "a before command needs the console password";
}

// refresh_vss runs the engine's writer probe and says whether it ran; the
// log of a session that does not exist is not found. Neither answers with
// the index page.
TEST_F(ConsoleApi, RequestsSayWhatHappenedAndWhatIsNotThere) {
  setLockGUI(0);
  startConsole();
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  const std::vector<std::string> auth{"Authorization: " + token};
  // With the engine program gone from the folder, the probe has nothing to start. The assertion
  // also makes sure that there was a program to remove.
  ASSERT_EQ(0, std::remove(dir.file("vorn").c_str()));
  const WebReply noEngine = curl("/refresh_vss", auth, "POST", "{}", true);
  EXPECT_EQ(200, noEngine.status);
  EXPECT_EQ("{\"response\":\t\"FAIL\"}\n", noEngine.body) << "no engine to run";
  // The fake engine is put in place while the console keeps running, and the next request finds it
  // without a restart.
  FakeEngineFolder::installFake(dir.path());
  const WebReply probed = curl("/refresh_vss", auth, "POST", "{}", true);
  EXPECT_EQ("{\"response\":\t\"OK\"}\n", probed.body);
  // The line break after -plugins shows that it was the last argument of the recorded call.
  EXPECT_NE(std::string::npos, readFile(dir.file("fake_engine.calls")).find(" -plugins\n"));
  // The first id is a well-formed number without a session, the second is no number. Both must end
  // in 404 and not in the index page that unknown static names get.
  for (const char* body : {"{\"session_id\":\"4711\"}", "{\"session_id\":\"x\"}"}) {
    const WebReply log = curl("/monitor_log", auth, "POST", body, true);
    EXPECT_EQ(404, log.status) << body;
    EXPECT_EQ(std::string::npos, log.body.find("INDEX-PAGE")) << body;
  }
}

TEST_F(ConsoleApi, ALockedConsoleGivesATokenForTheEncryptionKeyOnly) {
  setLockGUI(1);
  Settings s;
  readKeys(s);
  // The key is stored before the console starts, so that the console has it from its first request
  // on.
  ASSERT_EQ(0, setKeyChainEntry(s.config, s.secrets, 0, kKcEncryptionKey, "", "", "", "Right-Key-2026", "", "", 0, 0));
  startConsole();
  const WebReply wrong = curl("/encryption_key_validation", {}, "POST", "{\"EncryptionKey\":\"Wrong-Key\"}", true);
  EXPECT_EQ(std::string::npos, wrong.body.find("authToken")) << wrong.body;
  const WebReply right =
      curl("/encryption_key_validation", {}, "POST", "{\"EncryptionKey\":\"Right-Key-2026\"}", true);
  std::smatch m;
  // A token is exactly 32 letters or digits between quotes. The match keeps iterators into
  // right.body, so that reply has to stay alive for as long as m[1] is used.
  ASSERT_TRUE(std::regex_search(right.body, m, std::regex("\"authToken\": \"([0-9A-Za-z]{32})\""))) << right.body;
  EXPECT_EQ(200, get("/json_ini", m[1]).status);
  EXPECT_EQ(401, get("/saving_host_client_tab_data", m[1]).status) << "a host page needs the host token";
}

TEST_F(ConsoleApi, ReadsSayWhetherASecretIsSetButNeverSendIt) {
  Settings s;
  readKeys(s);
  // Each text is unique, so that a find in the collected replies can't hit by chance. All of them
  // are stored below except secrets[3], and no share key is set, which is why sharekey_set is
  // expected to be false.
  const std::vector<std::string> secrets{"Ekey-Secret-4711", "Keypass-Secret-88", "Smtp-Secret-99", "Share-Secret-77",
                                         "Sqluser-Secret-66", "Sqlpass-Secret-55", "Vaultpass-Secret-44",
                                         "Vaultacct-Secret-33"};
  ASSERT_EQ(0, setKeyChainEntry(s.config, s.secrets, 0, kKcEncryptionKey, "", "", "", secrets[0], "", "", 0, 0));
  ASSERT_EQ(0, setKeyChainEntry(s.config, s.secrets, 0, kKcKeyPassword, "", "", "", secrets[1], "", "", 0, 0));
  ASSERT_EQ(0, setKeyChainEntry(s.config, s.secrets, 0, kKcSmtpPassword, "", "", "", secrets[2], "", "", 0, 0));
  ASSERT_EQ(0,
            setKeyChainEntry(s.config, s.secrets, 0, kKcSqlCredentials, "", "", "", secrets[4], secrets[5], "", 0, 0));
  // This fills the slot with index 1, the entry that is read back from Vaults further down. The
  // quotation marks in its name are there on purpose: unless the reply escapes them, the JSON does
  // not parse.
  ASSERT_EQ(0, setKeyChainEntry(s.config, s.secrets, 1, 2, "Slot \"one\" A", "vault.example", secrets[7], secrets[6],
                                "reg.example", "0", 443, 444));
  startConsole();
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  // The replies are joined into one text, so each secret is searched for in every read and not
  // only in the one where it would be expected.
  std::string all;
  for (const char* read : {"/json_key", "/json_ini", "/json_brand_computer_info", "/json_service"}) {
    const WebReply reply = get(read, token);
    EXPECT_EQ(200, reply.status) << read;
    all += reply.body;
  }
  for (const std::string& secret : secrets) EXPECT_EQ(std::string::npos, all.find(secret)) << secret;

  Json key(cJSON_Parse(get("/json_key", token).body.c_str()));
  ASSERT_TRUE(key);
  // Each secret keeps its field in the reply, but with an empty text, and a second field with _set
  // added tells whether one is stored. For example, ekey is empty while ekey_set is true.
  for (const char* set : {"ekey", "keypass", "smtp_pass", "sql_user", "sql_pass"}) {
    EXPECT_STREQ("", cJSON_GetStringValue(cJSON_GetObjectItem(key.get(), set))) << set;
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(key.get(), (std::string(set) + "_set").c_str()))) << set;
  }
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(key.get(), "sharekey_set")));
  // The lists have a fixed length of eight whether or not a slot is filled, so a slot's place in
  // the list is its index.
  ASSERT_EQ(8, cJSON_GetArraySize(cJSON_GetObjectItem(key.get(), "Portals")));
  const cJSON* vaults = cJSON_GetObjectItem(key.get(), "Vaults");
  ASSERT_EQ(8, cJSON_GetArraySize(vaults));
  const cJSON* slot = cJSON_GetArrayItem(vaults, 1);
  EXPECT_STREQ("Slot \"one\" A", cJSON_GetStringValue(cJSON_GetObjectItem(slot, "rname")));
  EXPECT_STREQ("vault.example", cJSON_GetStringValue(cJSON_GetObjectItem(slot, "rhostfqdn")));
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(slot, "rpass_set")));
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(slot, "raccount_set")));
  // Slot 2 was not filled, so its flag has to be false. This shows that the flags belong to their
  // slots and are not simply true everywhere.
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(cJSON_GetArrayItem(vaults, 2), "rpass_set")));

  Json ini(cJSON_Parse(get("/json_ini", token).body.c_str()));
  ASSERT_TRUE(ini);
  EXPECT_EQ(1, cJSON_GetObjectItem(ini.get(), "hidekeys")->valueint) << "the inverse of the field";
  EXPECT_EQ(port, cJSON_GetObjectItem(ini.get(), "GUITCP")->valueint);
}

// openssl's own decipherment of a vornkey reply under the key bytes.
std::string decipherWithOpenssl(const std::string& folder, const std::string& replyHex, const std::string& keyHex) {
  // Gives the deciphered text, or a text no caller accepts when something fails: empty if openssl
  // can't be started, otherwise the exit code in front of what it printed. The callers compare the
  // result, so the failure shows up in their message.
  const std::string cipher = folder + "/vornkey.bin";
  std::string bytes;
  // Two hex digits make one byte, so the 64 digits of a reply become 32 bytes. The bound i + 1
  // leaves out a single digit at the end.
  for (size_t i = 0; i + 1 < replyHex.size(); i += 2) bytes += static_cast<char>(std::stoi(replyHex.substr(i, 2), nullptr, 16));
  writeFile(cipher, bytes);
  platform::SpawnRequest request;
  // The 32 characters of the daily key fill two AES blocks of 16 bytes exactly, so there is no
  // padding to remove and openssl must be told so. The start vector is 32 hex digits of zero,
  // which is 16 bytes.
  request.argv = {"openssl", "enc", "-d", "-aes-256-cbc", "-nopad", "-K", keyHex, "-iv", std::string(32, '0'), "-in", cipher};
  platform::ChildProcess child;
  if (platform::spawnChild(request, child) != 0) return "";
  std::string out, chunk;
  // One deadline covers both the reading and the wait. The output is read to its end before
  // waiting, because a child blocked on a full pipe would not exit.
  const platform::Deadline deadline = platform::deadlineAfter(kPatienceSeconds);
  while (platform::readChildOutput(child, chunk, deadline) == platform::ReadStatus::Data) out += chunk;
  platform::ExitStatus status;
  (void)platform::waitChild(child, deadline, status);
  return status.exited && status.exitCode == 0 ? out : "exit " + std::to_string(status.exitCode) + ": " + out;
}

std::string hexOf(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  // The loop variable is unsigned, since a negative char would give a negative index after the
  // shift. For example '0' is 0x30 and becomes "30", so 32 characters become the 64 digits that
  // openssl takes as a 256-bit key.
  for (unsigned char c : text) hex += {digits[c >> 4], digits[c & 15]};
  return hex;
}

TEST_F(ConsoleApi, VornkeyHandsOutTheDailyKeyEncipheredUnderTheCallersKey) {
  startConsole();
  const std::string key64 = "00112233445566778899AABBCCDDEEFF0123456789abcdef0123456789ABCDEF";
  EXPECT_EQ(401, curl("/vornkey?key=" + key64).status) << "no token, no key";
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  const WebReply reply = get("/vornkey?key=" + key64, token);
  ASSERT_EQ(200, reply.status);
  // Only the first line of the reply is the cipher text; the line break that ends it is cut off
  // before the check.
  const std::string hex = reply.body.substr(0, reply.body.find('\n'));
  ASSERT_TRUE(std::regex_match(hex, std::regex("[0-9A-F]{64}"))) << hex;
  const std::string daily = decipherWithOpenssl(dir.path(), hex, key64);
  ASSERT_TRUE(std::regex_match(daily, std::regex("[0-9A-F]{32}"))) << daily;

  const std::string key32 = "0123456789ABCDEF0123456789abcdef";  // the engine's form: the characters are the key
  const WebReply engineForm = get("/vornkey.aspx?key=" + key32, token);
  ASSERT_EQ(200, engineForm.status);
  // The daily key does not depend on the caller's key or on which of the two names was asked: both
  // replies must decipher to the same text.
  EXPECT_EQ(daily, decipherWithOpenssl(dir.path(), engineForm.body.substr(0, 64), hexOf(key32)));

  // In order: a longer name, then keys of 63, 65 and 31 characters, and one of the right length,
  // 64, that ends in two characters that are no hex digits. The token is good each time, so the
  // 400 comes from the request itself.
  for (const std::string& bad : std::vector<std::string>{"/vornkeyx", "/vornkey?key=" + key64.substr(1), "/vornkey?key=" + key64 + "0",
                                "/vornkey?key=" + key32.substr(1), "/vornkey?key=" + std::string(62, '0') + "zz"}) {
    const WebReply refused = get(bad, token);
    EXPECT_EQ(400, refused.status) << bad;
    EXPECT_EQ("BAD!\n", refused.body) << bad;
  }
}

// SIGTERM while a backup started from the console runs: the service stops
// the engine it started (here one that ignores SIGTERM, so it is killed and
// that is recorded as 765) and ends within its stop time, where it used to
// wait for the backup's end.
TEST_F(ConsoleApi, TheServiceStopsDuringABackupStartedFromTheConsole) {
  setLockGUI(0);
  FakeEngineFolder::installFake(dir.path());
  // The fake engine reads this file for its upload run: it ignores SIGTERM and does not end, so
  // only a kill can stop it.
  writeFile(dir.file("fake_engine.upload"), "ignoreterm\nhang\n");
  console = start({});
  ASSERT_TRUE(logShows(" worker threads")) << log();
  for (int i = 0; i < 500 && !acceptsConnections("127.0.0.1"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  WebReply started;
  // The request gets a thread of its own, because this thread has to send the signal while the
  // backup is still running.
  std::thread request([&] { started = curl("/backup_now", {"Authorization: " + token}, "POST", "{}", true); });
  // Waits up to 30 seconds, 3000 turns of 10 ms, until the fake engine has recorded its upload
  // call. A signal sent earlier could reach the service before there is any engine to stop.
  for (int i = 0; i < 3000 && readIfThere(dir.file("fake_engine.calls")).find(" -upload") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(std::string::npos, readIfThere(dir.file("fake_engine.calls")).find(" -upload"));
  ASSERT_EQ(0, kill(console->pid(), SIGTERM));
  platform::ExitStatus status;
  // systemd's stop time is 90 s; the engine's grace is 15 s of it.
  const bool ended = platform::waitChild(*console, platform::deadlineAfter(60), status);
  // If the service did not end in time it is stopped here, so that the request's connection closes
  // and the join below can return.
  if (!ended) (void)platform::stopChild(*console, std::chrono::milliseconds(100));
  // The join stands before the assertion, since ASSERT_TRUE leaves the function and destroying a
  // thread that was not joined ends the whole test program.
  request.join();
  ASSERT_TRUE(ended) << log();
  EXPECT_TRUE(status.exited && status.exitCode == 0);
  const std::string text = log();
  EXPECT_NE(std::string::npos, text.find("did not end, killed with 765")) << text;
  EXPECT_NE(std::string::npos, text.find("End, vorn_scheduler")) << text;
}

}  // namespace
}  // namespace vorn::test
