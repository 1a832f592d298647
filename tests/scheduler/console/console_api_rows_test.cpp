// The dispatcher's work around a row's handler, with handlers of the test
// given to it in place of the console's sets: the reply it chooses from the
// handler's truth value, the settings lock of the rows that hold it, the
// trap, and the login rows with the login guard and the token they issue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/time/clock.h"
#include "engine/foundation/time/file_time.h"
#include "scheduler/console/api/console_auth.h"
#include "scheduler/console/api/dispatcher.h"
#include "scheduler/console/common/login_guard.h"
#include "scheduler/console/server/web_internal.h"
#include "scheduler/service/service_log.h"
#include "support/test_support.h"

namespace vorn::console {
namespace {

using namespace std::chrono_literals;

// What the test's handlers answer and saw.
struct Seen {
  // Set by a test before the request; the other fields are written by the handler and read by the
  // test afterwards.
  bool result = true;
  bool lockHeld = false;
  int calls = 0;
  std::string body;
};
// The handlers are free functions that get nothing but the call, so they exchange values with the
// tests through this global. It has no lock: the test with many threads uses countingHandler,
// which does not touch it.
Seen g_seen;

bool recordingHandler(ConsoleCall& call) {
  ++g_seen.calls;
  g_seen.body = std::string(call.body);
  g_seen.lockHeld = !call.service.settingsLock.try_lock();
  // If the probe itself got the lock, it has to give it back, or the next request for a row that
  // holds the lock would wait forever.
  if (!g_seen.lockHeld) call.service.settingsLock.unlock();
  // This text in a reply shows that the dispatcher passed on what the handler wrote, and its
  // absence that the dispatcher chose a reply of its own.
  call.reply = "handler text";
  return g_seen.result;
}
bool throwingHandler(ConsoleCall&) { throw std::runtime_error("broken"); }
// Stands in for the check of the encryption key. It compares the whole body, so the tests must
// send exactly this text, and it counts its calls so that they can tell a key that was refused
// from one that was not even looked at.
bool keyCheck(ConsoleCall& call) {
  ++g_seen.calls;
  return call.body == "{\"EncryptionKey\":\"right\"}";
}

std::atomic<int> g_concurrentCalls{0};
bool countingHandler(ConsoleCall& call) {
  ++g_concurrentCalls;
  // The name comes from the call's snapshot and not from the shared settings, so the handler needs
  // no lock while other threads are at work.
  call.reply = call.snapshot.config.baseName;
  return true;
}

// The lookups that ignore the row's name give every row the same handler, so differences between
// the replies can come only from the row. loginLookup knows a single row and has null for the
// others.
ConsoleHandler recordingLookup(std::string_view) { return recordingHandler; }
ConsoleHandler countingLookup(std::string_view) { return countingHandler; }
ConsoleHandler throwingLookup(std::string_view) { return throwingHandler; }
ConsoleHandler loginLookup(std::string_view row) { return row == "encryption_key_validation" ? keyCheck : nullptr; }

class ConsoleRows : public ::testing::Test {
 protected:
  void SetUp() override {
    state.id.installFolder = dir.path();
    state.id.productName = "vorn";
    state.id.wwwFolder = dir.file("WWW");
    test::writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\n");
    service::setServiceLogFile(dir.file("service.log"));
    conn.ctx = &ctx;
    dispatch("GET", "vorn_webserver_status", "", recordingLookup);  // the first request loads the settings
    // The loading request ran the recording handler too, so its traces are wiped before a test
    // counts anything. The lock value also has to come after that request, or the load could
    // replace it.
    g_seen = Seen{};
    setLockGUI(1);
    token = issueConsoleToken(state, TokenKind::kAuth);
    // Short delays keep the tests quick. The tests below count on the numbers: a first failure is
    // answered after at least 20 ms, the third failure locks, and 60000 ms is what replies show as
    // 60 seconds.
    consoleLoginGuard(state).times = {20ms, 40ms, 3, 60000ms};
  }
  void TearDown() override {
    // The log file setting is not part of the fixture and would outlast it, still naming a file in
    // the folder that is about to be removed.
    service::setServiceLogFile("");
  }
  void setLockGUI(int value) {
    // The mutex is not recursive, so a test must not call this while it holds the settings lock
    // itself.
    std::lock_guard<std::mutex> held(state.settingsLock);
    state.settings.config.lockGUI = value;
  }
  // Sends one request through the dispatcher without a network and returns its status; the text is
  // left in reply. Headers and reply are rebuilt each time because the connection is reused. With
  // withHeader set, an empty token still sends the header, with an empty value.
  int dispatch(const char* method, const char* name, const std::string& body, HandlerLookup lookup,
               const char* address = "127.0.0.1") {
    conn.headers.clear();
    if (withHeader) conn.headers.push_back({"Authorization", token});
    reply.clear();
    return dispatchConsoleRequest(conn, state, method, name, reply, address, body, lookup);
  }
  std::string log() const { return test::readFile(dir.file("service.log")); }

  // Members are destroyed from last to first, so the folder stays until the state is gone, and ctx
  // outlives the connection that points to it.
  test::TempDir dir;
  service::ServiceState state;
  WebServerContext ctx;
  WebServerConnection conn;
  std::string reply, token;
  bool withHeader = true;  // token goes in an "Authorization" header
};

TEST_F(ConsoleRows, TheRowDecidesTheReplyAndTheLockAroundItsHandler) {
  struct Case {
    const char* method;
    const char* name;
    bool result;
    int status;
    const char* reply;
    bool lockHeld;
  };
  // A row decides what false means. For save_sel it is 200 with FAIL, for firewall_test it is 400
  // with the handler's own text. submit_ini mixes the two, with the handler's text on success and
  // FAIL otherwise, and vorn_webserver_status gives its fixed text even when its handler says
  // false.
  const Case cases[] = {
      {"POST", "save_sel", true, 200, "{\"response\":\t\"OK\"}", true},
      {"POST", "save_sel", false, 200, "{\"response\":\t\"FAIL\"}", true},
      {"POST", "firewall_test", false, 400, "handler text", false},
      {"POST", "test_commands", true, 200, "handler text", false},
      {"POST", "submit_ini", true, 200, "handler text", false},  // it takes the lock itself to write
      {"POST", "saving_email_tab_data", false, 200, "{\"response\":\t\"FAIL\"}", true},
      {"POST", "submit_ini", false, 200, "{\"response\":\t\"FAIL\"}", false},
      {"POST", "saving_settings_tab_data", true, 200, "{\"response\":\t\"OK\"}", true},
      {"POST", "saving_expert_tab_data", true, 200, "{\"response\":\t\"OK\"}", true},
      {"POST", "saving_expert_tab_data", false, 200, "{\"response\":\t\"FAIL\"}", true},
      {"GET", "json_service?_=1", true, 200, "handler text", false},
      {"POST", "json_overview_detail", true, 200, "handler text", true},
      {"GET", "vorn_webserver_status", false, 200, "vorn_status_up", false},
  };
  for (const Case& c : cases) {
    g_seen = Seen{};
    g_seen.result = c.result;
    EXPECT_EQ(c.status, dispatch(c.method, c.name, "form=1", recordingLookup)) << c.name;
    EXPECT_EQ(c.reply, reply) << c.name;
    EXPECT_EQ(c.lockHeld, g_seen.lockHeld) << c.name;
    EXPECT_EQ(1, g_seen.calls) << c.name;
  }
  // g_seen is reset on each turn, so this looks at the last row only: the body reaches the handler
  // unchanged.
  EXPECT_EQ("form=1", g_seen.body);
  EXPECT_EQ(std::string::npos, log().find("before call save_sel function")) << "no traces while debug is off";

  {
    // The inner block frees the lock before the next request, because the save_sel row takes it
    // around its handler.
    std::lock_guard<std::mutex> held(state.settingsLock);
    state.settings.config.debug = 1;
  }
  g_seen.result = false;
  dispatch("POST", "save_sel", "", recordingLookup);
  // With debug on, a failed call leaves the line before it and the error line, but not the line
  // after it, which belongs to a call that succeeded.
  EXPECT_NE(std::string::npos, log().find("before call save_sel function"));
  EXPECT_NE(std::string::npos, log().find("Error in save_sel function"));
  EXPECT_EQ(std::string::npos, log().find("after call save_sel function"));
}

TEST_F(ConsoleRows, AHandlerThatThrowsGets500AndLeavesTheSettingsLockFree) {
  EXPECT_EQ(500, dispatch("POST", "saving_settings_tab_data", "", throwingLookup));
  EXPECT_NE(std::string::npos, log().find("Error: Exception trapped in vorn_process_request > saving_settings_tab_data"));
  // An exception passes through the code that holds the lock, so the lock must be freed on that
  // way out as well. If it stayed held, each later request that needs it would hang.
  ASSERT_TRUE(state.settingsLock.try_lock()) << "the lock was released";
  state.settingsLock.unlock();
  // The same exception gives a different answer here: on the refresh_vss row it counts as an
  // ordinary failure, with 200 and FAIL in place of 500.
  EXPECT_EQ(200, dispatch("POST", "refresh_vss", "", throwingLookup));
  EXPECT_EQ("{\"response\":\t\"FAIL\"}", reply);
  EXPECT_EQ(200, dispatch("POST", "save_sel", "", recordingLookup)) << "the next request takes the lock normally";
}

TEST_F(ConsoleRows, FailedLoginsAreDelayedCountedForTheirClientLoggedAndLockedOut) {
  token.clear();
  const char* away = "192.0.2.7";
  // The steady clock is used because a change of the computer's time must not make the delay look
  // shorter or longer.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(200, dispatch("POST", "encryption_key_validation", "{\"EncryptionKey\":\"wrong\"}", loginLookup, away));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms) << "a failure is answered after the delay";
  EXPECT_EQ("{\"response\":\t\"FAIL\"}", reply);
  EXPECT_NE(std::string::npos, log().find("Console login (encryption key) from address 192.0.2.7 failed"));

  EXPECT_EQ(200, dispatch("POST", "encryption_key_validation", "{\"EncryptionKey\":\"right\"}", loginLookup, away));
  const std::string prefix = "{\"response\":\t\"OK\",\n\"authToken\": \"";
  ASSERT_EQ(0u, reply.rfind(prefix, 0)) << reply;
  // The 32 characters right after the prefix are the token. It is checked against the state, so
  // the reply must carry one that really works and not merely something that looks like a token.
  const std::string issued = reply.substr(prefix.size(), 32);
  EXPECT_TRUE(consoleTokenMatches(state, TokenKind::kAuth, issued));

  // The page's own probe with an empty key, as often as it likes: no failure.
  for (const char* probe : {"{\"EncryptionKey\":\"\"}", "{}", "not json"})
    for (int i = 0; i < 4; ++i) dispatch("POST", "encryption_key_validation", probe, loginLookup, away);
  // Twelve probes, four for each body, are far more than the three failures that lock, so a count
  // kept for them would show here. The guard keeps its count under the kind of login together with
  // the client's address.
  EXPECT_EQ(0, loginLockSeconds(consoleLoginGuard(state), "encryption key address 192.0.2.7"));

  // These two and the one checked below make three failures in a row, which is the limit from
  // SetUp.
  for (int i = 0; i < 2; ++i) dispatch("POST", "encryption_key_validation", "{\"EncryptionKey\":\"x\"}", loginLookup, away);
  EXPECT_EQ(200, dispatch("POST", "encryption_key_validation", "{\"EncryptionKey\":\"x\"}", loginLookup, away));
  EXPECT_EQ("{\"response\":\t\"FAIL\",\n\"locked\": 60}", reply) << "the failure that locks says so";
  // The counter starts again from zero, so that a zero after the next request proves that the
  // right key was not even compared.
  g_seen.calls = 0;
  EXPECT_EQ(200, dispatch("POST", "encryption_key_validation", "{\"EncryptionKey\":\"right\"}", loginLookup, away));
  EXPECT_EQ("{\"response\":\t\"FAIL\",\n\"locked\": 60}", reply) << "locked: even the right key is refused";
  EXPECT_EQ(0, g_seen.calls) << "unchecked";
  EXPECT_NE(std::string::npos, log().find("refused: too many failures"));

  EXPECT_EQ(200, dispatch("POST", "encryption_key_validation", "{\"EncryptionKey\":\"right\"}", loginLookup,
                          "192.0.2.8"));
  EXPECT_EQ(0u, reply.rfind(prefix, 0)) << "another client is not locked out: " << reply;
}

TEST_F(ConsoleRows, ALoginThatAPageOfAnotherSiteSentIsRefusedUncheckedAndUncounted) {
  withHeader = false;
  const char* away = "192.0.2.7";
  // The origin must agree with the Host header, port included: 4431 against 4430 is another site,
  // and so is the origin "null". The letter case of the scheme makes no difference.
  const struct {
    const char* origin;
    bool foreign;
  } cases[] = {{"https://evil.example", true}, {"null", true}, {"https://127.0.0.1:4431", true},
               {"https://127.0.0.1:4430", false}, {"HTTPS://127.0.0.1:4430", false}};
  for (const auto& c : cases) {
    // Four turns are one more than the limit of three. If refused requests were counted as
    // failures, the client would be locked and the cases with the console's own origin, which come
    // last, would fail.
    for (int i = 0; i < 4; ++i) {
      g_seen = Seen{};
      token.clear();
      conn.headers.clear();
      reply.clear();
      // The headers are set by hand and the dispatcher is called directly, because the fixture's
      // dispatch() would clear them and put in its own.
      conn.headers = {{"Host", "127.0.0.1:4430"}, {"Origin", c.origin}};
      EXPECT_EQ(200, dispatchConsoleRequest(conn, state, "POST", "encryption_key_validation",
                                            reply, away, "{\"EncryptionKey\":\"right\"}", loginLookup));
      EXPECT_EQ(c.foreign, reply.find("authToken") == std::string::npos) << c.origin << " " << reply;
      EXPECT_EQ(c.foreign ? 0 : 1, g_seen.calls) << c.origin;
    }
  }
  EXPECT_EQ(0, loginLockSeconds(consoleLoginGuard(state), "encryption key address 192.0.2.7"));
  EXPECT_NE(std::string::npos, log().find("refused: sent by a page of another site"));
}

TEST_F(ConsoleRows, AnUnlockedConsoleAsksOnlyRootAndTheServicesAccountForNoKey) {
  token.clear();
  setLockGUI(0);
  struct Case {
    uid_t owner;  // of the client's socket
    bool free;
  };
  for (const Case& c : {Case{0, true}, Case{65534, false}}) {
    SCOPED_TRACE(c.owner);
    test::LoopbackConnection link(c.owner);
    ASSERT_GE(link.accepted, 0);
    conn.client.fd = link.accepted;
    g_seen = Seen{};
    EXPECT_EQ(200, dispatch("POST", "encryption_key_validation", "{}", loginLookup, "127.0.0.1"));
    EXPECT_EQ(c.free, reply.find("authToken") != std::string::npos) << reply;
    // For user 0 the token comes without a look at the key. For user 65534 the key check runs on
    // "{}", says no, and there is no token, even though the console is unlocked.
    EXPECT_EQ(c.free ? 0 : 1, g_seen.calls) << "the key is checked for anyone else";
  }
  // The connection ended with its turn of the loop, so its descriptor must not be used any longer.
  // The last request comes from another computer and gets no token without a key.
  conn.client.fd = -1;
  EXPECT_EQ(200, dispatch("POST", "encryption_key_validation", "{}", loginLookup, "192.0.2.7"));
  EXPECT_EQ("{\"response\":\t\"FAIL\"}", reply);
}

TEST_F(ConsoleRows, EveryLockAndKindOfRequestAnswersEachTokenWithItsStatusAndReply) {
  int64_t now = fileTimeNowUtc();
  // The state's clock reads the local variable by reference, so the test can move time on. It is
  // replaced at the end, before that variable goes out of scope.
  state.clock = vorn::Clock{[&now] { return now; }};
  // The values are indexes into texts below, so both lists must keep the same order.
  enum Presented { kNone, kEmpty, kBasicAlone, kWrong, kExpired, kConsole, kBasicConsole, kLonger, kShorter, kHost };
  const char* ok = "{\"response\":\t\"OK\"}";
  const struct {
    const char* method;
    const char* name;
    bool hostPage;
    const char* reply;  // when it passes
  } requests[] = {{"GET", "json_ini", false, "handler text"},
                  {"POST", "saving_settings_tab_data", false, ok},
                  {"GET", "json_key", false, "handler text"},
                  {"POST", "saving_host_client_tab_data", true, ok},
                  {"GET", "json_web_portal(0)", true, "handler text"}};
  for (int lockGUI = 0; lockGUI <= 2; ++lockGUI) {
    setLockGUI(lockGUI);
    for (const auto& r : requests)
      for (int p = kNone; p <= kHost; ++p) {
        // Each combination begins with new tokens, because an earlier turn may have moved the
        // clock beyond the idle limit of the old ones.
        revokeConsoleTokens(state);
        const std::string console = issueConsoleToken(state, TokenKind::kAuth);
        const std::string host = issueConsoleToken(state, TokenKind::kHost);
        std::string wrong = console;
        // Changes one character and is sure to change it: a '0' becomes '1' and anything else
        // becomes '0'. The length stays right, so only the comparison of the content can refuse
        // it.
        wrong[5] = wrong[5] == '0' ? '1' : '0';
        // The first two texts are both empty; kNone differs from kEmpty in that no header is sent
        // at all. kExpired presents the very same token as kConsole, which goes stale through the
        // step of the clock below.
        const std::string texts[] = {"", "", "Basic ", wrong, console, console, "basic " + console, console + "a",
                                     console.substr(1), host};
        token = texts[p];
        if (p == kExpired) now += FileTimeSpan(kTokenIdleLimit + 1min).count();  // the clock only moves on
        g_seen = Seen{};
        withHeader = p != kNone;
        const int status = dispatch(r.method, r.name, "", recordingLookup);
        // The host token opens each of these requests at every lock value. The console token, bare
        // or after "basic ", opens only what is no host page, and at lockGUI 2 not even that:
        // json_ini gives 200 at lockGUI 1 and 401 at 2.
        const bool passes = p == kHost || ((p == kConsole || p == kBasicConsole) && !r.hostPage && lockGUI != 2);
        const std::string what = std::string(r.name) + " lockGUI " + std::to_string(lockGUI) + " token kind " +
                                 std::to_string(p);
        EXPECT_EQ(passes ? 200 : 401, status) << what;
        EXPECT_EQ(passes ? r.reply : "{\"response\":\t\"FAIL\"}", reply) << what;
        EXPECT_EQ(passes ? 1 : 0, g_seen.calls) << what << ": the handler runs only with the right token";
      }
  }
  state.clock = vorn::Clock{};
}

TEST_F(ConsoleRows, RequestsOnManyWorkersAtOnceShareTokensKeyAndSettingsSafely) {
  setLockGUI(0);
  {
    std::lock_guard<std::mutex> held(state.settingsLock);
    state.settings.config.baseName = "vorn";
  }
  const std::string host = issueConsoleToken(state, TokenKind::kHost);
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w)
    workers.emplace_back([&, w] {
      // Each worker has a connection and a reply text of its own. What they share is the state,
      // and that sharing is what the test strains.
      WebServerConnection own;
      own.ctx = &ctx;
      own.headers.push_back({"Authorization", host});
      std::string text;
      for (int i = 0; i < 100; ++i) {
        text.clear();
        // Workers start at different kinds, so at any moment unlike requests meet. Over 100 turns
        // each worker sends every kind 25 times, which is 150 of each kind from the six workers.
        const int kind = (w + i) % 4;
        const char* method = kind == 1 ? "POST" : "GET";
        const char* name = kind == 0   ? "json_ini"
                           : kind == 1 ? "encryption_key_validation"
                           : kind == 2 ? "vornkey?key=0123456789ABCDEF0123456789ABCDEF"
                                       : "saving_host_client_tab_data";
        const int status = dispatchConsoleRequest(own, state, kind == 3 ? "POST" : method, name, text, "127.0.0.1", "",
                                                  countingLookup);
        // Each kind has its own sign of a sound reply: the base name from the snapshot, a token
        // for the login, and 64 characters for the enciphered key. For the host page the status is
        // enough. Mismatches are counted and checked once after the join.
        const bool fine = status == 200 && (kind != 0 || text == "vorn") &&
                          (kind != 1 || text.find("authToken") != std::string::npos) && (kind != 2 || text.size() == 64);
        if (!fine) ++wrong;
      }
    });
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(0, wrong.load());
  // 450 is three kinds of 150 calls each. The fourth kind, vornkey, is answered without running
  // the handler.
  EXPECT_EQ(450, g_concurrentCalls.load())
      << "json_ini and the host page ran their handlers, and the logins of no known account checked the key";
}

TEST(ConsoleLoopback, OnlyAddressesOfThisComputerCount) {
  // The whole 127 range counts, and so does an IPv4 loopback address written in its IPv6 form.
  for (const char* local : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(isLoopbackAddress(local)) << local;
  for (const char* remote : {"192.0.2.7", "::ffff:192.0.2.7", "1.127.0.0", "fe80::1", "", "0.0.0.0"})
    EXPECT_FALSE(isLoopbackAddress(remote)) << remote;
}

}  // namespace
}  // namespace vorn::console
