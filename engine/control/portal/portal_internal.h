// Internals of the portal files (portal_form, portal_status,
// portal_post_pool, portal_transport, legacy_portal) and the hooks their
// tests use. Not for other callers.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/control/session/status_record.h"
#include "engine/foundation/config/settings.h"

namespace vorn {

// ---- Form bodies: name=value pairs joined by '&'. Names go out as they are;
// a value is plain or its upper-case hexadecimal text.
constexpr size_t kWebFormCapacity = 494006;
constexpr size_t kLegacyFormCapacity = 32766;
// The longest value that is hex-encoded whole; the rest of a longer one is
// left out.
constexpr size_t kHexValueMax = 16383;

struct PortalForm {
  std::string text;
  size_t capacity = kWebFormCapacity;
  ~PortalForm();  // the form may hold the identity token: wiped
};

// "%02X" of every byte (at most kHexValueMax of them).
std::string hex_encode(std::string_view bytes);

// Append "name=value" ("&name=value" after the first pair). The text
// appender sends a single blank for an empty value. A pair that does not fit
// in the remaining capacity is left out (false).
bool portal_form_text(PortalForm& form, const char* name, std::string_view value, bool hex);
bool portal_form_int(PortalForm& form, const char* name, int64_t value, bool hex);
bool portal_form_u64(PortalForm& form, const char* name, uint64_t value, bool hex);
bool portal_form_double(PortalForm& form, const char* name, double value, bool hex);

// ---- Portal entries.
struct PortalTarget {
  std::string host;  // a plain host name, checked
  std::string user, password;
  ~PortalTarget();
};
// The entry's deciphered host record split into host and login. False when
// the host is empty or not a plain host name (logged, never the record).
[[nodiscard]] bool portal_target(const Settings& settings, int entry, PortalTarget& target);
// The host part of a host record: what follows its last '@' (the login,
// "user:password@", is never shown or tested as a host).
std::string portal_host_part(std::string_view record);

// ---- The post pool and the transport.
constexpr int kLegacyPortalIndex = 8;
constexpr int kPortalIndexes = 9;

// Time limits of one request; tests shorten them.
struct PortalTimings {
  std::chrono::seconds connectTimeout{90}, transferTimeout{90};
  std::chrono::milliseconds retryPause{2000};
  // How long a new request looks for a free slot before the pool turns
  // synchronous for good.
  std::chrono::milliseconds slotWait{6000};
};

// Time limits of the legacy existence check; tests shorten them.
struct LegacyTimings {
  int attempts = 120;
  std::chrono::milliseconds pause{2000};
  std::chrono::seconds attemptTimeout{120};
  // The whole check, over every entry and attempt.
  std::chrono::seconds budget{300};
};

// ---- What the portal writers know of the run (Settings::run.portal).
//
// Each part has its own plain mutex, never held across a network exchange:
//  - webLock: the web portal's writer takes it while the caller holds the
//    status lock (status lock first, webLock second) and posts under it;
//  - legacyLock: the legacy reporters never take the status lock under it
//    (they read the session's error count before taking it); existsLock is
//    held around the one existence check and taken before legacyLock;
//  - transportLock: taken last, around its own fields alone; the post jobs
//    take it on the pool's threads, which hold the record through their
//    request.

// What the web portal was last told.
struct WebPortalState {
  bool firstPostPending = true;
  uint64_t lastDigest = ~0ULL;
  StatusRecord lastPosted;
  uint64_t transaction = 0;
  std::string lastClientTime;
  std::array<bool, kPortalEntries> plainRefusalLogged{};
};

// The legacy portal's client texts, filled at the session start.
struct LegacyClient {
  std::string path, host, account, license, version, domain, computer, ip, os, user, logName, optype, retention;
};

struct LegacyState {
  LegacyClient client;
  bool firstCall = true, existsPending = true, enabled = false, used = false, scanMode = false;
  int64_t namedFile = 0, namedTotal = 0;
  int lastPercent = -1;
  uint64_t lastErrors = 0;
  // The clock reading of the last forced report of kinds 4 and 5.
  int64_t lastForced[2] = {0, 0};
  double timeoutFactor = 1.0;
  std::string lastStorage;
};

struct PortalWriters {
  std::mutex webLock;
  WebPortalState web;  // under webLock

  std::mutex existsLock;
  std::mutex legacyLock;
  LegacyState legacy;    // under legacyLock
  LegacyTimings legacyTimings;  // under legacyLock
  // Seconds of a monotonic clock for the progress throttles; empty: the
  // steady clock. Under legacyLock.
  std::function<int64_t()> legacyClock;

  std::mutex transportLock;
  // Portal indexes still enabled (not disabled after a certificate failure).
  std::array<bool, kPortalIndexes> enabled = {true, true, true, true, true, true, true, true, true};
  PortalTimings timings;  // under transportLock
};

// The run's portal writers' record, made by the first call on any thread.
PortalWriters& portalWriters(Settings& settings);
// The same, for a job that may run after the call that queued it returned.
std::shared_ptr<PortalWriters> sharedPortalWriters(Settings& settings);

// One request as the pool keeps it: everything the worker needs, copied
// from the settings when it was queued, so that a worker never reads a
// settings record that its run may already have freed; the run's portal
// writers' record comes along, held for as long as the job holds it.
struct PostRequest {
  std::string url, form, user, password, caFile;
  long port = 0;
  bool https = false, patch = false;
  int portalIndex = 0, slotIndex = -1;
  bool debug = false;
  std::shared_ptr<PortalWriters> writers;
  // Wipes the secrets and lets go of the writers' record.
  void wipe();
};

// Queues one request on the pool, or runs it on the calling thread: with
// wait or forceSynchronous (the latter first waits for every pending post),
// with INI threads 0, once the pool gave up waiting for a free slot, or when
// no thread can be started. An https request always verifies the peer's
// certificate against <base>.crt and its host name.
void http_post_async(Settings& settings, const std::string& url, const std::string& form, int port, bool https,
                     bool forceSynchronous, bool patch, const std::string& user, const std::string& password,
                     int portalIndex, bool wait);
// One request with its retry (request.writers is set): 0, a libcurl code,
// or -1 when skipped.
[[nodiscard]] int http_post_or_patch(const PostRequest& request);

// Pool size for a number of processors, with or without a backup slot in use
// whose server takes the posts too (winsvc).
int post_pool_size_for(unsigned processors, bool slotTakesPosts);
// The pool's slot count (0 while no pool exists) and how many worker threads
// it started since the process began.
int post_pool_size();
uint64_t post_pool_threads_started();
// Is the run's portal index still enabled (not disabled for a certificate
// failure)?
bool portal_enabled(Settings& settings, int portalIndex);

// The run's request time limits.
PortalTimings portal_timings(PortalWriters& writers);
void portal_set_timings(Settings& settings, const PortalTimings& timings);

// ---- Legacy portal.
void legacy_set_timings(Settings& settings, const LegacyTimings& timings);
// The run's clock of the progress throttles (seconds of a monotonic clock);
// empty: the steady clock.
void legacy_set_clock(Settings& settings, std::function<int64_t()> clock);
// The existence check: 0 accepted, 2 unreachable, 3 or 4 refused.
int vorn_legacy_portal_exists(Settings& settings);
// The decision on an existence reply (its first character).
int legacy_reply_verdict(std::string_view reply);
constexpr size_t kLegacyReplyCapacity = 32767;

// ---- The post pool back to its start (for tests: the pool is one per
// process): waits for it, frees it and forgets that it turned synchronous.
void portal_reset_for_tests();

}  // namespace vorn
