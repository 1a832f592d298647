#include "scheduler/console/api/console_auth.h"

#include <openssl/rand.h>

#include <array>
#include <ctime>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "engine/foundation/keys/aes_buffer.h"
#include "engine/foundation/config/secure_wipe.h"
#include "engine/foundation/time/file_time.h"
#include "scheduler/console/common/web_helpers.h"
#include "scheduler/support/json_text.h"

namespace vorn::console {

namespace {

constexpr char kTokenAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t kTokenLength = 32;
constexpr size_t kDailyKeyBytes = 16;
constexpr int kNoDay = 32;  // a day of the month that no date has

struct Token {
  std::string text;
  int64_t lastUse = 0;  // a UTC FILETIME
  TokenGrant grant = TokenGrant::kProved;
};

// The tokens of each kind, one for each login, oldest first; read and
// changed under one lock.
struct Tokens {
  std::mutex lock;
  std::deque<Token> auth, host;
};

// The day's key, one for every connection.
struct DailyKey {
  std::mutex lock;
  std::string key;
  int day = kNoDay;
};

}  // namespace
}  // namespace vorn::console

// The service's logins: a token is honoured on any connection of its console.
struct vorn::service::ServiceState::ConsoleLogins {
  console::Tokens tokens;
  console::DailyKey daily;
};

namespace vorn::console {
namespace {

using ConsoleLogins = service::ServiceState::ConsoleLogins;

ConsoleLogins& loginsOf(service::ServiceState& service) { return service.consoleLogins.get(); }

std::deque<Token>& tokensOf(Tokens& tokens, TokenKind kind) {
  return kind == TokenKind::kAuth ? tokens.auth : tokens.host;
}

void forget(std::deque<Token>& tokens) {
  for (Token& t : tokens) secureWipe(t.text);
  tokens.clear();
}

// Random bytes of the system's secure source; the program cannot go on
// without them (a token or key of a weak source would be guessable).
void secureRandom(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("no secure random bytes");
}

// Each character from one random byte below 248 (a multiple of 62), so
// that every character is equally likely.
std::string makeAuthToken() {
  std::string token;
  while (token.size() < kTokenLength) {
    std::array<unsigned char, 64> bytes{};
    secureRandom(bytes.data(), bytes.size());
    for (unsigned char b : bytes)
      if (b < 248 && token.size() < kTokenLength) token += kTokenAlphabet[b % 62];
    secureWipe(bytes.data(), bytes.size());
  }
  return token;
}

bool isHexText(std::string_view text) { return text.find_first_not_of("0123456789ABCDEFabcdef") == std::string_view::npos; }

}  // namespace

std::string issueConsoleToken(service::ServiceState& service, TokenKind kind, TokenGrant grant) {
  std::string token = makeAuthToken();
  const int64_t now = clockNowUtc(service.clock);
  Tokens& all = loginsOf(service).tokens;
  std::lock_guard<std::mutex> held(all.lock);
  std::deque<Token>& tokens = tokensOf(all, kind);
  tokens.push_back(Token{token, now, grant});
  while (tokens.size() > kTokensOfAKind) {
    secureWipe(tokens.front().text);
    tokens.pop_front();
  }
  return token;
}

void revokeConsoleTokens(service::ServiceState& service) {
  Tokens& all = loginsOf(service).tokens;
  std::lock_guard<std::mutex> held(all.lock);
  forget(all.auth);
  forget(all.host);
}

bool revokeFreeConsoleTokens(service::ServiceState& service) {
  Tokens& all = loginsOf(service).tokens;
  std::lock_guard<std::mutex> held(all.lock);
  size_t ended = 0;
  for (std::deque<Token>* tokens : {&all.auth, &all.host})
    ended += std::erase_if(*tokens, [](Token& t) {
      if (t.grant != TokenGrant::kFree) return false;
      secureWipe(t.text);
      return true;
    });
  return ended > 0;
}

bool consoleTokenMatches(service::ServiceState& service, TokenKind kind, std::string_view presented) {
  const int64_t now = clockNowUtc(service.clock);
  Tokens& all = loginsOf(service).tokens;
  std::lock_guard<std::mutex> held(all.lock);
  std::deque<Token>& tokens = tokensOf(all, kind);
  std::erase_if(tokens, [&](Token& t) {
    if (FileTimeSpan(now - t.lastUse) <= kTokenIdleLimit) return false;
    secureWipe(t.text);
    return true;
  });
  if (presented.empty()) return false;
  // Every token is compared, so the time taken says nothing of which one matched.
  Token* match = nullptr;
  for (Token& t : tokens)
    if (secretEqualsNoCase(presented, t.text)) match = &t;
  if (!match) return false;
  match->lastUse = now;
  return true;
}

std::string_view presentedToken(std::string_view headerValue) {
  if (startsWithNoCase(headerValue, "Basic ")) headerValue.remove_prefix(6);
  return headerValue;
}

void renewDailyKey(service::ServiceState& service) {
  const std::tm local = clockLocalTime(service.clock);
  DailyKey& daily = loginsOf(service).daily;
  std::lock_guard<std::mutex> held(daily.lock);
  if (local.tm_mday == daily.day) return;
  std::array<unsigned char, kDailyKeyBytes> bytes{};
  secureRandom(bytes.data(), bytes.size());
  secureWipe(daily.key);
  daily.key = scheduler::hexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  daily.day = local.tm_mday;
  secureWipe(bytes.data(), bytes.size());
}

std::string dailyKey(service::ServiceState& service) {
  DailyKey& daily = loginsOf(service).daily;
  std::lock_guard<std::mutex> held(daily.lock);
  return daily.key;
}

bool vornkeyReply(service::ServiceState& service, std::string_view keyText, std::string& reply) {
  if (!isHexText(keyText) || (keyText.size() != 2 * kAesKeyBytes && keyText.size() != kAesKeyBytes)) return false;
  std::string key = keyText.size() == kAesKeyBytes ? std::string(keyText) : scheduler::hexDecode(keyText);
  std::string data = dailyKey(service);
  const int rc = data.empty() || data.size() % kAesBlockBytes != 0
                     ? -1
                     : aes_encrypt_buffer(reinterpret_cast<const uint8_t*>(key.data()),
                                          reinterpret_cast<uint8_t*>(data.data()), data.size());
  if (rc == 0) reply = scheduler::hexEncode(data);
  secureWipe(key);
  secureWipe(data);
  return rc == 0;
}

}  // namespace vorn::console
