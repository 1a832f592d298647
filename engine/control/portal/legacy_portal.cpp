// The legacy portal: one flat form per event, posted to "legacyportal.php"
// on every portal entry of version 1, once the first such portal that
// answers has said that it knows this client.
//
// The state is the run's (PortalWriters::legacy) and may be reached from
// several threads (the runs, the job end, the interrupt path): it is guarded
// by the writers' legacyLock, which is never held across a network exchange.
// The existence check runs once in a run, under the writers' existsLock,
// within a total time bound of minutes.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/control/portal/portal.h"
#include "engine/control/portal/portal_internal.h"
#include "engine/control/session/session_identity.h"
#include "engine/foundation/config/program_files.h"
#include "engine/foundation/keys/digests.h"
#include "engine/foundation/keys/secret_records.h"
#include "engine/foundation/config/secure_wipe.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/system/curl_setup.h"
#include "engine/foundation/time/dates.h"
#include "engine/vaults/core/vault_backend.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Where the reports take the session's error count from; none installed: 0.
// Installed once by the program's start-up, before any report: a link to the
// status writers (which sit above the portals), not a part of the run's state.
std::atomic<uint64_t (*)(const Settings&)> g_errorCount{nullptr};

// One report as vorn_legacy_portal_status takes it.
struct LegacyReport {
  // The file and size fields stay empty until set, and portal_form_text sends an empty value as a
  // single blank, so a cleared fileno still reaches the portal as a field.
  int type = 0;
  std::string fname, fileno, totfiles, fileszKB, totszKB, cumulativeKB;
  // Not owned: the text must outlive the report. call_sftp_dbase points it at the literal "Scan";
  // null selects the optype of the session's LegacyClient.
  const char* optype = nullptr;  // in place of the client's, for this report only
};

// Loads the pointer once, so that the null test and the call use the same function even while
// another thread installs a new one.
uint64_t sessionErrors(const Settings& s) {
  const auto count = g_errorCount.load();
  return count != nullptr ? count(s) : 0;
}

// Under the writers' legacyLock.
int64_t clockSeconds(const PortalWriters& w) {
  // An installed clock runs with legacyLock held, so it must not call anything that takes that
  // lock: the mutex is not recursive.
  if (w.legacyClock) return w.legacyClock();
  return std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now().time_since_epoch()).count();
}

// Cuts at the first dot, not the last: "run.1.log" gives "run". A name without a dot is kept
// whole, as find then returns npos.
std::string logStem(const Settings& s) {
  std::string name = log_file_name(s.config);
  return name.substr(0, name.find('.'));
}

// The check token the legacy portal knows this session by: SHA-256 of the
// session log's name, lower-case hex.
std::string checkToken(const std::string& logName) {
  // The fixed first line is part of the hashed text; changing it or the stem changes the token.
  // existsForm and reportForm must hash the same stem, or the reports carry another token than the
  // one the portal was asked about.
  const std::string text = "vorn legacy portal check\n" + logName;
  Digest digest{};
  (void)sha256Digest(text.data(), static_cast<uint32_t>(text.size()), digest);  // fails only out of memory: zero digest
  return digestToHex(digest);
}

// Translates the job label into the portal's operation name; other labels pass unchanged.
// legacy_portal_final decides by the first letter of this result, so a renamed operation can lose
// its final report.
std::string optypeOf(const std::string& jobLabel) {
  if (jobLabel == "Upload") return "Backup";
  if (jobLabel == "Download") return "Restore";
  if (jobLabel == "Test Selections") return "Scan";
  return jobLabel;
}

// The search starts at slot 1, so slot 0 is never asked. The first slot whose backend reports a
// legacy portal host supplies the name; without one the host is empty and the form sends a blank.
std::string firstVornHost(const Settings& s) {
  for (int slot = 1; slot < kVaultSlots; ++slot)
    if (vault_backend_for(s.config, slot).capabilities.portalMethod(s, slot).legacyPortalHost)
      return decipherSecretText(s.config, s.secrets.rhostfqdn[static_cast<size_t>(slot)]);
  return "";
}

std::string legacyUrl(const std::string& host, bool https) {
  return (https ? "https://" : "http://") + host + "/legacyportal.php";
}

// ---- The existence check.

size_t legacy_portal_callback(char* data, size_t size, size_t count, void* user) {
  // Runs inside curl_easy_perform, possibly several times for one reply, with user pointing at
  // existsOnce's reply string. The subtraction cannot wrap, as the size is first limited to the
  // capacity less one.
  auto* reply = static_cast<std::string*>(user);
  const size_t bytes = size * count;
  // A longer reply is cut: only its beginning decides.
  const size_t room = kLegacyReplyCapacity - 1 - std::min(reply->size(), kLegacyReplyCapacity - 1);
  reply->append(data, std::min(bytes, room));
  // The full count is returned even when bytes were dropped: libcurl takes a smaller number as a
  // write error and would fail the transfer.
  return bytes;
}

// One try's inputs. vorn_legacy_portal_exists fills the shared form and CA file once, then copies
// the record for each entry to set its URL, port and scheme; askEntry copies it again to set the
// timeout.
struct ExistsAttempt {
  std::string url, form, caFile;
  long port = 0;
  bool https = false;
  std::chrono::seconds timeout{0};
};

CURLcode existsOnce(const ExistsAttempt& a, std::string& reply, char* errorBuffer) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return CURLE_FAILED_INIT;
  CURL* c = curl.get();
  // Each try starts with an empty reply, so that the beginning left by a failed transfer cannot
  // decide the verdict.
  reply.clear();
  CurlTransport transport;
  transport.url = a.url;
  transport.protocols = a.https ? "https" : "http";
  transport.port = a.port;
  transport.caFile = a.caFile;
  // The floor of one second matters once the budget is used up: the time left is then zero or
  // negative, and libcurl reads a zero transfer timeout as no limit.
  transport.connectTimeout = transport.timeout = std::max(std::chrono::seconds(1), a.timeout);
  transport.errorBuffer = errorBuffer;
  if (const CURLcode rc = setCurlTransport(c, transport); rc != CURLE_OK) return rc;
  // libcurl keeps only the pointer to the form text, so the attempt must stay alive until
  // curl_easy_perform returns. The size is given explicitly rather than measured by libcurl.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, a.form.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(a.form.size()));
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, legacy_portal_callback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  return curl_easy_perform(c);
}

// One entry's attempts within what is left of the check's time bound.
int askEntry(Settings& s, int entry, const ExistsAttempt& base, SteadyClock::time_point end, const LegacyTimings& t) {
  PortalWriters& w = portalWriters(s);
  std::string reply;
  CURLcode rc = CURLE_OK;
  for (int tries = 1; tries <= t.attempts; ++tries) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - SteadyClock::now());
    ExistsAttempt a = base;
    double factor = 1.0;
    {
      std::lock_guard guard(w.legacyLock);
      factor = w.legacy.timeoutFactor;
    }
    // The time left is cut to whole seconds and caps the attempt. With the default 120 s per
    // attempt and 45 s left of the budget, this try gets 45 s.
    a.timeout = std::min(left, std::chrono::seconds(static_cast<int64_t>(factor * t.attemptTimeout.count())));
    char errorBuffer[CURL_ERROR_SIZE] = {};
    rc = existsOnce(a, reply, errorBuffer);
    // Success and lasting errors both end the loop here; only transient codes are tried again. The
    // test of rc after the loop tells the two apart.
    if (!curlTransient(rc)) break;
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      std::lock_guard guard(w.legacyLock);
      // The factor lives in the run's state, so the growth carries over to later attempts and to
      // the next portal entry.
      w.legacy.timeoutFactor *= 1.0005;
    }
    // Gives up when the pause alone would reach the end of the budget, which avoids sleeping only
    // to find no time left.
    if (tries == t.attempts || SteadyClock::now() + t.pause >= end) break;
    // Without the debug setting only tries 1, 5, 9 and so on are logged.
    if (s.config.debug != 0 || (tries - 1) % 4 == 0)
      logMessage(nullptr, kLogDebug,
                 "lportal(%d): (libcurl %d [%s]) will keep retrying the lportal operation for up to %lu more "
                 "minutes...",
                 entry, static_cast<int>(rc), errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc),
                 static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::minutes>(end - SteadyClock::now()).count()));
    std::this_thread::sleep_for(t.pause);
  }
  if (rc != CURLE_OK) {
    logMessage(nullptr, kLogDebug, "Legacy portal is disabled because %s", curl_easy_strerror(rc));
    return 2;
  }
  // Only a completed transfer gets here; the HTTP status is not looked at in this function, the
  // verdict rests on the reply text.
  const int verdict = legacy_reply_verdict(reply);
  if (verdict == 3) logMessage(nullptr, kLogDebug, "Legacy portal is disabled (3)");
  if (verdict == 4) logMessage(nullptr, kLogDebug, "Legacy portal is disabled (4)");
  if (verdict == 0)
    logMessage(nullptr, kLogDebug, "Legacy portal is enabled [%s]", reply.substr(0, 256).c_str());
  return verdict;
}

// Reads the settings directly instead of LegacyClient, so the check does not depend on
// status_legacy_init having run. A query value of "1" marks the existence question; reportForm
// sends "0".
std::string existsForm(const Settings& s) {
  const std::string logName = logStem(s);
  PortalForm form;
  form.capacity = kLegacyFormCapacity;
  portal_form_text(form, "chk", checkToken(logName), true);
  portal_form_text(form, "acc", s.config.account, true);
  portal_form_text(form, "com", s.config.domain + "\\" + s.config.computer, true);
  portal_form_text(form, "query", "1", true);
  portal_form_text(form, "client_start", logName, true);
  // Returns a copy, as the form's destructor wipes its own text on the way out. The caller has to
  // wipe what it receives.
  return form.text;
}

// ---- The reports.

std::string u64Text(int64_t value) { return std::to_string(static_cast<uint64_t>(value)); }

// Builds the complete form for one event. It reads LegacyState, so the caller holds legacyLock,
// and it must not take that lock itself. Values go out as hex text, names as they are.
std::string reportForm(const Settings& s, const LegacyState& st, const LegacyReport& r) {
  const LegacyClient& c = st.client;
  PortalForm form;
  form.capacity = kLegacyFormCapacity;
  auto hex = [&form](const char* name, const std::string& value) { portal_form_text(form, name, value, true); };
  hex("chk", checkToken(c.logName));
  hex("acc", c.account);
  hex("com", c.domain + "\\" + c.computer);
  hex("query", "0");
  hex("client_status", std::to_string(r.type));
  hex("server_name", c.host.substr(0, c.host.find('.')));
  hex("client_path", c.path);
  hex("client_host", c.host);
  hex("client_host_account", c.account);
  hex("client_license", c.license);
  hex("client_uploadKBs", "");
  hex("client_downloadKBs", "");
  hex("client_version", c.version);
  hex("client_domain", c.domain);
  hex("client_computer", c.computer);
  hex("client_ip", c.ip);
  // The width is that of this program's pointers, not of the operating system: a 64-bit build
  // appends "64_bit".
  hex("client_os", c.os + " " + std::to_string(sizeof(void*) * 8) + "_bit");
  hex("client_start", c.logName);
  hex("client_user", c.user);
  for (const char* name : {"client_scan_files_ignored", "client_scan_folders_ignored", "client_scan_links_ignored",
                           "client_scan_files_OK", "client_scan_folders_OK", "client_scan_links_OK"})
    hex(name, "0");
  hex("client_scan_selected", s.run.legacyStatus.scanSelected);
  hex("client_optype", r.optype != nullptr ? r.optype : c.optype);
  hex("client_opfiles", "0");
  hex("client_operrors", std::to_string(sessionErrors(s)));
  hex("client_opseconds", "");
  hex("client_opbytes", "0");
  hex("client_retention", c.retention);
  const std::string& storage = s.run.legacyStatus.storageMB;
  // An empty or "0" storage figure means nothing new is known, so the last real one is repeated.
  // After a report with "512", a later "0" is sent as "512"; before any real figure "0" goes out.
  hex("client_storageMB", storage.empty() || storage == "0" ? (st.lastStorage.empty() ? "0" : st.lastStorage) : storage);
  hex("fname", r.fname);
  hex("fileno", r.fileno);
  hex("totfiles", r.totfiles);
  hex("fileszKB", r.fileszKB);
  hex("totszKB", r.totszKB);
  hex("cumulativeKB", r.cumulativeKB);
  hex("exitcode", std::to_string(s.run.fatalFlag.load()));
  return form.text;
}

int legacyPortalStatus(Settings& s, const LegacyReport& r) {
  PortalWriters& w = portalWriters(s);
  {
    // Held through the whole check, so a second reporting thread waits here and then sees the
    // final enabled flag. legacyLock is taken and released inside it, which keeps the order
    // existsLock first, legacyLock second.
    std::lock_guard once(w.existsLock);
    bool pending = false;
    {
      std::lock_guard guard(w.legacyLock);
      pending = w.legacy.existsPending;
      // Cleared before the check runs: a failed check is not repeated, and the legacy reports stay
      // off for the run.
      w.legacy.existsPending = false;
    }
    if (pending) vorn_legacy_portal_exists(s);
  }
  std::string form;
  {
    std::lock_guard guard(w.legacyLock);
    if (!w.legacy.enabled) return 0;
    // The form is built under the lock to get one consistent state, then posted after the lock is
    // released, since posting may block on the network.
    form = reportForm(s, w.legacy, r);
    const std::string& storage = s.run.legacyStatus.storageMB;
    // Stored after the form is built; it serves as the fallback for later reports.
    if (!storage.empty() && storage != "0") w.legacy.lastStorage = storage;
  }
  logMessage(nullptr, kLogDebug, "vorn_legacy_portal_status(%d,[%s],[%s],[%s],[%s],[%s],[%s])", r.type,
             r.fname.c_str(), r.fileno.c_str(), r.totfiles.c_str(), r.fileszKB.c_str(), r.totszKB.c_str(),
             r.cumulativeKB.c_str());
  for (int entry = 0; entry < kPortalEntries; ++entry) {
    const auto i = static_cast<size_t>(entry);
    // Protocol 0 is an unset entry and 2 is https. The one enabled flag covers all version 1
    // entries, so entries after the one that accepted get the report too.
    if (s.config.portalProtocol[i] == 0 || s.config.portalVersion[i] != 1) continue;
    PortalTarget target;
    if (!portal_target(s, entry, target)) continue;
    const bool https = s.config.portalProtocol[i] == 2;
    const std::string url = legacyUrl(target.host, https);
    logMessage(nullptr, kLogDebug, "+START(%d) http_post_async(%s)", entry, url.c_str());
    // A final report (type 1) is forced synchronous: it first waits for pending posts, so earlier
    // progress reports cannot arrive after it.
    http_post_async(s, url, form, s.config.portalPort[i], https, r.type == 1, false, "", "", kLegacyPortalIndex, false);
    logMessage(nullptr, kLogDebug, "+END(%d) http_post_async(%s)", entry, url.c_str());
  }
  secureWipe(form);
  return 0;
}

// Should a file-progress report (types 4 and 5) go out? Under the writers'
// legacyLock.
bool progressDue(PortalWriters& w, int type, int64_t fileno, int64_t totfiles, uint64_t errors) {
  LegacyState& st = w.legacy;
  const int64_t now = clockSeconds(w);
  // A reference into the state, so the assignment below restarts the 60 second interval. Backup
  // (4) and restore (5) keep separate intervals.
  int64_t& last = st.lastForced[type == 4 ? 0 : 1];
  const bool forced = now - last >= 60;
  if (forced) last = now;
  // Uses the last named file, not this call's numbers: file 250 of 1000 gives 25. The zero test
  // avoids a division by zero, and the clamp keeps a file number above the total at 100.
  int64_t percent = st.namedTotal != 0 ? st.namedFile * 100 / st.namedTotal : 0;
  percent = std::clamp<int64_t>(percent, 0, 100);
  // lastPercent starts at -1, which no clamped value equals, so the first progress report is
  // always due. legacyPortalStatus relies on that to run the existence check. Afterwards 250 and
  // 255 of 1000 both give 25, and the second is held back unless another condition applies.
  const bool due = forced || (fileno == totfiles && totfiles != 0) || percent != st.lastPercent ||
                   errors != st.lastErrors;
  if (!due) return false;
  logMessage(nullptr, kLogDebug, "------------------->call_sftp_dbase( force:%d percent:%d fileno:%llu totfiles:%llu )",
             forced ? 1 : 0, static_cast<int>(percent), static_cast<unsigned long long>(fileno),
             static_cast<unsigned long long>(totfiles));
  st.lastPercent = static_cast<int>(percent);
  st.lastErrors = errors;
  return true;
}

// Rounds down, except that a nonzero amount below one unit shows as 1. With a unit of 1000, 0
// gives "0", 400 gives "1" and 2999 gives "2".
std::string cumulativeText(const Settings& s, int64_t bytes) {
  const uint64_t unit = s.config.powersoftwo != 0 ? 1024 : 1000;
  const uint64_t value = static_cast<uint64_t>(bytes);
  if (value != 0 && value < unit) return "1";
  return std::to_string(value / unit);
}

}  // namespace

// Looks at the first character only: '!' or 'n' gives 3, '0' gives 4. Anything else is accepted,
// and so is an empty reply.
int legacy_reply_verdict(std::string_view reply) {
  const char first = reply.empty() ? '\0' : reply.front();
  if (first == '!' || first == 'n') return 3;
  if (first == '0') return 4;
  return 0;
}

// Asks the version 1 entries in order until one accepts, and turns the reports on for the run. It
// takes legacyLock itself, so it must be called without it; legacyPortalStatus calls it under
// existsLock.
int vorn_legacy_portal_exists(Settings& settings) {
  logMessage(nullptr, kLogDebug, "begin: vorn_legacy_portal_exists()");
  CurlGlobal curlGlobal;
  PortalWriters& w = portalWriters(settings);
  LegacyTimings t;
  ExistsAttempt base;
  {
    std::lock_guard guard(w.legacyLock);
    // Works on a copy, so legacy_set_timings does not affect a check already running.
    t = w.legacyTimings;
  }
  base.form = existsForm(settings);
  const std::string bundle = caBundlePath(settings.config);
  if (platform::pathExists(bundle)) base.caFile = bundle;
  // One deadline for all entries: slow attempts on the first leave less time for the next.
  const SteadyClock::time_point end = SteadyClock::now() + t.budget;
  // Stays 0 when there is no usable legacy entry, though enabled then remains false. Callers must
  // go by the flag, not by this result.
  int result = 0;
  for (int entry = 0; entry < kPortalEntries; ++entry) {
    const auto i = static_cast<size_t>(entry);
    if (settings.config.portalProtocol[i] == 0 || settings.config.portalVersion[i] != 1) continue;
    PortalTarget target;
    if (!portal_target(settings, entry, target)) continue;
    ExistsAttempt a = base;
    a.https = settings.config.portalProtocol[i] == 2;
    a.url = legacyUrl(target.host, a.https);
    a.port = settings.config.portalPort[i];
    result = askEntry(settings, entry, a, end, t);
    if (result == 0) {
      std::lock_guard guard(w.legacyLock);
      w.legacy.enabled = true;
      break;
    }
  }
  secureWipe(base.form);
  logMessage(nullptr, kLogDebug, "end: vorn_legacy_portal_exists()");
  return result;
}

void status_legacy_init(Settings& s) {
  // Collected in a local record and moved in at the end, so that deciphering the host and reading
  // the clock happen outside legacyLock. Only the client texts are replaced; flags and counters
  // keep their values.
  LegacyClient c;
  c.path = s.config.path;
  c.host = firstVornHost(s);
  c.account = s.config.account;
  const std::tm now = currentTime(false);
  char date[32];
  // tm_mon counts from 0 and tm_year from 1900. The resulting month/day/year text is what goes out
  // as client_license.
  std::snprintf(date, sizeof date, "%02d/%02d/%04d", now.tm_mon + 1, now.tm_mday, now.tm_year + 1900);
  c.license = date;
  c.version = std::string(kEngineVersion) + "." + std::to_string(s.config.major) + "." + std::to_string(s.config.minor);
  c.domain = s.config.domain;
  c.computer = s.config.computer;
  c.ip = s.config.IP;
  c.os = s.config.OS;
  c.user = s.config.user;
  c.logName = logStem(s);
  c.optype = optypeOf(s.run.jobLabel);
  c.retention = std::to_string(s.config.retention);
  PortalWriters& w = portalWriters(s);
  std::lock_guard guard(w.legacyLock);
  w.legacy.client = std::move(c);
}

int call_sftp_dbase(Settings& settings, int type, const std::string& name, int64_t fileNumber, int64_t totalFiles,
                    int64_t sizeKB, int64_t totalKB, int64_t bytes) {
  // Read before the legacy lock: the status lock is never taken under it.
  const uint64_t errors = sessionErrors(settings);
  LegacyReport r;
  r.type = type;
  r.fname = name;
  r.fileno = u64Text(fileNumber);
  r.totfiles = u64Text(totalFiles);
  r.fileszKB = u64Text(sizeKB);
  r.totszKB = u64Text(totalKB);
  r.cumulativeKB = cumulativeText(settings, bytes);
  PortalWriters& w = portalWriters(settings);
  {
    std::lock_guard guard(w.legacyLock);
    LegacyState& st = w.legacy;
    // The very first call goes on even so: it runs the existence check.
    if (!st.firstCall && !st.enabled) return 0;
    st.firstCall = false;
    // Names starting with '$' are not files; skipping them keeps the progress percentage on the
    // last real file.
    if (!name.empty() && name[0] != '$') {
      st.namedFile = fileNumber;
      st.namedTotal = totalFiles;
    }
    if (st.scanMode || (type == 7 && r.fileno[0] == '1')) {
      // Scan mode lasts for the rest of the run. Later reports of any type then take this branch,
      // without a file number and past the progress throttle.
      st.scanMode = true;
      r.optype = "Scan";
      r.fileno.clear();
    } else if (type == 4 || type == 5) {
      if (!progressDue(w, type, fileNumber, totalFiles, errors)) return 0;
    } else if (type == 1) {
      // The final report carries the run's fatal flag in the file name field, replacing the "$"
      // passed by legacy_portal_final.
      r.fname = std::to_string(static_cast<uint64_t>(settings.run.fatalFlag.load()));
    }
  }
  const int rc = legacyPortalStatus(settings, r);
  std::lock_guard guard(w.legacyLock);
  // Set even when the portal turned out to be disabled; it tells legacy_portal_final only that a
  // report was attempted.
  w.legacy.used = true;
  return rc;
}

int legacy_portal_final(Settings& settings) {
  {
    PortalWriters& w = portalWriters(settings);
    std::lock_guard guard(w.legacyLock);
    const std::string& optype = w.legacy.client.optype;
    const char first = optype.empty() ? '\0' : optype.front();
    // Sends nothing (-1) unless a report came before and the operation begins with B, R or S, as
    // Backup, Restore and Scan do. The block releases the lock first, because call_sftp_dbase
    // takes it again.
    if (!w.legacy.used || (first != 'B' && first != 'R' && first != 'S')) return -1;
  }
  return call_sftp_dbase(settings, 1, "$", 0, 0, 0, 0, 0);
}

void legacy_set_timings(Settings& settings, const LegacyTimings& timings) {
  PortalWriters& w = portalWriters(settings);
  std::lock_guard guard(w.legacyLock);
  w.legacyTimings = timings;
}

// A null pointer is accepted and brings the reported count back to 0.
void legacy_set_error_count(uint64_t (*count)(const Settings&)) { g_errorCount.store(count); }

void legacy_set_clock(Settings& settings, std::function<int64_t()> clock) {
  PortalWriters& w = portalWriters(settings);
  std::lock_guard guard(w.legacyLock);
  w.legacyClock = std::move(clock);
}

}  // namespace vorn
