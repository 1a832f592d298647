// Digest authentication (qop "auth") of the generic handling against
// password files of "user:domain:HA1" lines.
//
// Nonces are issued by this server only: the time of issue and a random
// value, sealed with a key that lives as long as the server. An answer counts
// only with a sealed nonce younger than kNonceLifetime and a nonce count
// above every count that nonce was used with before, so a captured answer
// cannot be sent again.
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <ctime>
#include <sstream>

#include "platform/fs/files.h"
#include "scheduler/console/common/web_helpers.h"
#include "scheduler/console/server/web_internal.h"
#include "scheduler/console/server/web_password.h"

namespace vorn::console {

namespace {

// Checks a request in authorizeFromFile: the Authorization header is split into fields, the user's
// hash is looked up in the password file, then the nonce, the answer and the count are tested in
// that order. checkAuthorization picks the file that guards a path and lets the request through
// when there is none; askForDigest sends the challenge with a new nonce. Issuing a nonce stores
// nothing, since its seal is enough to recognise it later. The context's count map gains an entry
// only once an answer has matched, and nonceLock guards it.
constexpr int64_t kNonceLifetime = 300;

struct DigestFields {
  std::string username, uri, cnonce, response, qop, nc, nonce;
};

std::string hexOf(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < n; ++i) {
    hex += kDigits[p[i] >> 4];
    hex += kDigits[p[i] & 15];
  }
  return hex;
}

std::string sealOf(const WebServerContext& ctx, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), ctx.nonceKey.data(), static_cast<int>(ctx.nonceKey.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &length);
  // Only the first 16 of the 32 MAC bytes are used, so a seal is 32 hex digits.
  return hexOf(mac, 16);
}

std::string issueNonce(const WebServerContext& ctx) {
  unsigned char random[12];
  RAND_bytes(random, sizeof random);
  const std::string text = std::to_string(std::time(nullptr)) + "-" + hexOf(random, sizeof random);
  return text + "-" + sealOf(ctx, text);
}

bool nonceIsValid(const WebServerContext& ctx, const std::string& nonce) {
  // The text before the seal holds a '-' of its own, between time and random part, so the split
  // must be at the last one.
  const size_t last = nonce.rfind('-');
  if (last == std::string::npos) return false;
  const std::string text = nonce.substr(0, last);
  const std::string seal = sealOf(ctx, text);
  const std::string given = nonce.substr(last + 1);
  // The sizes are compared first because CRYPTO_memcmp reads seal.size() bytes from both sides.
  if (given.size() != seal.size() || CRYPTO_memcmp(given.data(), seal.data(), seal.size()) != 0) return false;
  // atoll stops at the '-' after the time. A nonce issued at 1000 is accepted up to 1300 and
  // refused from 1301, or while the clock reads less than 1000.
  const int64_t issued = std::atoll(text.c_str());
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  return issued <= now && now - issued <= kNonceLifetime;
}

// Records the use of a nonce with its count: false when the count is not
// above every count seen with it (a replay). Expired nonces are forgotten.
bool takeNonceCount(WebServerContext& ctx, const std::string& nonce, const std::string& nc) {
  // At most eight hex digits and nothing else, so stoull can neither throw nor accept a sign, a
  // blank or "0x".
  if (nc.empty() || nc.size() > 8 || nc.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  const uint64_t count = std::stoull(nc, nullptr, 16);
  // Held over both the comparison and the store, so two requests with the same count cannot both
  // pass.
  std::lock_guard<std::mutex> guard(ctx.nonceLock);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (auto it = ctx.nonceCounts.begin(); it != ctx.nonceCounts.end();)
    it = now - std::atoll(it->first.c_str()) > kNonceLifetime ? ctx.nonceCounts.erase(it) : std::next(it);
  // A nonce not seen before starts at 0, so its first count must be at least 1. After "0000000a"
  // (10) the next must be 11 or more; gaps are allowed.
  uint64_t& seen = ctx.nonceCounts[nonce];
  if (count <= seen) return false;
  seen = count;
  return true;
}

bool parseDigestFields(WebServerConnection& conn, DigestFields& f) {
  const char* header = findRequestHeader(conn, "Authorization");
  if (!header || !startsWithNoCase(header, "Digest ")) return false;
  std::string_view rest(header + 7);
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == ',')) rest.remove_prefix(1);
    const size_t eq = rest.find('=');
    // Text without a further name=value pair ends the parsing; the fields read so far are kept.
    if (eq == std::string_view::npos || eq == 0) break;
    const std::string name(rest.substr(0, eq));
    rest.remove_prefix(eq + 1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      // Starts behind the opening quote. A backslash is dropped and the character after it taken
      // literally, so an escaped quote does not end the value.
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      // Steps over the closing quote too; when that is missing, i + 1 would exceed the size, hence
      // the min.
      rest.remove_prefix(std::min(rest.size(), i + 1));
    } else {
      const size_t end = rest.find_first_of(", ");
      value = std::string(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    // Names are matched in exact case, others such as realm are skipped, and a repeated name keeps
    // its last value.
    if (name == "username") f.username = value;
    else if (name == "uri") f.uri = value;
    else if (name == "cnonce") f.cnonce = value;
    else if (name == "response") f.response = value;
    else if (name == "qop") f.qop = value;
    else if (name == "nc") f.nc = value;
    else if (name == "nonce") f.nonce = value;
  }
  if (f.username.empty()) return false;
  conn.remoteUser = f.username;
  return true;
}

bool digestResponseMatches(const std::string& method, const std::string& ha1, const DigestFields& f) {
  if (f.nonce.empty() || f.nc.empty() || f.cnonce.empty() || f.qop.empty() || f.response.size() != 32) return false;
  const std::string ha2 = md5HexOf({method, ":", f.uri});
  // nc goes in as the text the client sent, leading zeros included, because the client hashed that
  // same text.
  const std::string expected = md5HexOf({ha1, ":", f.nonce, ":", f.nc, ":", f.cnonce, ":", f.qop, ":", ha2});
  return secretEqualsNoCase(expected, f.response);
}

// The HA1 of the user's line for the domain, or "".
std::string ha1From(const std::string& passwords, const std::string& user, const std::string& domain) {
  std::istringstream lines(passwords);
  std::string line;
  // The closing colon makes the whole domain match, not just its beginning. Exactly 32 characters
  // must follow, so a line with a trailing carriage return is passed over.
  const std::string prefix = user + ":" + domain + ":";
  while (std::getline(lines, line))
    if (line.compare(0, prefix.size(), prefix) == 0 && line.size() == prefix.size() + 32) return line.substr(prefix.size());
  return "";
}

// The password file that guards a path, or "" for none.
std::string passwordFileFor(const WebServerConnection& conn, const std::string& path) {
  const std::string protect = conn.ctx->options[kProtectUri].value_or("");
  size_t start = 0;
  while (start < protect.size()) {
    size_t comma = protect.find(',', start);
    if (comma == std::string::npos) comma = protect.size();
    const std::string entry = protect.substr(start, comma - start);
    start = comma + 1;
    const size_t eq = entry.find('=');
    // The first matching prefix wins: with "/a=x,/a/b=y" a request for /a/b is guarded by x.
    if (eq != std::string::npos && conn.uri.compare(0, eq, entry, 0, eq) == 0) return entry.substr(eq + 1);
  }
  // Once set, the global file takes the place of every folder's .htpasswd.
  if (conn.ctx->options[kGlobalPasswordsFile]) return *conn.ctx->options[kGlobalPasswordsFile];
  const std::string folder = platform::statFollowingLinks(path).isDir ? path : platform::parentOf(path);
  const std::string local = folder + "/.htpasswd";
  return platform::pathExists(local) ? local : "";
}

}  // namespace

bool authorizeFromFile(WebServerConnection& conn, const std::string& passwordFile) {
  DigestFields f;
  // The uri the client hashed must be the one requested, or an answer made for one resource would
  // open another.
  if (!parseDigestFields(conn, f) || f.uri != conn.uri) return false;
  std::string passwords;
  if (!platform::readWholeFile(passwordFile, passwords).ok()) return false;
  const std::string ha1 = ha1From(passwords, f.username, conn.ctx->options[kAuthenticationDomain].value_or(""));
  // The count is taken last: a wrong answer must not use up counts of a nonce that belongs to
  // another client.
  return !ha1.empty() && nonceIsValid(*conn.ctx, f.nonce) && digestResponseMatches(conn.method, ha1, f) &&
         takeNonceCount(*conn.ctx, f.nonce, f.nc);
}

bool checkAuthorization(WebServerConnection& conn, const std::string& path) {
  const std::string file = passwordFileFor(conn, path);
  return file.empty() || authorizeFromFile(conn, file);
}

void askForDigest(WebServerConnection& conn) {
  conn.status = 401;
  // kSecurityHeaders is followed directly by "Connection", so it has to end with its own line
  // break.
  connPrintf(conn,
             "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nWWW-Authenticate: Digest qop=\"auth\", realm=\"%s\", "
             "nonce=\"%s\"\r\n%sConnection: close\r\n\r\n",
             conn.ctx->options[kAuthenticationDomain].value_or("").c_str(), issueNonce(*conn.ctx).c_str(),
             kSecurityHeaders);
}

}  // namespace vorn::console
