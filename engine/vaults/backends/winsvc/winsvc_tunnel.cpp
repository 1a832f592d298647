// The tunnel keys of the winsvc slots and the enciphered argument of every
// request.
//
// A slot's key comes from its registration server ("vornkey"), enciphered
// under a random key R that the engine sends along: R comes from the
// system's secure random source, so nobody can predict it and read the key.
// The key is fetched on a slot's first argument, renewed when it is older
// than the renewal age or when a request is forced (the server no longer
// reads the argument), and lives only in memory, in the run's record
// (Settings::run.tunnelKeys), wiped when the run's record goes. The key
// table's lock is
// never held while a key is fetched or while a request waits between tries:
// one thread fetches; the others of the slot wait for it only when they have
// no key to use.
#include <curl/curl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/foundation/config/stop_request.h"
#include "engine/foundation/keys/aes_buffer.h"
#include "engine/foundation/keys/secret_records.h"
#include "engine/foundation/config/secure_wipe.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/system/https_fetch.h"
#include "engine/foundation/text/text.h"
#include "engine/vaults/backends/winsvc/winsvc.h"
#include "engine/vaults/backends/winsvc/winsvc_request.h"
#include "platform/errors.h"
#include "platform/result_codes.h"

namespace vorn {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Begins every enciphered argument: the server knows a correctly deciphered
// argument by it.
constexpr std::string_view kArgumentMarker = "VRNW1";
// The plain argument (marker, text, zero fill) must fit the protocol's
// 32,767-byte hexadecimal argument.
constexpr size_t kArgumentPlainMax = 16368;
// The longest key the client accepts: 32 bytes are used, the protocol pads
// to blocks of 16; anything far beyond is not a key.
constexpr size_t kTunnelKeyMaxBytes = 4096;
constexpr size_t kTunnelReplyCap = 32766;

struct TunnelSlot {
  std::vector<uint8_t> key;
  SteadyClock::time_point fetched{};
  bool renewing = false;
  std::thread::id renewer;  // the thread renewing, while renewing
  // After a failed renewal no request asks again before retryAt; the pause
  // doubles with each failure of the run.
  SteadyClock::time_point retryAt{};
  std::chrono::milliseconds backoff{0};
};

}  // namespace

// The run's key table.
struct WinsvcTunnelKeys {
  std::mutex lock;
  std::condition_variable renewed;
  std::array<TunnelSlot, kVaultSlots> slots;  // under lock
  ~WinsvcTunnelKeys() {
    for (TunnelSlot& t : slots) secureWipe(t.key);
  }
};

namespace {

WinsvcTunnelKeys& tunnelKeys(Settings& s) {
  std::call_once(s.run.tunnelKeysMade, [&s] { s.run.tunnelKeys = std::make_shared<WinsvcTunnelKeys>(); });
  return *s.run.tunnelKeys;
}

bool keyTransportRetry(int code) {
  switch (code) {
    case 5: case 6: case 7: case 28: case 52: case 55: case 56:
      return true;
    default:
      return false;
  }
}

std::string hexUpper(const uint8_t* data, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// The key request with its tries: on a transport failure it waits (first
// pause, doubled each time) and tries again while the key budget lasts.
int fetchKeyReply(Settings& s, int slot, const std::string& random, std::string& reply, std::string& failure) {
  const size_t i = static_cast<size_t>(slot);
  std::string host = decipherSecretText(s.config, s.secrets.rregfqdn[i]);
  if (!winsvc_plain_host(host)) {
    secureWipe(host);
    logMessage(nullptr, kLogError, "%s: the vault's registration host is missing or not a plain host name",
               winsvc_slot_name(s.config, slot));
    return CURLE_URL_MALFORMAT;
  }
  const WinsvcTimings t = winsvc_timings();
  HttpsFetch request;
  request.url = "https://" + host + "/vornkey?key=" + random;
  request.port = s.config.rregport[i];
  request.caFile = winsvc_ca_file(s.config);
  request.connectTimeoutSeconds = std::min<long>(50, static_cast<long>(t.connectTimeout.count()));
  request.timeoutSeconds = request.connectTimeoutSeconds + 60;
  request.maxBytes = kTunnelReplyCap;
  request.requireStatus200 = true;
  request.abandon = [&s] { return stopRequested(s); };
  secureWipe(host);
  const auto start = SteadyClock::now();
  std::chrono::milliseconds wait = t.keyFirstPause;
  int rc = 0;
  for (;;) {
    rc = httpsGet(request, reply, &failure);
    if (rc == 0 || !keyTransportRetry(rc) || stopRequested(s)) break;
    if (SteadyClock::now() - start + wait >= t.keyBudget) break;
    winsvc_pause(s, wait);
    wait *= 2;
  }
  secureWipe(request.url);
  return rc;
}

// The reply's first token as the key: hexadecimal, of a length that
// deciphers (whole AES blocks) and holds the 32 bytes of an AES-256 key.
int decodeKeyToken(const SettingsConfig& config, int slot, std::string_view reply, std::vector<uint8_t>& bytes) {
  const std::string_view token = reply.substr(0, reply.find_first_of("\t\n\r "));
  const char* name = winsvc_slot_name(config, slot);
  if (token.empty()) return kTunnelKeyNoReply;
  if (token.find_first_not_of("0123456789ABCDEFabcdef") != std::string_view::npos) {
    logMessage(nullptr, kLogError, "%s: 24 Unexpected return value from the registration server (not hexadecimal)",
               name);
    return kTunnelKeyNotHex;
  }
  const size_t length = token.size() / 2;
  if (token.size() % 2 != 0 || length < kAesKeyBytes || length % kAesBlockBytes != 0 ||
      length > kTunnelKeyMaxBytes) {
    logMessage(nullptr, kLogError,
               "%s: 23 Unexpected return value from the registration server (a key of %zu hexadecimal digits)", name,
               token.size());
    return kTunnelKeyBadLength;
  }
  return hexToBytes(token, bytes) ? 0 : kTunnelKeyNotHex;
}

// Renews the slot's key outside the lock; the caller has marked the slot as
// renewing. A renewal that brings the same key as before asks once more; a
// failed one does not (its request has had its tries).
int renewKey(Settings& s, int slot, const std::vector<uint8_t>& old, std::vector<uint8_t>& fresh) {
  logMessage(nullptr, -kLogDebug, "Getting new tunnel rotation encryption key for slot %d", slot);
  int rc = get_tunnel_key(s, slot, fresh);
  if (rc == 0 && fresh == old) rc = get_tunnel_key(s, slot, fresh);
  if (rc != 0)
    logMessage(nullptr, -kLogDebug, "FAILED to get new tunnel rotation encryption key (%d) for slot %d", rc, slot);
  return rc;
}

// Waits while another thread renews the slot's key, but not beyond the run's
// stop. False when the run stopped first.
bool waitForRenewal(const Settings& s, WinsvcTunnelKeys& keys, std::unique_lock<std::mutex>& lock, TunnelSlot& t) {
  while (t.renewing) {
    if (stopRequested(s)) return false;
    keys.renewed.wait_for(lock, std::chrono::milliseconds(100));
  }
  return true;
}

// Notes a renewal's outcome: a new key, or the pause before the next try.
void settleRenewal(TunnelSlot& t, int rc, std::vector<uint8_t>& fresh) {
  t.renewing = false;
  t.renewer = {};
  if (rc == 0) {
    secureWipe(t.key);
    t.key = std::move(fresh);
    t.backoff = std::chrono::milliseconds(0);
    return;
  }
  const WinsvcTimings timings = winsvc_timings();
  const std::chrono::milliseconds most = timings.keyRenewal;
  t.backoff = t.backoff.count() == 0 ? timings.keyBackoff : std::min(most, t.backoff * 2);
  t.retryAt = SteadyClock::now() + t.backoff;
}

// The slot's current key (its first 32 bytes) into key: 0, or
// WINSVC_RC_NO_TUNNEL_KEY. A thread that needs a renewal while another
// renews waits for it (never beyond the run's stop); the renewing thread
// itself, when something it logs comes back here, gets no key rather than
// wait for itself. A thread that has a key to use goes on with it.
int currentKey(Settings& s, int slot, bool force, WipedBuffer<kAesKeyBytes>& key) {
  WinsvcTunnelKeys& keys = tunnelKeys(s);
  std::unique_lock lock(keys.lock);
  TunnelSlot& t = keys.slots[static_cast<size_t>(slot)];
  const bool needed = force || t.key.empty() || SteadyClock::now() - t.fetched > winsvc_timings().keyRenewal;
  if (t.renewing && !(needed || t.key.size() < kAesKeyBytes)) {
    std::memcpy(key.data(), t.key.data(), kAesKeyBytes);  // the key in use until the new one comes
    return 0;
  }
  if (t.renewing && t.renewer == std::this_thread::get_id()) return WINSVC_RC_NO_TUNNEL_KEY;
  bool waited = t.renewing;
  if (!waitForRenewal(s, keys, lock, t)) return WINSVC_RC_NO_TUNNEL_KEY;
  const auto now = SteadyClock::now();
  const bool due = t.key.empty() || now - t.fetched > winsvc_timings().keyRenewal;
  // A thread that waited for another's renewal takes its outcome rather
  // than asking again at once; after a failure nobody asks again before the
  // pause has passed, and nobody once the run is stopping.
  if ((force || due) && !waited && now >= t.retryAt && !stopRequested(s)) {
    t.renewing = true;
    t.renewer = std::this_thread::get_id();
    t.fetched = now;
    std::vector<uint8_t> old = t.key, fresh;
    lock.unlock();
    int rc = platform::code(platform::Result::Exception);
    try {
      rc = renewKey(s, slot, old, fresh);
    } catch (...) {
      logCaughtException("the renewal of the tunnel key");
    }
    lock.lock();
    settleRenewal(t, rc, fresh);
    secureWipe(old);
    secureWipe(fresh);
    keys.renewed.notify_all();
    if (rc != 0) return WINSVC_RC_NO_TUNNEL_KEY;
  }
  if (t.key.size() < kAesKeyBytes) return WINSVC_RC_NO_TUNNEL_KEY;
  std::memcpy(key.data(), t.key.data(), kAesKeyBytes);
  return 0;
}

}  // namespace

std::string random_hex_key() {
  uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string out = hexUpper(bytes, sizeof bytes);
  secureWipe(bytes, sizeof bytes);
  return out;
}

int get_tunnel_key(Settings& settings, int slot, std::vector<uint8_t>& key) {
  std::string random = random_hex_key();
  if (random.size() != kAesKeyBytes) {
    logMessage(nullptr, kLogError, "%s: no random key for the tunnel key request",
               winsvc_slot_name(settings.config, slot));
    return kTunnelKeyNoReply;
  }
  std::string reply, failure;
  const int rc = fetchKeyReply(settings, slot, random, reply, failure);
  if (curlCertificateFailure(rc)) {
    // No firewall is to blame: the server answered, and its certificate is
    // not one the CA bundle vouches for.
    logMessage(nullptr, kLogError,
               "%s: 21 Failed.  Cannot get a tunnel key from the vault's registration server: the server's "
               "certificate could not be verified (libcurl %d: %s).",
               winsvc_slot_name(settings.config, slot), rc, failure.c_str());
    secureWipe(random);
    return kTunnelKeyNoReply;
  }
  if (rc != 0) {
    logMessage(nullptr, kLogError,
               "%s: 21 Failed.  Cannot get a tunnel key from the vault's registration server (libcurl %d).  Please "
               "verify that no antimalware or firewall is blocking outbound calls from '%s' and that the "
               "registration server is alive.",
               winsvc_slot_name(settings.config, slot), rc, settings.config.path.c_str());
    secureWipe(random);
    return kTunnelKeyNoReply;
  }
  std::vector<uint8_t> bytes;
  int decoded = decodeKeyToken(settings.config, slot, reply, bytes);
  secureWipe(reply);
  if (decoded == 0 &&
      aes_decrypt_buffer(reinterpret_cast<const uint8_t*>(random.data()), bytes.data(), bytes.size()) != 0)
    decoded = kTunnelKeyBadLength;
  secureWipe(random);
  if (decoded != 0) {
    secureWipe(bytes);
    return decoded;
  }
  secureWipe(key);
  key = std::move(bytes);
  return 0;
}

int encrypt_string(Settings& settings, int slot, std::string_view text, std::string& out, bool force) {
  out.clear();
  if (slot < 1 || slot >= kVaultSlots) return platform::kErrorInvalidParameter;
  const size_t plain = (kArgumentMarker.size() + text.size() + kAesBlockBytes - 1) / kAesBlockBytes * kAesBlockBytes;
  if (plain > kArgumentPlainMax) {
    logMessage(nullptr, kLogError, "%s: a request argument of %zu bytes is too long to send",
               winsvc_slot_name(settings.config, slot), text.size());
    return platform::kErrorInvalidParameter;
  }
  WipedBuffer<kAesKeyBytes> key;
  if (int rc = currentKey(settings, slot, force, key); rc != 0) {
    logMessage(nullptr, -kLogWarning, "%s: no tunnel key; the request is not sent",
               winsvc_slot_name(settings.config, slot));
    return rc;
  }
  std::vector<uint8_t> buffer(plain, 0);
  std::memcpy(buffer.data(), kArgumentMarker.data(), kArgumentMarker.size());
  std::memcpy(buffer.data() + kArgumentMarker.size(), text.data(), text.size());
  if (aes_encrypt_buffer(key.data(), buffer.data(), buffer.size()) != 0) {
    secureWipe(buffer);
    return WINSVC_RC_NO_TUNNEL_KEY;
  }
  out = hexUpper(buffer.data(), buffer.size());
  return 0;
}

void winsvc_forget_tunnel_keys(Settings& settings) {
  WinsvcTunnelKeys& keys = tunnelKeys(settings);
  std::unique_lock lock(keys.lock);
  keys.renewed.wait(lock, [&keys] {
    for (const TunnelSlot& t : keys.slots)
      if (t.renewing) return false;
    return true;
  });
  for (TunnelSlot& t : keys.slots) {
    secureWipe(t.key);
    t.fetched = {};
    t.retryAt = {};
    t.backoff = std::chrono::milliseconds(0);
  }
}

}  // namespace vorn
