// Internals of the portal files (portal_form, portal_status,
// portal_post_pool, portal_transport, legacy_portal) and the hooks their
// tests use. Not for other callers.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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

// One request as the pool keeps it: everything the worker needs, copied
// from the settings when it was queued, so that a worker never reads a
// settings record that its run may already have freed.
struct PostRequest {
  std::string url, form, user, password, caFile;
  long port = 0;
  bool https = false, patch = false;
  int portalIndex = 0, slotIndex = -1;
  bool debug = false;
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
// One request with its retry: 0, a libcurl code, or -1 when skipped.
[[nodiscard]] int http_post_or_patch(const PostRequest& request);

// Pool size for a number of processors, with or without a backup slot in use
// whose server takes the posts too (winsvc).
int post_pool_size_for(unsigned processors, bool slotTakesPosts);
// The pool's slot count (0 while no pool exists) and how many worker threads
// it started since the process began.
int post_pool_size();
uint64_t post_pool_threads_started();
// Is the portal index still enabled (not disabled for a certificate failure)?
bool portal_enabled(int portalIndex);

// Time limits of one request; tests shorten them.
struct PortalTimings {
  std::chrono::seconds connectTimeout{90}, transferTimeout{90};
  std::chrono::milliseconds retryPause{2000};
  // How long a new request looks for a free slot before the pool turns
  // synchronous for good.
  std::chrono::milliseconds slotWait{6000};
};
PortalTimings portal_timings();
void portal_set_timings(const PortalTimings& timings);

// ---- Legacy portal.
// Time limits of the existence check; tests shorten them.
struct LegacyTimings {
  int attempts = 120;
  std::chrono::milliseconds pause{2000};
  std::chrono::seconds attemptTimeout{120};
  // The whole check, over every entry and attempt.
  std::chrono::seconds budget{300};
};
void legacy_set_timings(const LegacyTimings& timings);
// Seconds of a monotonic clock for the progress throttles; empty: the steady clock.
void legacy_set_clock(std::function<int64_t()> clock);
// The existence check: 0 accepted, 2 unreachable, 3 or 4 refused.
int vorn_legacy_portal_exists(Settings& settings);
// The decision on an existence reply (its first character).
int legacy_reply_verdict(std::string_view reply);
constexpr size_t kLegacyReplyCapacity = 32767;

// ---- Process state back to its start (for tests: the state is one per
// process). Waits for and frees the pool first.
void portal_reset_for_tests();
// Each file's share of it.
void portal_transport_reset();
void web_portal_reset();
void legacy_portal_reset();

}  // namespace vorn
