/*
 * Carries out one HTTPS request to a slot's server and repeats it while libcurl reports a passing
 * fault. winsvc_perform guards performTries, which deciphers the slot's secrets once and then
 * calls oneTry until a try gives a final result or the budget, the count of tries, a stop or the
 * abandon flag ends the loop. Each try builds a new curl handle, whose callbacks fill the
 * WinsvcReply through a Sink. What the server's answer means is left to the caller, with
 * winsvc_classify_reply as a help. The timings and the time-out factors are shared by the whole
 * process.
 */
#include "engine/vaults/backends/winsvc/winsvc_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/foundation/config/program_files.h"
#include "engine/foundation/config/stop_request.h"
#include "engine/foundation/keys/secret_records.h"
#include "engine/foundation/config/secure_wipe.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/system/curl_setup.h"
#include "engine/foundation/config/own_files.h"
#include "engine/foundation/text/text.h"
#include "engine/vaults/core/vault_backend.h"
#include "engine/vaults/backends/winsvc/winsvc.h"
#include "platform/errors.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The environment variable VORN_WINSVC_BUDGET_S, read once, shortens the
// time budgets of a request and of a key request (tests of the engine
// program); it never lengthens them.
WinsvcTimings timingsFromEnvironment() {
  WinsvcTimings t;
  const char* text = std::getenv("VORN_WINSVC_BUDGET_S");
  if (text == nullptr || *text == '\0') return t;
  // atol gives 0 for text that is no number, so such text, zero and negative values all end as a
  // budget of 1 second.
  const std::chrono::seconds budget(std::max(1L, std::atol(text)));
  t.requestBudget = std::min(t.requestBudget, budget);
  t.keyBudget = std::min(t.keyBudget, budget);
  return t;
}

// Process-wide: the environment's budgets (or a test program's) hold for
// every run of the process.
std::mutex g_timingsLock;
WinsvcTimings g_timings = timingsFromEnvironment();

// Each kind's time-out factor grows on every try that timed out, so that a
// slow server gets longer tries; read and grown without a lock, since a lost
// update only changes a later time-out slightly. Process-wide, like the
// timings they scale.
struct KindTiming {
  // Used for Login, Delete and Status; the other kinds work out their base in baseSeconds().
  double baseSeconds;
  double growth;
  // Keeps its growth for the life of the process, so one slow request also lengthens later ones of
  // the same kind on other slots.
  std::atomic<double> factor;
};
// Indexed by the value of WinsvcKind: the rows must stay in the order of its enumerators, as must
// the labels in kindLabel().
KindTiming g_kinds[] = {
    {180, 1.0005, 2.0},    // Login
    {180, 1.0005, 4.0},    // Delete
    {18000, 1.0005, 100.0},  // Upload (base by the slot's rate)
    {18000, 1.0005, 100.0},  // Download (base by the slot's rate)
    {3780, 1.5, 2.0},      // Listing (base by the allowance)
    {180, 1.0005, 1.0},    // Status
};

KindTiming& kindTiming(WinsvcKind kind) { return g_kinds[static_cast<int>(kind)]; }

const char* kindLabel(WinsvcKind kind) {
  static const char* const kLabels[] = {"credentials", "delete", "upload", "download", "query", "status"};
  return kLabels[static_cast<int>(kind)];
}

constexpr double kMiB = 1024.0 * 1024.0;

double baseSeconds(const Settings& s, int slot, const WinsvcRequest& r) {
  const size_t i = static_cast<size_t>(slot);
  switch (r.kind) {
    case WinsvcKind::Upload: {
      const double up = s.run.mbpsUp[i];
      // An upload of 100 MiB at a rate of 10 gets 180 + 160 = 340 seconds. A rate below 0.0001
      // counts as not known, which also keeps the division away from zero.
      return up >= 0.0001 ? 180 + std::trunc(16.0 * static_cast<double>(r.uploadSize) / kMiB / up) : 18000;
    }
    case WinsvcKind::Download: {
      const double down = s.run.mbpsDown[i];
      // The size of the object is not known beforehand, so only the rate counts: a rate of 50
      // gives 180 + 163 = 343 seconds.
      return down >= 0.0001 ? 180 + std::trunc(8192.0 / down) : 18000;
    }
    case WinsvcKind::Listing: {
      const double base = static_cast<double>(r.listingAllowance) + 180;
      // An allowance of 600 gives 780, which is below 3600 and becomes 4380; an allowance of 3600
      // gives 3780 and stays so.
      return base < 3600 ? base + 3600 : base;
    }
    default:
      return kindTiming(r.kind).baseSeconds;
  }
}

// The overall time-out of one try: the kind's base times its factor, never
// beyond the cap, so that a stalled transfer ends within minutes.
long tryTimeout(const Settings& s, int slot, const WinsvcRequest& r, const WinsvcTimings& t) {
  const double seconds = baseSeconds(s, slot, r) * kindTiming(r.kind).factor.load();
  const double cap = static_cast<double>(t.transferCap.count());
  // The floor of 1 matters because libcurl takes a time-out of 0 as no limit at all.
  return std::max(1L, static_cast<long>(std::min(seconds, cap)));
}

void growFactor(WinsvcKind kind) {
  KindTiming& k = kindTiming(kind);
  k.factor.store(k.factor.load() * k.growth);
}

// CURLE_FAILED_INIT is added because oneTry reports it when no curl handle could be made, which
// may pass.
bool retryable(int code) { return code == CURLE_FAILED_INIT || curlTransient(code); }

// The slot's host and credentials, deciphered for one request and wiped
// when it ends.
struct SlotSecrets {
  std::string host, user, password;
  // Runs on each way out of performTries, an exception included, so the plain texts do not outlive
  // the request.
  ~SlotSecrets() {
    secureWipe(host);
    secureWipe(user);
    secureWipe(password);
  }
};

// Fills the caller's object rather than returning one, so that what is already deciphered is wiped
// even if a later step throws. The slot is used as an index unchecked and must be in range.
void slotSecrets(const Settings& s, int slot, SlotSecrets& out) {
  const size_t i = static_cast<size_t>(slot);
  out.host = decipherSecretText(s.config, s.secrets.rhostfqdn[i]);
  std::string account = decipherSecretText(s.config, s.secrets.raccount[i]);
  out.user = account + "\\" + s.config.domain + "\\" + s.config.computer;
  secureWipe(account);
  out.password = decipherSecretText(s.config, s.secrets.rpass[i]);
}

// Lives on oneTry's stack for one transfer and owns only the file, which is opened at the first
// chunk: a reply without a body leaves no file.
struct Sink {
  const WinsvcRequest* request;
  WinsvcReply* reply;
  platform::FileHandle file;
};

// Returning less than was offered makes libcurl end the transfer with a write error; localError,
// where set, then keeps performTries from trying again. With a cap of 100 and 90 bytes taken, a
// chunk of 11 is refused. Exceptions are caught here because they must not pass through libcurl's
// C code.
size_t takeBody(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const size_t bytes = size * count;
  try {
    WinsvcReply& reply = *sink.reply;
    // A reply longer than the request can take fails the transfer (libcurl's
    // write error): it is never cut short and taken.
    if (bytes > sink.request->replyCap - std::min(reply.bodyBytes, sink.request->replyCap)) return 0;
    const std::string_view chunk(data, bytes);
    if (sink.request->replyFile.empty()) {
      reply.body.append(chunk);
    } else {
      if (!reply.seen200 && chunk.find("HTTP/1.1 200 OK") != std::string_view::npos) reply.seen200 = true;
      // The offset is the count before this chunk, so 0 tells the receiver that a try has started
      // the body afresh.
      if (sink.request->onChunk) sink.request->onChunk(chunk, reply.bodyBytes);
      if (!sink.file.valid()) {
        if (uint32_t rc = sink.file.open(sink.request->replyFile, platform::OpenMode::kCreateAlways); rc != 0) {
          reply.localError = static_cast<int>(rc);
          return 0;
        }
      }
      if (!sink.file.write(data, bytes)) {
        reply.localError = static_cast<int>(platform::getLastError());
        return 0;
      }
    }
    reply.bodyBytes += bytes;
    return bytes;
  } catch (...) {
    logCaughtException("the reply body of a winsvc request");
    sink.reply->localError = platform::code(platform::Result::Exception);
    return 0;
  }
}

size_t giveUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* file = static_cast<platform::FileHandle*>(user);
  const int64_t n = file->read(buffer, size * count);
  // A return of 0 tells libcurl that the upload is at its end, so a read error must become an
  // abort, or a cut-off file would pass for a whole one.
  return n < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(n);
}

using CurlHandle = std::unique_ptr<CURL, void (*)(CURL*)>;

CURLcode setCommonOptions(CURL* c, const Settings& s, const SlotSecrets& secrets, const std::string& url, long port,
                          long timeout, const WinsvcTimings& t, char* errorBuffer) {
  CurlTransport transport;
  transport.url = url;
  transport.port = port;
  // The credentials travel in every request: the server must prove that it
  // is the slot's host, by a certificate that chains to the CA bundle.
  transport.caFile = winsvc_ca_file(s.config);
  transport.connectTimeout = t.connectTimeout;
  transport.timeout = std::chrono::seconds(timeout);
  transport.errorBuffer = errorBuffer;
  // Leaves before the credentials are set, so that they are never sent over a transport that is
  // only partly set up.
  if (const CURLcode rc = setCurlTransport(c, transport); rc != CURLE_OK) return rc;
  curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(c, CURLOPT_USERNAME, secrets.user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, secrets.password.c_str());
  if (s.config.keepalives != 0) curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  return CURLE_OK;
}

// What breaks a running transfer off: the request's own abandon flag and
// the run's stop, except for the one short try of a status statement made
// once the run stops (the interrupted stage).
struct Breaker {
  const WinsvcRequest* request;
  const Settings* settings;
  // Fixed when the try begins: a status try already under way when the stop comes is still broken
  // off.
  bool lastStatusTry;
};

bool abandoned(const WinsvcRequest& r) { return r.abandon != nullptr && r.abandon->load(); }

// A non-zero return makes libcurl abort the transfer. The abandon flag is tested first, so it ends
// even the last status try.
int abandonCheck(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* b = static_cast<const Breaker*>(user);
  if (abandoned(*b->request)) return 1;
  return !b->lastStatusTry && stopRequested(*b->settings) ? 1 : 0;
}

// The longest one try of a status statement may take once the run stops.
constexpr long kStoppingStatusSeconds = 5;

// One try: a new handle and connection, the reply sink emptied.
void oneTry(const Settings& s, int slot, const WinsvcRequest& r, const SlotSecrets& secrets, const WinsvcTimings& t,
            WinsvcReply& reply) {
  // Clears the byte count too, so that the cap and the chunk offsets start again. The file of the
  // previous try goes as well, or a try without a body would seem to have brought it.
  reply = WinsvcReply{};
  if (!r.replyFile.empty()) removeOwnFile(r.replyFile);
  platform::FileHandle upload;
  if (!r.uploadFile.empty()) {
    if (uint32_t rc = upload.open(r.uploadFile, platform::OpenMode::kRead); rc != 0) {
      logMessage(r.uploadFile.c_str(), kLogError, "unable to open file [%s] to upload to %s", r.uploadFile.c_str(),
                 winsvc_slot_name(s.config, slot));
      reply.localError = static_cast<int>(rc);
      return;
    }
  }
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    reply.curlCode = CURLE_FAILED_INIT;
    return;
  }
  CURL* c = curl.get();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // The path goes in as it is: the caller must have made it fit for a URL, without a leading
  // slash.
  const std::string url = "https://" + secrets.host + "/" + r.path;
  WinsvcTimings limits = t;
  long timeout = tryTimeout(s, slot, r, t);
  const bool stopping = stopRequested(s);
  // Applies to any kind of request, but a try other than a status statement is broken off by
  // abandonCheck anyway.
  if (stopping) {
    timeout = std::min(timeout, kStoppingStatusSeconds);
    limits.connectTimeout = std::min<std::chrono::seconds>(limits.connectTimeout, std::chrono::seconds(timeout));
  }
  reply.curlCode =
      setCommonOptions(c, s, secrets, url, s.config.rdataport[static_cast<size_t>(slot)], timeout, limits, errorBuffer);
  if (reply.curlCode != CURLE_OK) {
    reply.errorText = curl_easy_strerror(static_cast<CURLcode>(reply.curlCode));
    return;
  }
  Sink sink{&r, &reply, {}};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, takeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (r.method) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method);
  Breaker breaker{&r, &s, stopping && r.kind == WinsvcKind::Status};
  // libcurl calls the progress function only with this set to 0; without it a stop would have to
  // wait for the time-out.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abandonCheck);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &breaker);
  if (!r.uploadFile.empty()) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, giveUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.uploadSize));
    // Read once per try, so a changed throttle takes effect at the next one. 256 gives 262144
    // bytes a second; 0 or less sets no limit.
    const int32_t capKiB = s.run.uploadThrottle.load();
    if (capKiB >= 1) curl_easy_setopt(c, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(capKiB) * 1024);
  }
  reply.curlCode = curl_easy_perform(c);
  // Asked for even after a failed transfer, since performTries accepts a receive error that
  // follows a 200 reply.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.httpStatus);
  curl_off_t announced = -1;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK) reply.announcedBytes = announced;
  // Closed here so that the caller can read or rename the file. A failed close may mean lost data
  // and counts as a local error, unless an earlier one is already noted.
  if (sink.file.valid() && sink.file.close() != 0 && reply.localError == 0)
    reply.localError = static_cast<int>(platform::getLastError());
  if (r.replyFile.empty()) reply.seen200 = startsWithNoCase(reply.body, "HTTP/1.1 200 OK");
  reply.errorText = errorBuffer[0] ? errorBuffer : curl_easy_strerror(static_cast<CURLcode>(reply.curlCode));
}

void logRetry(const SettingsConfig& config, int slot, const WinsvcRequest& r, const WinsvcReply& reply, int tries,
              SteadyClock::duration left) {
  // Without debug, tries 1, 5, 9 and so on are logged, to keep a long outage from filling the log.
  if (reply.curlCode == CURLE_FAILED_INIT || (config.debug == 0 && (tries - 1) % 4 != 0)) return;
  const long minutes = static_cast<long>(std::chrono::duration_cast<std::chrono::minutes>(left).count());
  logMessage(nullptr, kLogDebug,
             "%s: (libcurl %d [%s]) will keep retrying the %s operation for up to %ld more minutes...",
             winsvc_slot_name(config, slot), reply.curlCode, reply.errorText.c_str(), kindLabel(r.kind), minutes);
}

void performTries(Settings& s, int slot, const WinsvcRequest& r, WinsvcReply& reply) {
  CurlGlobal global;
  SlotSecrets secrets;
  slotSecrets(s, slot, secrets);
  // Checked before any connection, because the host is pasted into the URL and decides who
  // receives the credentials.
  if (!winsvc_plain_host(secrets.host)) {
    logMessage(nullptr, kLogError, "%s: the vault's host name is missing or not a plain host name",
               winsvc_slot_name(s.config, slot));
    reply.localError = platform::kErrorInvalidParameter;
    return;
  }
  // One copy serves the whole request, so winsvc_set_timings does not change the limits of a
  // request under way.
  const WinsvcTimings t = winsvc_timings();
  const auto start = SteadyClock::now();
  for (int tries = 1;; ++tries) {
    oneTry(s, slot, r, secrets, t, reply);
    if (reply.localError != 0) return;
    // The server has confirmed the request before the connection broke, so it counts as done;
    // otherwise a finished upload would be sent again.
    if (reply.curlCode == CURLE_RECV_ERROR && r.okAfterReceiveError && reply.httpStatus == 200 && reply.seen200) {
      logMessage(nullptr, -kLogDebug, "%s: RESET (libcurl %d [%s]) after a complete %s reply",
                 winsvc_slot_name(s.config, slot), reply.curlCode, reply.errorText.c_str(), kindLabel(r.kind));
      reply.curlCode = CURLE_OK;
      return;
    }
    if (!retryable(reply.curlCode)) return;
    if (reply.curlCode == CURLE_OPERATION_TIMEDOUT) growFactor(r.kind);
    const auto used = SteadyClock::now() - start;
    // The budget decides whether another try may start, not how long it runs: with a budget of 600
    // seconds and a pause of 10, none starts once 590 are used, but one begun earlier may run past
    // 600. The reply of the last try stays as the result.
    if (tries >= t.maxTries || used + t.retryPause >= t.requestBudget || stopRequested(s) || abandoned(r)) return;
    logRetry(s.config, slot, r, reply, tries, t.requestBudget - used);
    winsvc_pause(s, t.retryPause);
  }
}

}  // namespace

WinsvcTimings winsvc_timings() {
  std::lock_guard guard(g_timingsLock);
  return g_timings;
}

void winsvc_set_timings(const WinsvcTimings& timings) {
  std::lock_guard guard(g_timingsLock);
  g_timings = timings;
}

// Does not throw for a failed request: callers must look at localError first, then curlCode, and
// only then at the HTTP status and body.
void winsvc_perform(Settings& settings, int slot, const WinsvcRequest& request, WinsvcReply& reply) {
  try {
    performTries(settings, slot, request, reply);
  } catch (...) {
    logCaughtException("winsvc_perform");
    logMessage(nullptr, kLogError, "Please contact technical support. Trap in winsvc_%s().", kindLabel(request.kind));
    reply.localError = platform::code(platform::Result::Exception);
  }
}

std::string winsvc_reply_extract(std::string_view body) {
  constexpr size_t kExtract = 300;
  std::string out;
  // Control characters become spaces so that the extract stays on one log line. The cut at 300
  // bytes may split a character, which is why toValidUtf8 comes last.
  for (char c : body.substr(0, kExtract)) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  if (body.size() > kExtract) out += " ...";
  return toValidUtf8(out);
}

// Meant for replies already known to have failed: a body with neither mark, even an empty one,
// counts as a server error. "**bad" wins if both marks are present.
int winsvc_classify_reply(std::string_view body) {
  if (body.find("**bad") != std::string_view::npos) return WINSVC_RC_BAD_URL;
  if (body.find("Error 577:") != std::string_view::npos) return WINSVC_RC_577;
  return WINSVC_RC_SERVER_ERROR;
}

bool winsvc_plain_host(const std::string& host) {
  // These characters would end or shift the host part of a URL: with "name@other", libcurl would
  // connect to "other".
  return !host.empty() && host.find_first_of("/?#@\\ \t\r\n") == std::string::npos;
}

// An empty result means that the bundle does not exist. Each try asks again, so a bundle put in
// place meanwhile is found.
std::string winsvc_ca_file(const SettingsConfig& config) {
  std::string bundle = caBundlePath(config);
  return platform::pathExists(bundle) ? bundle : std::string();
}

void winsvc_pause(const Settings& settings, std::chrono::milliseconds wait) {
  const auto end = SteadyClock::now() + wait;
  // Sleeps in slices of at most 100 ms so that a stop is noticed soon: 250 ms become about 100,
  // 100 and 50.
  while (!stopRequested(settings) && SteadyClock::now() < end)
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(end - SteadyClock::now(), std::chrono::milliseconds(100)));
}

const char* winsvc_slot_name(const SettingsConfig& config, int slot) {
  // The pointer leads into the config's own string, so it holds only while that name is unchanged.
  return slot >= 0 && slot < kVaultSlots ? config.rname[static_cast<size_t>(slot)].c_str() : "?";
}

}  // namespace vorn
