// monitor_progress: what the newest engine session is doing now, from its
// Session row and the one stage table that carries its details.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <mutex>

#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/config/summaries.h"
#include "scheduler/console/monitor/monitor_handlers.h"
#include "scheduler/console/monitor/monitor_internal.h"
#include "scheduler/console/monitor/progress_clock.h"
#include "scheduler/console/monitor/status_db_shared.h"
#include "scheduler/console/monitor/transfer_rate.h"
#include "scheduler/console/common/web_helpers.h"
#include "scheduler/service/service_log.h"
#include "scheduler/service/service_state.h"
#include "platform/process/processes.h"

// What the progress polls of one service hand on to the next, shared by
// every browser.
struct vorn::service::ServiceState::ProgressPolls {
  // The operation kind of the latest poll (1 backup, 2 restore, 3 share, 4
  // sync, 5 permission check, -1 none) and the start of the ETA clock.
  std::atomic<int> lastKind{-1};
  std::atomic<uint64_t> etaStart{0};
  // The stage in hand and since when this service has seen it, for the time
  // spent in a phase that has nothing to count.
  std::mutex phaseLock;
  int64_t phaseSession = -1;
  std::string phaseStage;
  uint64_t phaseSince = 0;
};

namespace vorn::console {

namespace {

using ProgressPolls = service::ServiceState::ProgressPolls;

// How long a finished session counts as just ended, as SQLite adds times.
constexpr const char* kRecentEnd = "-30 minutes";

uint64_t secondsInPhase(ProgressPolls& c, int64_t session, const std::string& stage, uint64_t now) {
  std::lock_guard<std::mutex> guard(c.phaseLock);
  if (c.phaseSession != session || c.phaseStage != stage || now < c.phaseSince) {
    c.phaseSession = session;
    c.phaseStage = stage;
    c.phaseSince = now;
  }
  return (now - c.phaseSince) / kTicksPerSecond;
}

struct StageFlags {
  bool backup = false, restore = false, share = false, completed = false, scanning = false, checking = false,
       imaging = false, sync = false, permissions = false;
};

bool beginsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes)
    if (startsWithNoCase(s, p)) return true;
  return false;
}

StageFlags flagsOf(std::string_view s) {
  StageFlags f;
  f.backup = iequalsAscii(s, "backup") || iequalsAscii(s, "local backup");
  f.restore = iequalsAscii(s, "restore");
  f.share = iequalsAscii(s, "share");
  f.completed = iequalsAscii(s, "completed");
  f.scanning = startsWithNoCase(s, "scanning");
  f.checking = beginsWithAny(s, {"scanning - checking", "scanning - re-indexing", "scanning - deselections",
                                 "retention", "storage", "scanning - comparing"});
  f.imaging = beginsWithAny(s, {"imaging disk(s)", "starting Windows Disk"});
  f.sync = beginsWithAny(s, {"synchronizing", "querying [", "validating"});
  f.permissions = iequalsAscii(s, "verifying file permissions");
  return f;
}


// One poll: the reply being filled and what the steps hand on.
struct Poll {
  Poll(service::ServiceState& service, const SettingsConfig& settings, cJSON* object)
      : config(settings), clock(service.clock), state(service), polls(service.progressPolls.get()), reply(object) {}
  const SettingsConfig& config;
  const vorn::Clock& clock;  // the service's
  service::ServiceState& state;
  ProgressPolls& polls;  // what the service's polls hand on
  cJSON* reply;
  sqlite3* db = nullptr;
  bool running = false;
  int enginePid = 0;
  bool scanMore = false;
  bool newOperation = false;
  StageFlags flags;
  std::string stage, startdate;
  int64_t session = 0;
};

void setText(Poll& p, const char* name, const std::string& text) {
  setMember(p.reply, name, cJSON_CreateString(text.c_str()));
}
void setNumber(Poll& p, const char* name, double value) { setMember(p.reply, name, cJSON_CreateNumber(value)); }
void setBool(Poll& p, const char* name, bool value) { setMember(p.reply, name, cJSON_CreateBool(value)); }
void setBar(Poll& p, const char* style, int64_t value) {
  setText(p, "ProgressBarStyle", style);
  setNumber(p, "ProgressBarValue", static_cast<double>(value));
}
std::string format(const char* pattern, uint64_t a, uint64_t b) {
  char text[128];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}
std::string percentText(uint64_t pct) { return std::to_string(pct) + "%"; }

cJSON* initialReply() {
  cJSON* r = cJSON_CreateObject();
  for (const char* name : {"CurTotalFiles", "process", "currOp", "errors", "parentOp"}) cJSON_AddNullToObject(r, name);
  cJSON_AddStringToObject(r, "ProgressBarStyle", "Continuous");
  cJSON_AddNullToObject(r, "ProgressBarValue");
  cJSON_AddStringToObject(r, "labelStage", "In Process");
  for (const char* name :
       {"throughPut",  "operation",    "totalblocks", "totalbytes",  "changedFiles", "changedBytes", "LatestXfer",
        "ETA",         "CurFileStage", "selName",     "CurFileName", "zipping",      "sharing",      "decrypting",
        "total_files", "total_bytes",  "Upload",      "Download",    "lstage",       "sessionID",    "startdate"})
    cJSON_AddNullToObject(r, name);
  cJSON_AddTrueToObject(r, "inProgress");
  // The run as the status strip tells it: counts done of the totals, the
  // pace of the last seconds, the time left at that pace; of a finished
  // session, whether it ended recently and its errors and warnings.
  for (const char* name : {"files_done", "files_total", "bytes_done", "bytes_total", "bytes_done_text",
                           "bytes_per_second", "throughput_text", "eta_text", "ended_recently", "error_count",
                           "warning_count", "blocks_done", "blocks_total", "phase_seconds", "starting"})
    cJSON_AddNullToObject(r, name);
  return r;
}

// The first poll that sees a kind names it; later polls of the same kind
// leave "process" empty.
void kindEdge(Poll& p) {
  const StageFlags& f = p.flags;
  const struct {
    bool holds;
    int kind;
    const char* name;
  } kinds[] = {{f.backup, 1, "Backup"},
               {f.restore, 2, "Restore"},
               {f.share, 3, "Share"},
               {f.sync, 4, "Sync"},
               {f.permissions, 5, "Check"}};
  for (const auto& k : kinds) {
    if (k.holds && p.polls.lastKind.load() != k.kind) {
      p.polls.lastKind = k.kind;
      p.newOperation = true;
      setText(p, "process", k.name);
      return;
    }
  }
  if (f.backup || f.restore || f.share || f.sync || f.permissions) {
    setText(p, "process", "");
    return;
  }
  p.polls.lastKind = -1;
  p.polls.etaStart = 0;
  setText(p, "process", "Process");
}

int64_t messageCount(Poll& p) {
  DBStatement st(p.db, "SELECT COUNT(*) FROM Message WHERE sessionID=?;");
  if (!st.ok() || st.bindAll(p.session) != SQLITE_OK || st.step() != SQLITE_ROW) return 0;
  return st.int64At(0);
}

// The session's messages by kind, as the errors panel groups them.
void messageKinds(Poll& p) {
  DBStatement st(p.db, "SELECT COUNT(CASE WHEN type NOT IN ('Warning','Interrupt') THEN 1 END), COUNT(CASE WHEN type='Warning' THEN 1 END) "
                       "FROM Message WHERE sessionID=?;");
  if (!st.ok() || st.bindAll(p.session) != SQLITE_OK || st.step() != SQLITE_ROW) return;
  setNumber(p, "error_count", static_cast<double>(st.int64At(0)));
  setNumber(p, "warning_count", static_cast<double>(st.int64At(1)));
}

void progressBar(Poll& p, int64_t messages, int64_t errors, int64_t retcode) {
  const StageFlags& f = p.flags;
  if (!f.completed && !f.checking &&
      (f.backup || f.restore || f.share || f.scanning || f.sync || f.permissions || f.imaging)) {
    setBar(p, "Continuous", 0);
  } else if (p.running) {
    // A phase with no count of its own moves the bar without a share.
    setNumber(p, "ProgressBarValue", 0);
    setText(p, "ProgressBarStyle", "Marquee");
    if (!f.scanning)
      setNumber(p, "phase_seconds",
                static_cast<double>(secondsInPhase(p.polls, p.session, p.stage, localNowTicks(p.clock))));
  } else if (f.completed && messages == 0 && errors == 0 && retcode == 0) {
    setBar(p, "Continuous", 100);
  } else {
    setText(p, "ProgressBarStyle", "Blocks");
  }
}

constexpr double kNoRate = 0.000001;
constexpr double kNoLimit = 1e12;

// The remote vaults' rates: their mean with localfirst, else the slowest.
void transferRates(Poll& p) {
  DBStatement st(p.db,
                 "SELECT r1name,r1method,r1_mbs_up,r1_mbs_down,r2name,r2method,r2_mbs_up,r2_mbs_down,r3name,r3method,"
                 "r3_mbs_up,r3_mbs_down,r4name,r4method,r4_mbs_up,r4_mbs_down,r5name,r5method,r5_mbs_up,r5_mbs_down,"
                 "r6name,r6method,r6_mbs_up,r6_mbs_down,r7name,r7method,r7_mbs_up,r7_mbs_down FROM Throughput WHERE "
                 "sessionID=?;");
  if (!st.ok() || st.bindAll(p.session) != SQLITE_OK || st.step() != SQLITE_ROW) return;
  const bool mean = p.config.localfirst != 0;
  double up = mean ? 0 : kNoLimit, down = mean ? 0 : kNoLimit;
  int counted = 0;
  for (int slot = 0; slot < 7; ++slot) {
    const int c = slot * 4;
    const double slotUp = st.doubleAt(c + 2), slotDown = st.doubleAt(c + 3);
    if (st.int64At(c + 1) == 0 || st.textAt(c).empty() || (slotUp <= kNoRate && slotDown <= kNoRate)) continue;
    ++counted;
    if (mean) {
      up += slotUp, down += slotDown;
      continue;
    }
    if (slotUp > kNoRate && slotUp < up) up = slotUp;
    if (slotDown > kNoRate && slotDown < down) down = slotDown;
  }
  if (counted == 0) return;
  if (mean) up /= counted, down /= counted;
  if (up < kNoLimit && down < kNoLimit) {
    setNumber(p, "Upload", up);
    setNumber(p, "Download", down);
  }
}

std::optional<std::string> etaText(const Poll& p, uint64_t start, uint64_t divisor) {
  const uint64_t elapsed = localNowTicks(p.clock) - start;
  return remainingText(elapsed * 100 / divisor + 5000000 - elapsed);
}

// The sync rule: the clock starts a second before the row's date until a
// percent has been made.
std::optional<std::string> syncEta(Poll& p, uint64_t date, uint64_t pct) {
  if (p.newOperation || pct < 1) {
    p.polls.etaStart = date - kTicksPerSecond;
    p.newOperation = false;
  }
  if (pct < 1) return std::nullopt;
  return etaText(p, p.polls.etaStart, pct);
}

void imagingDetails(Poll& p) {
  DBStatement st(p.db, "SELECT perc FROM WDI WHERE sessionID=?;");
  if (!st.ok() || st.bindAll(p.session) != SQLITE_OK || st.step() != SQLITE_ROW) return;
  const int64_t perc = st.int64At(0);
  if (p.running && !p.scanMore) setText(p, "ProgressBarStyle", perc != 0 ? "Blocks" : "Marquee");
  if (!p.running) setText(p, "ProgressBarStyle", "Continuous");
  setNumber(p, "ProgressBarValue", static_cast<double>(perc));
}

void scanDetails(Poll& p) {
  DBStatement st(p.db, "SELECT processed,selnum,nsels,selname FROM Scan WHERE sessionID=?;");
  if (!st.ok() || st.bindAll(p.session) != SQLITE_OK || st.step() != SQLITE_ROW) return;
  const uint64_t processed = st.int64At(0), selnum = st.int64At(1), nsels = st.int64At(2);
  setText(p, "selName", st.textAt(3));
  if (!p.running) setBar(p, "Continuous", 0);
  if (p.running && !p.scanMore) setText(p, "ProgressBarStyle", "Blocks");
  const uint64_t pct = nsels == 0 ? 0 : selnum * 100 / nsels;
  if (p.running && pct <= 100) setNumber(p, "ProgressBarValue", static_cast<double>(pct));
  setText(p, "CurFileStage", format("selection %" PRIu64 " of %" PRIu64 ":", selnum, nsels));
  setText(p, "CurTotalFiles", "files processed: " + std::to_string(processed));
  setText(p, "labelStage", "Scanning");
}

uint64_t clampedPercent(int64_t part, int64_t whole) {
  if (whole == 0) return 0;
  const int64_t pct = part * 100 / whole;
  return static_cast<uint64_t>(pct < 0 ? 0 : pct > 100 ? 100 : pct);
}

void barOfCounter(Poll& p) {
  if (p.running)
    setText(p, "ProgressBarStyle", "Blocks");
  else
    setBar(p, "Continuous", 0);
}

// Bytes done of the total, as the strip shows them.
void countFigures(Poll& p, uint64_t done, uint64_t total) {
  setNumber(p, "bytes_done", static_cast<double>(done));
  setNumber(p, "bytes_total", static_cast<double>(total));
  setText(p, "bytes_done_text", formatByteSize(p.config, done));
  setText(p, "total_bytes", formatByteSize(p.config, total));
}

constexpr double kLongestEta = 7 * 24 * 3600;  // seconds; longer says nothing

// The pace and the time left at that pace: none while the pace is not
// known, nor while the count stands still.
void paceFigures(Poll& p, std::optional<double> rate, uint64_t done, uint64_t total) {
  if (!rate) return;
  setNumber(p, "bytes_per_second", *rate);
  setText(p, "throughput_text", formatByteSize(p.config, static_cast<uint64_t>(*rate)) + "/s");
  if (*rate < 1 || done >= total) return;
  const double seconds = static_cast<double>(total - done) / *rate;
  if (seconds > kLongestEta) return;
  if (const std::optional<std::string> left = remainingText(static_cast<uint64_t>(seconds * kTicksPerSecond) + 1))
    setText(p, "eta_text", *left);
}

void syncDetails(Poll& p) {
  DBStatement st(p.db, "SELECT curblock,totalblocks,op,date,curbytes,totalbytes FROM Sync WHERE sessionID=?;");
  if (!st.ok() || st.bindAll(p.session) != SQLITE_OK || st.step() != SQLITE_ROW) return;
  const uint64_t curblock = st.int64At(0), totalblocks = st.int64At(1);
  setText(p, "operation", st.textAt(2));
  barOfCounter(p);
  const uint64_t pct = clampedPercent(st.int64At(4), st.int64At(5));
  if (p.running) {
    setNumber(p, "ProgressBarValue", static_cast<double>(pct));
    setText(p, "totalblocks", st.textAt(1));
    setText(p, "totalbytes", st.textAt(5));
    setText(p, "LatestXfer", percentText(pct));
    const std::optional<uint64_t> date = rowDateTicks(st.textAt(3));
    const std::optional<std::string> eta = date ? syncEta(p, *date, pct) : std::nullopt;
    setText(p, "ETA", eta.value_or("(calculating)"));
    setNumber(p, "blocks_done", static_cast<double>(curblock));
    setNumber(p, "blocks_total", static_cast<double>(totalblocks));
    const uint64_t bytesDone = static_cast<uint64_t>(std::max<int64_t>(st.int64At(4), 0));
    const uint64_t bytesTotal = static_cast<uint64_t>(std::max<int64_t>(st.int64At(5), 0));
    countFigures(p, bytesDone, bytesTotal);
    if (date)
      paceFigures(p, sampleTransferRate(p.state, p.session, *date, bytesDone, localNowTicks(p.clock)), bytesDone,
                  bytesTotal);
  }
  setText(p, "CurFileStage", format("block %" PRIu64 " of %" PRIu64 ":", curblock, totalblocks));
  setText(p, "CurTotalFiles", "blocks processed: " + std::to_string(curblock));
}

void permissionDetails(Poll& p) {
  DBStatement st(p.db, "SELECT filename,filenum,totfiles,date FROM Permissions WHERE sessionID=?;");
  if (!st.ok() || st.bindAll(p.session) != SQLITE_OK || st.step() != SQLITE_ROW) return;
  const uint64_t filenum = st.int64At(1), totfiles = st.int64At(2);
  setText(p, "CurTotalFiles", "checking permissions:");
  setText(p, "CurFileName", st.textAt(0));
  barOfCounter(p);
  const uint64_t pct = clampedPercent(st.int64At(1), st.int64At(2));
  if (p.running) {
    setNumber(p, "ProgressBarValue", static_cast<double>(pct));
    setText(p, "LatestXfer", percentText(pct));
    if (const std::optional<uint64_t> date = rowDateTicks(st.textAt(3)))
      setText(p, "ETA", syncEta(p, *date, pct).value_or("(calculating)"));
  }
  setText(p, "CurFileStage", format("file %" PRIu64 " of %" PRIu64 ":", filenum, totfiles));
}

// One row of Backup, Restore or Share.
struct TransferRow {
  std::string stage, name, date;
  uint64_t srcBytes = 0, files = 0, file = 0, bytes = 0, current = 0, bytesDone = 0;
  int64_t percentBytes = 0, perc = 0;
};

// The transfer rule: the clock starts at the row's date until a percent of
// the bytes has been made; the pace counts files of the average size.
std::optional<std::string> transferEta(Poll& p, const TransferRow& r) {
  const std::optional<uint64_t> date = rowDateTicks(r.date);
  if (!date) return std::nullopt;
  if (p.newOperation || r.percentBytes <= 0) {
    p.polls.etaStart = *date;
    p.newOperation = false;
  }
  if (r.percentBytes < 1 || r.files == 0) return std::nullopt;
  const uint64_t pb = static_cast<uint64_t>(r.percentBytes);
  const uint64_t average = std::max<uint64_t>(r.bytes / r.files, 1);
  const uint64_t effective = std::max<uint64_t>(((r.bytes * pb / 100) / average) * 100 / r.files, 1);
  return etaText(p, p.polls.etaStart, effective);
}

bool readTransferRow(Poll& p, TransferRow& r) {
  const char* table = p.flags.backup ? "Backup" : p.flags.restore ? "Restore" : "Share";
  DBStatement st(p.db, std::string("SELECT stage,src_bytes,total_files,percent_files,inprogress_file,total_bytes,"
                                   "percent_bytes,inprogress_name,cur_file_transfer_percent,errors,perc,date,"
                                   "inprogress_bytes FROM ") +
                           table + " WHERE sessionID=?;");
  if (!st.ok() || st.bindAll(p.session) != SQLITE_OK || st.step() != SQLITE_ROW) return false;
  r.stage = st.textAt(0);
  r.srcBytes = st.int64At(1);
  r.files = st.int64At(2);
  r.file = st.int64At(4);
  r.bytes = st.int64At(5);
  r.percentBytes = st.int64At(6);
  r.name = st.textAt(7);
  r.current = st.int64At(8);
  r.perc = st.int64At(10);
  r.date = st.textAt(11);
  r.bytesDone = st.int64At(12);
  return true;
}

void transferBar(Poll& p, const TransferRow& r) {
  if (!p.running) {
    setBar(p, "Continuous", 0);
    setText(p, "CurFileStage", "interrupted!");
  } else if (iequalsAscii(r.stage, "transferring")) {
    if (r.current <= 100) setNumber(p, "ProgressBarValue", static_cast<double>(r.current));
  } else if (iequalsAscii(r.stage, "eseutil")) {
    setBar(p, "Marquee", 1);
  } else if (r.perc >= 0 && r.perc <= 100) {
    setNumber(p, "ProgressBarValue", static_cast<double>(r.perc));
  }
}

// The pace since the session began, until the rows give one of their own.
std::optional<double> paceSinceStart(const Poll& p, uint64_t rowTicks, uint64_t bytesDone) {
  const std::optional<uint64_t> start = rowDateTicks(p.startdate);
  if (!start || rowTicks <= *start || bytesDone == 0) return std::nullopt;
  return static_cast<double>(bytesDone) * kTicksPerSecond / static_cast<double>(rowTicks - *start);
}

// Files and bytes done of the totals, the pace over the last seconds (at
// first, since the session began) and the time left at that pace (none
// while the pace is not known or nil).
void runFigures(Poll& p, const TransferRow& r) {
  setNumber(p, "files_done", static_cast<double>(r.file));
  setNumber(p, "files_total", static_cast<double>(r.files));
  countFigures(p, r.bytesDone, r.bytes);
  const std::optional<uint64_t> date = rowDateTicks(r.date);
  if (!date) return;
  std::optional<double> rate = sampleTransferRate(p.state, p.session, *date, r.bytesDone, localNowTicks(p.clock));
  if (!rate) rate = paceSinceStart(p, *date, r.bytesDone);
  paceFigures(p, rate, r.bytesDone, r.bytes);
}

void transferDetails(Poll& p) {
  TransferRow r;
  if (!readTransferRow(p, r)) return;
  if (p.running) {
    setNumber(p, "ProgressBarValue", 0);
    setBool(p, "zipping", iequalsAscii(r.stage, "zipping"));
    setBool(p, "sharing", iequalsAscii(r.stage, "sharing"));
    setBool(p, "decrypting", iequalsAscii(r.stage, "decrypting"));
  } else {
    setBar(p, "Continuous", 0);
    setText(p, "CurFileStage", "interrupted!");
  }
  setText(p, "lstage", r.stage + ":");
  std::optional<std::string> eta;
  if (p.running) {
    setText(p, "total_files", std::to_string(r.files));
    setText(p, "total_bytes", formatByteSize(p.config, r.bytes));
    setText(p, "LatestXfer", percentText(static_cast<uint64_t>(r.percentBytes)));
    eta = transferEta(p, r);
    runFigures(p, r);
  }
  if (r.files != 0 && r.file <= r.files && r.srcBytes <= r.bytes)
    setText(p, "CurTotalFiles", "file " + std::to_string(r.file) + ", size " + formatByteSize(p.config, r.srcBytes));
  if (p.running) {
    if (startsWithNoCase(p.stage, "inside blackout period") && p.stage.size() > 22) {
      setText(p, "labelStage", "blackout");
      setText(p, "ETA", "(sleeping)");
    } else if (eta) {
      setText(p, "ETA", *eta);
    } else {
      setText(p, "ETA", "(calculating)");
      setText(p, "labelStage", "In Process");
    }
  }
  setText(p, "CurFileName", r.name);
  transferBar(p, r);
}

void details(Poll& p) {
  const StageFlags& f = p.flags;
  if (f.imaging) return imagingDetails(p);
  if (f.scanning) return scanDetails(p);
  if (f.sync) return syncDetails(p);
  if (f.permissions) return permissionDetails(p);
  if (f.backup || f.restore || f.share) return transferDetails(p);
  setText(p, "labelStage", p.stage);
}

// Fills the reply from the newest session; stops early where a step finds
// nothing to read.
void fillProgress(Poll& p) {
  p.enginePid = getEngineStats(p.config);
  p.running = p.enginePid != 0;
  p.db = statusDbOf(p.state, p.config);
  if (p.db == nullptr) return setBool(p, "inProgress", false);
  // A running engine beside a finished session: one that has not yet written
  // its own session (the finished one started more than a moment before the
  // engine), or one whose session has its outcome and that is only ending.
  const int64_t age = p.running ? platform::processAgeSeconds(p.enginePid) : -1;
  const std::string engineStart = "-" + std::to_string(age < 0 ? 0 : age + 2) + " seconds";
  DBStatement st(p.db,
                 "SELECT date, operation, stage, errors, retcode, sessionID, startdate, "
                 "date >= datetime('now', ?), startdate < datetime('now', ?) FROM Session "
                 "ORDER BY date DESC LIMIT 1;");
  if (!st.ok() || st.bindAll(kRecentEnd, engineStart) != SQLITE_OK) return;
  if (st.step() != SQLITE_ROW) return setBool(p, "inProgress", false);
  if (p.running && finishedStage(st.textAt(2))) {
    if (age >= 0 && st.int64At(8) != 0) return setBool(p, "starting", true);
    // The engine's own session has its outcome: the process is only ending.
    p.running = false;
  }
  p.stage = st.textAt(2);
  p.session = st.int64At(5);
  const int64_t errors = st.int64At(3), retcode = st.int64At(4);
  p.startdate = st.textAt(6);
  setText(p, "startdate", spelledStartDate(p.startdate));
  setText(p, "currOp", p.stage);
  setText(p, "sessionID", st.textAt(5));
  setText(p, "parentOp", st.textAt(1));
  // The engine dates its rows by the UTC clock, as SQLite's own "now".
  // Only a run the overview lists has an outcome to show.
  if (!p.running) setBool(p, "ended_recently", st.int64At(7) != 0 && listedOperation(st.textAt(1)));
  st.finalize();
  p.flags = flagsOf(p.stage);
  setBool(p, "inProgress", p.running);
  kindEdge(p);
  p.scanMore = p.running && startsWithNoCase(p.stage, "scanning") && p.stage.size() > 8;
  const int64_t messages = messageCount(p);
  setNumber(p, "errors", static_cast<double>(messages));
  if (!p.running) messageKinds(p);
  progressBar(p, messages, errors, retcode);
  transferRates(p);
  details(p);
}

}  // namespace

bool finishedStage(std::string_view s) {
  return beginsWithAny(s, {"completed", "interrupted", "ended", "failed", "done", "ALERT!"});
}

bool monitorProgress(ConsoleCall& call) {
  JsonTree reply(initialReply());
  Poll poll(call.service, call.snapshot.config, reply.get());
  try {
    fillProgress(poll);
  } catch (const std::exception&) {
    service::writeServiceLog(service::kSvcInfo, "TRAP Json_monitor_operation_progress_data\n");
  }
  return appendReplyTree(call, reply);
}

}  // namespace vorn::console
