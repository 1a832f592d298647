// The console's tokens and daily key, checked through the library: the
// token rule of every kind of request under every lockGUI, with the tokens
// of the console's own issue and a clock the test moves.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/foundation/time/clock.h"
#include "engine/foundation/time/file_time.h"
#include "scheduler/console/api/console_auth.h"
#include "scheduler/console/api/dispatcher.h"
#include "scheduler/console/api/request_table.h"

namespace vorn::console {
namespace {

using namespace std::chrono_literals;

// Fixture that drives the token functions straight on a ServiceState, with no server running. Time
// comes from the now field through the state's clock, so it stands still unless a test calls pass.
// The clock's lambda holds this, and now is declared before state, so it is still alive while
// state is destroyed.
class ConsoleAuth : public ::testing::Test {
 protected:
  // The lambda reads now on every call, so a later pass takes effect without setting the clock
  // again.
  ConsoleAuth() { state.clock = vorn::Clock{[this] { return now; }}; }
  // Whether a request of the name and method passes with the header value
  // (null: no header).
  bool passes(const char* name, const char* method, int lockGUI, const char* authorization) {
    // The second table is asked only when the first has no row. A name in neither leaves row null,
    // and requiredToken then gets just the name to judge by, which is why the name is passed
    // beside the row.
    const RequestRow* row = findRequestRow(requestRows(), name, method);
    if (!row) row = findRequestRow(jsonRows(), name, method);
    return tokenPasses(state, requiredToken(row, name), lockGUI, authorization);
  }
  // Moves the clock on (back, for a negative length).
  void pass(std::chrono::seconds length) { now += FileTimeSpan(length).count(); }
  std::string issue(TokenKind kind) { return issueConsoleToken(state, kind); }
  bool matches(TokenKind kind, std::string_view presented) { return consoleTokenMatches(state, kind, presented); }

  int64_t now = fileTimeNowUtc();
  service::ServiceState state;
};

TEST_F(ConsoleAuth, EachRequestNameNeedsTheTokenOfItsKind) {
  const std::string console = issue(TokenKind::kAuth);
  const std::string host = issue(TokenKind::kHost);
  // The console token in lower case; the json_ini row below expects it to pass just like the
  // original. The cast to unsigned char is needed because tolower is undefined for negative char
  // values.
  const std::string lower = [&] {
    std::string t = console;
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  }();
  // A null pointer stands for a request without the header, which is not the same as an empty
  // header value.
  const char* const none = nullptr;

  struct Case {
    const char* name;
    const char* method;
    const char* presented;
    bool passes[3];  // lockGUI 0, 1, 2
  };
  // The rows borrow the characters of console, host and lower, so those strings must outlive the
  // table. Read {true, true, false} as passing under lockGUI 0 and 1 and refused under 2: there a
  // protected request no longer takes the console token, while the host token still passes.
  const Case cases[] = {
      // A protected read and a state-changing post (the token's forms: console_api_rows_test).
      {"json_ini", "GET", none, {false, false, false}},
      {"json_ini", "GET", console.c_str(), {true, true, false}},
      {"json_ini", "GET", lower.c_str(), {true, true, false}},
      {"json_ini", "GET", host.c_str(), {true, true, true}},
      {"saving_settings_tab_data", "POST", none, {false, false, false}},
      {"saving_settings_tab_data", "POST", console.c_str(), {true, true, false}},
      // The ranges of the settings pages' numbers, like their reads.
      {"json_value_bounds", "GET", none, {false, false, false}},
      {"json_value_bounds", "GET", console.c_str(), {true, true, false}},
      // Reads that once needed no token at all.
      {"json_key", "GET", none, {false, false, false}},
      {"json_key", "GET", console.c_str(), {true, true, false}},
      {"json_brand_computer_info", "POST", none, {false, false, false}},
      {"start_wizard", "GET", none, {false, false, false}},
      // Host pages: the host token alone, whatever lockGUI says.
      {"saving_host_client_tab_data", "POST", console.c_str(), {false, false, false}},
      {"saving_host_client_tab_data", "POST", host.c_str(), {true, true, true}},
      {"json_web_portal", "GET", console.c_str(), {false, false, false}},
      {"json_web_portal(1)", "GET", host.c_str(), {true, true, true}},
      // Unknown json names are no static files.
      {"jsonx", "GET", none, {false, false, false}},
      // The daily key, like every protected read.
      {"vornkey?key=00", "GET", none, {false, false, false}},
      {"vornkey?key=00", "GET", console.c_str(), {true, true, false}},
      {"vornkey.aspx?key=00", "GET", host.c_str(), {true, true, true}},
      // Open: the logins, the liveness answer, static files.
      {"encryption_key_validation", "POST", none, {true, true, true}},
      {"password_validation", "POST", none, {true, true, true}},
      {"vorn_webserver_status", "GET", none, {true, true, true}},
      {"css/site.css", "GET", none, {true, true, true}},
      {"", "GET", none, {true, true, true}},
  };
  for (const Case& c : cases)
    for (int lockGUI = 0; lockGUI <= 2; ++lockGUI)
      EXPECT_EQ(c.passes[lockGUI], passes(c.name, c.method, lockGUI, c.presented))
          << c.name << " " << c.method << " lockGUI " << lockGUI << " presented \""
          << (c.presented ? c.presented : "(no header)") << "\"";
}

TEST_F(ConsoleAuth, EachLoginKeepsItsOwnTokenUntilItIsOneTooManyRevokedOrUnusedForHalfAnHour) {
  const std::string first = issue(TokenKind::kAuth);
  EXPECT_TRUE(matches(TokenKind::kAuth, first));
  EXPECT_FALSE(matches(TokenKind::kHost, first)) << "a console token is no host token";
  const std::string second = issue(TokenKind::kAuth);
  EXPECT_TRUE(matches(TokenKind::kAuth, first)) << "another login leaves the first logged in";
  EXPECT_TRUE(matches(TokenKind::kAuth, second));
  const std::string host = issue(TokenKind::kHost);
  // Starts at 2 because first and second already count. With a limit of 8 it would issue 6 more,
  // filling the list exactly; the host token takes no place in it.
  for (size_t i = 2; i < kTokensOfAKind; ++i) issue(TokenKind::kAuth);
  EXPECT_TRUE(matches(TokenKind::kAuth, first)) << "the list is full, not beyond";
  // One beyond the limit. The clock has not moved, so first and second were last used at the same
  // instant, and only the order of issue tells them apart.
  issue(TokenKind::kAuth);
  EXPECT_FALSE(matches(TokenKind::kAuth, first)) << "the oldest is dropped";
  EXPECT_TRUE(matches(TokenKind::kAuth, second));
  EXPECT_TRUE(matches(TokenKind::kHost, host)) << "each kind has its own list";
  revokeConsoleTokens(state);
  EXPECT_FALSE(matches(TokenKind::kAuth, second));
  EXPECT_FALSE(matches(TokenKind::kHost, host));

  const std::string kept = issue(TokenKind::kAuth);
  EXPECT_TRUE(matches(TokenKind::kAuth, kept));

  // Two steps of 29 minutes put the token 58 minutes past its issue, beyond the half hour. It
  // still matches because the check between them restarted the idle time.
  pass(29min);
  EXPECT_TRUE(matches(TokenKind::kAuth, kept)) << "each use restarts the idle time";
  pass(29min);
  EXPECT_TRUE(matches(TokenKind::kAuth, kept));
  pass(31min);
  EXPECT_FALSE(matches(TokenKind::kAuth, kept)) << "lapsed";
  // Takes the clock back to the token's last successful use, where the idle time alone would let
  // it pass. The refusal shows that the lapsed check removed the token.
  pass(-31min);
  EXPECT_FALSE(matches(TokenKind::kAuth, kept)) << "a lapsed token is gone for good";
  EXPECT_FALSE(matches(TokenKind::kAuth, "")) << "no token stored and none presented";
}

TEST_F(ConsoleAuth, TokensAndTheDailyKeyAreTheServicesOwn) {
  const std::string token = issue(TokenKind::kHost);
  // Made before the other state exists, so a key shared between states would show up there as a
  // non-empty one.
  renewDailyKey(state);
  service::ServiceState other;
  EXPECT_FALSE(consoleTokenMatches(other, TokenKind::kHost, token)) << "another service gave no token";
  EXPECT_EQ("", dailyKey(other)) << "another service has made no key yet";
  revokeConsoleTokens(other);
  EXPECT_TRUE(matches(TokenKind::kHost, token)) << "another service's revoke leaves this one's logins";
}

TEST_F(ConsoleAuth, AThousandTokensMadeAtOnceAllDifferAndUseTheTokenAlphabet) {
  // Holds tokens of both kinds, so a value repeated across kinds is caught too. The copies stay
  // here even after the state drops older tokens for newer ones.
  std::set<std::string> tokens;
  for (int i = 0; i < 1000; ++i) {
    const std::string token = issue(i % 2 ? TokenKind::kAuth : TokenKind::kHost);
    ASSERT_EQ(32u, token.size());
    ASSERT_EQ(std::string::npos, token.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    tokens.insert(token);
  }
  EXPECT_EQ(1000u, tokens.size()) << "the clock stood still: the tokens come from no clock";
}

TEST_F(ConsoleAuth, TheDailyKeyIsRenewedByTheFirstRequestOfAnotherDayOnly) {
  renewDailyKey(state);
  const std::string key = dailyKey(state);
  ASSERT_EQ(32u, key.size());
  EXPECT_EQ(std::string::npos, key.find_first_not_of("0123456789ABCDEF"));
  renewDailyKey(state);
  EXPECT_EQ(key, dailyKey(state)) << "the same day";
  // A full day keeps the time of day and changes the date, which is what makes the next renewal
  // replace the key.
  pass(24h);
  renewDailyKey(state);
  const std::string next = dailyKey(state);
  EXPECT_NE(key, next);
  pass(1min);
  renewDailyKey(state);
  EXPECT_EQ(next, dailyKey(state));
}

TEST_F(ConsoleAuth, VornkeyTakesOnlyA32ByteKeyInEitherOfItsTwoForms) {
  // A new state has an empty daily key until the first renewal, so one is made before any reply is
  // asked for.
  renewDailyKey(state);
  std::string reply;
  EXPECT_TRUE(vornkeyReply(state, std::string(64, 'a'), reply));
  EXPECT_EQ(64u, reply.size());
  EXPECT_TRUE(vornkeyReply(state, std::string(32, 'F'), reply)) << "the engine's form: 32 digits, the characters are the key";
  // Lengths one off either form (31, 33, 63, 65) and the empty key fail by size. The last two have
  // the right size, 62 + 2 = 64 and 30 + 2 = 32, and fail by their characters: zz and a space are
  // no hex digits.
  for (const std::string& bad : {std::string(), std::string(31, 'a'), std::string(33, 'a'), std::string(63, 'a'),
                                std::string(65, 'a'), std::string(62, 'a') + "zz", std::string(30, 'a') + "a "}) {
    // Set again for each bad key, so that a reply written for one cannot be blamed on the next.
    reply = "untouched";
    EXPECT_FALSE(vornkeyReply(state, bad, reply)) << "\"" << bad << "\"";
    EXPECT_EQ("untouched", reply);
  }
}

}  // namespace
}  // namespace vorn::console
