// The console's tokens and its daily key.
//
// Two tokens stand for two secrets that the user proved: the console token
// (kAuth, issued when the encryption key was proved, or at a login from this
// computer while the console is unlocked) and the host token (kHost, issued
// when the console password was proved). Each is 32 characters from the
// system's secure random source. Each login has its own (a second tab or a
// login from elsewhere leaves the first valid); the newest kTokensOfAKind of
// each kind are valid, each lapses after kTokenIdleLimit without a request
// that uses it, all are revoked when a secret they stand for changes, and
// none survives a restart. An empty presented token never matches, and the
// compare takes the same time wherever the texts differ. A console token
// given free (an administrator's login while the console is unlocked) ends
// when the console is locked: it stands for no secret that the lock asks for.
//
// The daily key is 16 random bytes as 32 upper-case hexadecimal digits,
// renewed by the first request of each calendar day; "vornkey" hands it out
// enciphered under a key the caller chose.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "scheduler/service/service_state.h"

namespace vorn::console {

enum class TokenKind { kAuth, kHost };
// How the token was earned: a secret proved, or given free.
enum class TokenGrant { kProved, kFree };

constexpr std::chrono::minutes kTokenIdleLimit{30};
constexpr size_t kTokensOfAKind = 16;

// The tokens and the daily key are the service's (a fresh state has none);
// their times and the key's day are read from its clock (ServiceState::clock).

// A new token of the kind, valid from now; the oldest of the kind is
// dropped when there are more than kTokensOfAKind.
std::string issueConsoleToken(service::ServiceState& service, TokenKind kind,
                              TokenGrant grant = TokenGrant::kProved);
// Forgets every token (a token that lapsed is forgotten the same way).
void revokeConsoleTokens(service::ServiceState& service);
// Forgets the tokens given free; true when there was one.
bool revokeFreeConsoleTokens(service::ServiceState& service);
// True when presented is a valid token of the kind (letter case aside);
// a match counts as a use and restarts the idle time.
bool consoleTokenMatches(service::ServiceState& service, TokenKind kind, std::string_view presented);

// The presented token of an "Authorization" header value: the value without
// a leading "Basic " (any case).
std::string_view presentedToken(std::string_view headerValue);

// Renews the daily key when the local calendar day differs from the day
// of the key in use (the first call always makes one).
void renewDailyKey(service::ServiceState& service);
// The key in use (32 upper-case hexadecimal digits).
std::string dailyKey(service::ServiceState& service);

// The reply of "vornkey?key=<text>": the daily key enciphered with
// AES-256-CBC (zero vector, no padding) as 64 upper-case hexadecimal digits.
// The caller's key is 64 hexadecimal digits (the 32 key bytes), or 32
// hexadecimal digits whose 32 characters are the key (the form the engine's
// storage client sends). Any other text: false.
bool vornkeyReply(service::ServiceState& service, std::string_view keyText, std::string& reply);

}  // namespace vorn::console
