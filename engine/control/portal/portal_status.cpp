// The web portal's status records: one form per status record, posted to
// every web portal entry. The session's Connection record is created by the
// first post of the process and then changed by PATCH requests that carry
// only the fields that changed; each message, selection and vault is a
// record of its own.
#include <array>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/result_codes.h"
#include "engine/control/portal/portal.h"
#include "engine/control/portal/portal_internal.h"
#include "engine/foundation/keys/digests.h"
#include "engine/foundation/keys/secret_records.h"
#include "engine/foundation/config/secure_wipe.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/system/host_facts.h"
#include "engine/foundation/text/text.h"
#include "engine/foundation/time/dates.h"
#include "engine/runs/blackout.h"
#include "engine/vaults/core/vault_backend.h"
#include "engine/vaults/slots/vault_slots.h"

namespace vorn {

namespace {

// The bound itself is shifted as well: 2^63 - 1 goes out as 2^61 - 1 and the largest 64-bit id as
// 2^62 - 1. Smaller ids pass unchanged.
constexpr uint64_t kSessionIdShiftFrom = 9223372036854775807ULL;  // 2^63 - 1
// The leading dot belongs to the suffix; portalDataHost counts on it when it cuts the bucket's
// label off.
constexpr const char* kGoogleStorageSuffix = ".storage.googleapis.com";

// The portal keeps session ids below 2^63 - 1: larger ones go out shifted.
uint64_t portalSessionId(uint64_t id) { return id >= kSessionIdShiftFrom ? id >> 2 : id; }

// The identity token that the portal knows this installation by: SHA-256 of
// the base name and the account, in lower-case hex.
std::string identityToken(const Settings& s) {
  // The line breaks keep the name and the account apart in the hashed text. Any change to the
  // first line, the order or the separators gives the installation a different token.
  std::string text = "vorn portal identity\n" + s.config.baseName + "\n" + s.config.account;
  Digest digest{};
  (void)sha256Digest(text.data(), static_cast<uint32_t>(text.size()), digest);  // fails only out of memory: zero digest
  // The text holds the account in the clear, so it is overwritten once the digest exists.
  secureWipe(text);
  return digestToHex(digest);
}

// Every field of the record, for the change test.
uint64_t recordDigest(const StatusRecord& r) {
  // The 26 64-bit figures take up to 20 digits each, the eight ints up to 11 characters and the
  // bars 35: 643 in all, which leaves 380 for the two speeds.
  char numbers[1024];
  // Format and arguments must stay in step. A numeric field left out here, or a text left out of
  // the list below, can change without webPortalStatus noticing.
  std::snprintf(numbers, sizeof numbers,
                "%d|%d|%" PRIu64 "|%" PRIu64 "|%" PRIu64 "|%d|%" PRIu64 "|%" PRIu64 "|%" PRIu64 "|%" PRIu64 "|%" PRIu64
                "|%" PRIu64 "|%" PRIu64 "|%" PRIu64 "|%" PRIu64 "|%" PRIu64 "|%" PRIu64 "|%" PRIu64 "|%" PRIu64
                "|%" PRIu64 "|%d|%" PRIu64 "|%d|%" PRIu64 "|%" PRIu64 "|%" PRIu64 "|%" PRIu64 "|%" PRIu64 "|%" PRIu64
                "|%" PRIu64 "|%" PRIu64 "|%d|%d|%.6f|%.6f|%d",
                r.send, r.touch, r.sessionId, r.errors, r.warnings, r.retCode, r.t_perc, r.t_files, r.t_bytes,
                r.i_file, r.i_byte, r.i_perc, r.src_bytes, r.xfer_t_files, r.xfer_t_bytes, r.xfer_i_file, r.xfer_i_byte,
                r.xfer_i_perc, r.xfer_x_bytes, r.xfer_eta_sec, r.msdn, r.number, r.recursive, r.selected_files,
                r.selected_bytes, r.restorable_files, r.restorable_bytes, r.shared_files, r.shared_bytes,
                r.unique_bytes, r.backedup_bytes, r.remote_vaults, r.index, r.mps_up, r.mps_down, r.wdiperc);
  std::string image = numbers;
  for (const std::string* text : {&r.version, &r.stage, &r.recordType, &r.i_name, &r.m_type, &r.message,
                                  &r.file_name, &r.op, &r.source, &r.selection, &r.ini_path, &r.log_path,
                                  &r.sel_path}) {
    // The separator stands before each text, so "ab" then "c" and "a" then "bc" give different
    // images, and the first text cannot run into the last number.
    image += '\x1f';
    image += *text;
  }
  Digest digest{};
  (void)sha256DigestLong(image.data(), image.size(), digest);  // fails only out of memory: zero digest
  // The 64-bit value serves only for the comparison with web.lastDigest; it is not sent.
  return static_cast<uint64_t>(digestToID64(digest));
}

// Local to the record's form, this text also paces the PATCH requests: webPortalStatus compares it
// with the last one, so its resolution of one second is the shortest gap between unforced PATCHes.
std::string clientDate() {
  const std::tm t = currentTime(false);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

// Bit 0 stands for the local vault, and each slot from 1 up adds the bit of its backend's method.
// The bits are ORed, so two slots with the same method show as one. Slots are not tested for use
// first, so portalMethod must be callable for every slot's backend.
uint64_t backendBits(const Settings& s) {
  uint64_t bits = s.config.dolocal != 0 ? 1 : 0;
  for (int slot = 1; slot < kVaultSlots; ++slot)
    bits |= vault_backend_for(s.config, slot).capabilities.portalMethod(s, slot).bit;
  return bits;
}

// Counts the slots from 1 up that have a method set. With none set the answer is still 1, never 0.
int remoteVaultCount(const Settings& s) {
  int n = 0;
  for (int slot = 1; slot < kVaultSlots; ++slot)
    if (s.config.rmethod[static_cast<size_t>(slot)] != 0) ++n;
  return n < 1 ? 1 : n;
}

// These settings travel only with the first post, ahead of the record's own fields and whatever
// the record's type; later changes to them are not sent again.
void appendFirstPostFields(Settings& s, PortalForm& f) {
  portal_form_text(f, "tran_type", s.run.jobLabel, true);
  portal_form_int(f, "base", s.config.powersoftwo != 0 ? 1024 : 1000, false);
  // No workstation or domain-role query exists here: the settings' names.
  const std::string cpu = s.config.computer + "@" + s.config.domain;
  logMessage(nullptr, kLogDebug, "vorn_web_portal_status 4: computer@domain = [%s]", cpu.c_str());
  portal_form_text(f, "actual_cpu", cpu, true);
  portal_form_text(f, "email", s.config.useremail, true);
  portal_form_text(f, "first", s.config.userfirstname, true);
  portal_form_text(f, "last", s.config.userlastname, true);
  portal_form_text(f, "phone", s.config.userphone, true);
  portal_form_text(f, "ip", s.config.IP, true);
  portal_form_text(f, "os", s.config.OS, true);
  portal_form_text(f, "org", s.config.organization, true);
  portal_form_text(f, "bill_code", s.config.billcode, true);
  portal_form_int(f, "local", s.config.dolocal, false);
  portal_form_int(f, "quota_mb", s.config.quotamb, false);
  portal_form_int(f, "versions", s.config.versions, false);
  portal_form_int(f, "retention", s.config.retention, false);
  portal_form_int(f, "noconnect", s.config.noconnect, false);
  portal_form_int(f, "nodata", s.config.nodata, false);
  portal_form_text(f, "emailto", s.config.email_to, true);
  portal_form_text(f, "emailcc", s.config.email_cc, true);
  std::string v3, v4;
  bool has40 = false;
  getDotNetVersions(s, v3, v4, has40);
  logMessage(nullptr, -kLogDebug, "v3x: [%s]", v3.c_str());
  logMessage(nullptr, -kLogDebug, "v4x: [%s]", v4.c_str());
  portal_form_text(f, "netv3x", v3, true);
  portal_form_text(f, "netv4x", v4, true);
  portal_form_text(f, "upgradeStatus", "1", true);
  if (s.config.experimental == 9) portal_form_text(f, "GUITCP", std::to_string(s.config.GUITCP), true);
  portal_form_u64(f, "backends", backendBits(s), false);
  const int remote = remoteVaultCount(s);
  portal_form_int(f, "r_vaults", remote, false);
  // The remote count is already at least 1, so no remote vault with dolocal 1 is sent as 2. The
  // floor below matters only if dolocal is negative.
  const int billed = remote + s.config.dolocal;
  portal_form_int(f, "bill_vaults", billed < 1 ? 1 : billed, false);
}

// A field missing from the form means "unchanged since last", where last is the previously posted
// record, or a default record for the first post. A figure that falls back to 0 differs from its
// old value and is therefore sent.
void appendConnectionFields(const Settings& s, PortalForm& f, const StatusRecord& r, const StatusRecord& last) {
  const std::string blackout = blackoutText(s.run);
  // An empty stage is not sent, and a change of letter case alone does not count. The blackout
  // text replaces the stage only when the stage is due to be sent anyway.
  if (!r.stage.empty() && !iequalsAscii(r.stage, last.stage))
    portal_form_text(f, "stage", blackout.empty() ? r.stage : blackout, true);
  if (r.retCode != last.retCode) portal_form_int(f, "ret_code", r.retCode, false);
  const struct {
    const char* name;
    uint64_t now, before;
  } figures[] = {{"errors", r.errors, last.errors},       {"warnings", r.warnings, last.warnings}};
  for (const auto& x : figures)
    if (x.now != x.before) portal_form_u64(f, x.name, x.now, false);
  if (!r.i_name.empty() && !iequalsAscii(r.i_name, last.i_name)) portal_form_text(f, "i_name", r.i_name, true);
  // If t_files goes from 10 to 12 while t_bytes stays the same, only t_files=12 is added. A new
  // counter needs one row here and its place in recordDigest.
  const struct {
    const char* name;
    uint64_t now, before;
  } progress[] = {{"t_files", r.t_files, last.t_files}, {"t_bytes", r.t_bytes, last.t_bytes},
                  {"t_perc", r.t_perc, last.t_perc},    {"i_file", r.i_file, last.i_file},
                  {"i_byte", r.i_byte, last.i_byte},    {"i_perc", r.i_perc, last.i_perc},
                  {"src_bytes", r.src_bytes, last.src_bytes}};
  for (const auto& x : progress)
    if (x.now != x.before) portal_form_u64(f, x.name, x.now, false);
  if (r.wdiperc != last.wdiperc) portal_form_int(f, "wdiperc", r.wdiperc, false);
  const struct {
    const char* name;
    uint64_t now, before;
  } transfer[] = {{"xfer_t_files", r.xfer_t_files, last.xfer_t_files}, {"xfer_t_bytes", r.xfer_t_bytes, last.xfer_t_bytes},
                  {"xfer_i_file", r.xfer_i_file, last.xfer_i_file},    {"xfer_i_byte", r.xfer_i_byte, last.xfer_i_byte},
                  {"xfer_i_perc", r.xfer_i_perc, last.xfer_i_perc},    {"xfer_x_bytes", r.xfer_x_bytes, last.xfer_x_bytes},
                  {"xfer_eta_sec", r.xfer_eta_sec, last.xfer_eta_sec}};
  for (const auto& x : transfer)
    if (x.now != x.before) portal_form_u64(f, x.name, x.now, false);
}

// Nothing is compared with the last record here: empty texts and zeros are sent too.
void appendMessageFields(PortalForm& f, const StatusRecord& r) {
  portal_form_text(f, "m_type", r.m_type, true);
  portal_form_text(f, "message", r.message, true);
  portal_form_text(f, "file_name", r.file_name, true);
  portal_form_int(f, "msdn", r.msdn, false);
}

// Sent in full like a message. The member is called op because "operator" is a reserved word in
// C++; the form uses the full name.
void appendSelectionFields(PortalForm& f, const StatusRecord& r) {
  portal_form_u64(f, "number", r.number, false);
  portal_form_text(f, "operator", r.op, true);
  portal_form_text(f, "source", r.source, true);
  portal_form_text(f, "selection", r.selection, true);
  portal_form_int(f, "recursive", r.recursive, false);
}

// A Google Cloud Storage host named after a bucket goes out as the endpoint alone.
std::string portalDataHost(const std::string& host) {
  const std::string_view suffix = kGoogleStorageSuffix;
  // The length test comes first: it keeps the subtraction from wrapping on short hosts and leaves
  // the bare endpoint, which has no label before it, as it is. The comparison is case-sensitive.
  if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0)
    return host;
  const std::string label = host.substr(0, host.size() - suffix.size());
  // "photos.storage.googleapis.com" has the label "photos" and becomes "storage.googleapis.com",
  // the + 1 skipping the dot. "a.b.storage.googleapis.com" has a dot in its label and is returned
  // whole.
  return label.find('.') == std::string::npos ? host.substr(label.size() + 1) : host;
}

// A record whose index is out of range is still sent, with that index and the record's own
// figures, but with zeros and empty texts for what the settings would supply.
void appendStorageFields(Settings& s, PortalForm& f, const StatusRecord& r) {
  const bool slotOk = r.index >= 0 && r.index < kVaultSlots;
  // Falls back to 0 so that a negative index is never cast to a huge one; the settings are still
  // read only when slotOk holds.
  const auto i = static_cast<size_t>(slotOk ? r.index : 0);
  portal_form_int(f, "index", r.index, false);
  portal_form_int(f, "method", slotOk ? s.config.rmethod[i] : 0, false);
  // A backend without buckets has no such function, and then the field is left out rather than
  // sent empty.
  const auto bucket = slotOk ? vault_backend_for(s.config, r.index).capabilities.bucket : nullptr;
  if (bucket != nullptr) portal_form_text(f, "bucket", bucket(s, r.index), true);
  portal_form_text(f, "name", slotOk ? s.config.rname[i] : std::string(), true);
  portal_form_int(f, "flags", slotOk ? static_cast<int64_t>(s.config.rflags[i]) : 0, false);
  portal_form_int(f, "data_port", slotOk ? s.config.rdataport[i] : 0, false);
  portal_form_int(f, "reg_port", slotOk ? s.config.rregport[i] : 0, false);
  std::string host = slotOk ? decipherSecretText(s.config, s.secrets.rhostfqdn[i]) : std::string();
  portal_form_text(f, "data_fqdn", portalDataHost(host), true);
  std::string registration = slotOk ? decipherSecretText(s.config, s.secrets.rregfqdn[i]) : std::string();
  portal_form_text(f, "reg_fqdn", registration, true);
  portal_form_double(f, "mps_up", r.mps_up, false);
  portal_form_double(f, "mps_down", r.mps_down, false);
  const struct {
    const char* name;
    uint64_t value;
  } figures[] = {{"selected_files", r.selected_files},     {"selected_bytes", r.selected_bytes},
                 {"restorable_files", r.restorable_files}, {"restorable_bytes", r.restorable_bytes},
                 {"shared_files", r.shared_files},         {"shared_bytes", r.shared_bytes},
                 {"unique_bytes", r.unique_bytes},         {"backedup_bytes", r.backedup_bytes}};
  for (const auto& x : figures) portal_form_u64(f, x.name, x.value, false);
  portal_form_int(f, "remote_vaults", r.remote_vaults, false);
  portal_form_text(f, "log_path", r.log_path, true);
  portal_form_text(f, "log", s.config.log, true);
  portal_form_text(f, "ini_path", r.ini_path, true);
  portal_form_text(f, "sel_path", r.sel_path, true);
}

// The record's fields and where they go: the path, and whether it is a PATCH.
std::string appendRecordFields(Settings& s, PortalForm& f, const StatusRecord& r, const StatusRecord& lastPosted,
                               bool firstPost, bool& patch) {
  // Set on each call, so the caller's earlier value does not matter; only a Connection after the
  // first post turns it on.
  patch = false;
  const std::string& type = r.recordType;
  if (iequalsAscii(type, "Connection")) {
    appendConnectionFields(s, f, r, lastPosted);
    if (firstPost) {
      logMessage(nullptr, -kLogDebug, "INITIALIZE FIRST_POST; type [%s]", type.c_str());
      return "/connection/";
    }
    // The id in the path is shifted exactly as in the form's session_id field, so that both name
    // the same record.
    patch = true;
    return "/connection/" + std::to_string(portalSessionId(r.sessionId)) + "/";
  }
  if (iequalsAscii(type, "Message")) {
    appendMessageFields(f, r);
    return "/message/";
  }
  if (iequalsAscii(type, "Selection")) {
    appendSelectionFields(f, r);
    return "/selection/";
  }
  if (iequalsAscii(type, "Storage")) {
    appendStorageFields(s, f, r);
    return "/vault/";
  }
  // Any other type adds no fields of its own and leaves the path empty.
  return "";
}

// Under the web lock.
void postToEntries(Settings& s, WebPortalState& web, const PortalForm& form, const std::string& path, bool patch,
                   bool firstPost, bool wait, bool synchronous) {
  for (int entry = 0; entry < kPortalEntries; ++entry) {
    const auto i = static_cast<size_t>(entry);
    // Such entries are passed over before the protocol check, so they cause no warning about plain
    // HTTP.
    if (s.config.portalProtocol[i] == 0 || s.config.portalVersion[i] != 0) continue;
    // Every form carries the identity token, and the entry may carry a
    // login: neither travels without TLS.
    if (s.config.portalProtocol[i] != 2) {
      // Warned once per entry, for this loop runs on every post; the flag is guarded by the web
      // lock.
      if (!web.plainRefusalLogged[i])
        logMessage(nullptr, -kLogWarning,
                   "portal entry %d: plain HTTP would carry the identity token and the login unencrypted; nothing is "
                   "sent to it. Set the entry's protocol to 2 (https) with -pwp",
                   entry);
      web.plainRefusalLogged[i] = true;
      continue;
    }
    // A fresh target for each entry, so one portal's login cannot carry over to the next.
    PortalTarget target;
    if (!portal_target(s, entry, target)) continue;
    const std::string url = "https://" + target.host + path;
    if (firstPost) logMessage(nullptr, -kLogDebug, "BEGIN FIRST_POST doPatchInstead=%d", patch ? 1 : 0);
    if (synchronous) logMessage(nullptr, -kLogDebug, "BEGIN POST wait_for_completion=%d", 1);
    // The request takes copies of the URL, form and login, so these locals may go out of scope
    // while a worker is still sending. No result comes back: failures are only logged.
    http_post_async(s, url, form.text, s.config.portalPort[i], true, false, patch, target.user, target.password, entry,
                    wait);
  }
}

// Returns 0 for a skipped record as well as a posted one. The web lock is held from the first-post
// test through the posting, which keeps lastPosted and the transaction numbers in the order of the
// posts. Workers use only the pool's and the transport's locks, so waiting for them here cannot
// deadlock.
int webPortalStatus(Settings& s, StatusRecord& record, bool force, bool synchronous) {
  if (!s.run.portal_ready.load() || iequalsAscii(record.recordType, "Network")) return 0;
  PortalWriters& writers = portalWriters(s);
  std::lock_guard guard(writers.webLock);
  WebPortalState& web = writers.web;
  const bool firstPost = web.firstPostPending;
  if (firstPost) {
    logMessage(nullptr, -kLogDebug, "THIS IS A FIRST_POST [%s]", record.recordType.c_str());
    // Cleared before anything is sent, so a first post that fails is not repeated as one.
    web.firstPostPending = false;
  }
  const uint64_t digest = recordDigest(record);
  // An unchanged record goes out only if it is forced, is the first post or has send set.
  if (!force && !firstPost && digest == web.lastDigest && !record.send) return 0;
  web.lastDigest = digest;

  PortalForm form;
  form.capacity = kWebFormCapacity;
  portal_form_int(form, "tran_ver", 1, false);
  {
    std::string token = identityToken(s);
    portal_form_text(form, "password", token, false);
    secureWipe(token);
  }
  portal_form_u64(form, "session_id", portalSessionId(record.sessionId), false);
  const std::string date = clientDate();
  if (firstPost) {
    // This changes the caller's record, and after its digest was taken. It must come before
    // appendRecordFields, which puts these values into a Connection form.
    record.xfer_t_files = ~0ULL;
    record.xfer_t_bytes = record.xfer_i_file = record.xfer_i_byte = record.xfer_i_perc = 0;
    record.xfer_x_bytes = record.xfer_eta_sec = 0;
    appendFirstPostFields(s, form);
    // The Connection fields of a first post are thus measured against a default record.
    web.lastPosted = StatusRecord{};
  }
  bool patch = false;
  const std::string path = appendRecordFields(s, form, record, web.lastPosted, firstPost, patch);
  if (patch) {
    // Only PATCHes are paced: the first POST leaves lastClientTime alone, so a PATCH within the
    // same second still goes out.
    const bool sameSecond = date == web.lastClientTime;
    web.lastClientTime = date;
    // Leaving before lastPosted is updated keeps the dropped changes pending: after 10 was posted
    // and 11 dropped, a later 12 is compared with 10. No transaction number is used up either.
    if (!force && sameSecond) return 0;
  }
  web.lastPosted = record;
  // Numbered once per form, so every portal entry gets the same tran_id for it.
  portal_form_u64(form, "tran_id", web.transaction++, false);
  portal_form_text(form, "client_date", date, false);
  // Waiting means that http_post_async sends in this thread. It covers this request alone; earlier
  // ones may still be running on workers.
  const bool wait = firstPost || force || synchronous;
  postToEntries(s, web, form, path, patch, firstPost, wait, synchronous);
  if (firstPost) logMessage(nullptr, -kLogDebug, "RETURN FIRST_POST");
  return 0;
}

}  // namespace

// Keeps exceptions from reaching the run: they become a result code. A 0 does not say that a
// portal accepted the record.
int vorn_web_portal_status(Settings& settings, StatusRecord& record, bool force, bool synchronous) {
  try {
    return webPortalStatus(settings, record, force, synchronous);
  } catch (...) {
    logMessage(nullptr, -kLogWarning, "Exception trapped in vorn_web_portal_status");
    return platform::code(platform::Result::Exception);
  }
}

}  // namespace vorn
