/*
 * Runs a disk image or system state backup through an external command-line tool and works out on
 * which selection days that is wanted. performWindowsImaging takes the mode from doWDI, checks the
 * target and the extra sources, builds the argument lists and runs them in order until one fails.
 * Refusals, failed runs and trapped exceptions add to one failure counter in the run state.
 * Separately, markWDISelectionDays turns the $WDI selections into flags per day slot, which
 * imagingWantedToday refreshes and then tests against today's slots.
 */
#include "platform/result_codes.h"
#include "engine/selection/sources/disk_imaging.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/summaries.h"
#include "engine/foundation/system/child_process.h"
#include "engine/foundation/time/file_time.h"
#include "engine/selection/model/selection_list.h"
#include "engine/selection/model/selection_text.h"
#include "engine/selection/sources/source_tools.h"
#include "platform/fs/files.h"
#include "platform/fs/volume_size.h"

namespace vorn {

namespace {

constexpr size_t kImagingOutputLimit = 1048576;

// The message fields are printf formats with fixed arguments: failed takes the exit code, the
// output and the command, while noVerdict and trapped take the output and the command. A changed
// text must keep its placeholders in that order.
struct ImagingMode {
  int mode;             // 1, 2, 3 (and up)
  const char* text;     // "$WDI", ...
  const char* stage;    // the session stage
  const char* failed;   // the nonzero-exit line
  const char* noVerdict;  // the line when the tool gave none
  const char* trapped;
};

// Rows are found by position through modeOf, so their order must stay 1, 2, 3.
constexpr ImagingMode kModes[] = {
    {1, "$WDI", "Performing Windows Disk Imaging",
     "$WDI disk imaging call returned error code %d with text output follows: {%s}.  Command was [%s].",
     "$WDI disk imaging returned an error with text output follows: {%s}.  Command was [%s].",
     "Trapped during $WDI disk imaging, text output follows: {%s}. Command was [%s]."},
    {2, "$WDI [no allCritical]", "Performing Windows Disk Imaging (No allCritical)",
     "$WDI(no allCritical) disk imaging call returned error code %d with text output follows: {%s}.  Command was "
     "[%s].",
     "$WDI(no allCritical) disk imaging returned an error with text output follows: {%s}.  Command was [%s].",
     "Trapped during $WDI(no allCritical) disk imaging, text output follows: {%s}. Command was [%s]."},
    {3, "$WSSB", "Performing Windows System State backup (Keep all versions)",
     "$WSSB System State backup call returned error code %d with text output follows: {%s}.  Command was [%s].",
     "$WSSB System State backup returned an error with text output follows: {%s}.  Command was [%s].",
     "Trapped during $WSSB System State backup, text output follows: {%s}. Command was [%s]."},
};

// Needs doWDI of at least 1, since 0 would give index -1; performWindowsImaging returns early for
// zero and negative values. Mode 2 gives row 1, and modes 3, 4 and 5 share row 2.
const ImagingMode& modeOf(int doWDI) { return kModes[doWDI >= 3 ? 2 : doWDI - 1]; }

const char* stageOf(int doWDI) {
  return doWDI >= 4 ? "Performing Windows System State backup (Keep limit versions)" : modeOf(doWDI).stage;
}

// Setting doWDI to 0 switches imaging off in these settings: a later performWindowsImaging returns
// 0 at once, and markWDISelectionDays clears its flags.
int refuse(Settings& s) {
  s.config.doWDI = 0;
  ++s.run.selection.imagingFailures;
  return -1;
}

// A path or share text the tool may be given: plain characters only, no
// ".." step. Quotes, '&', ';', '|', '$', '`', '%', '<', '>' and control
// characters are never passed on, whatever the tool would make of them.
bool plainPathText(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Bytes outside ASCII are in neither set, so a path with accented letters is refused.
    if (!alnum && std::string_view(" _-.+,@:~/\\").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  size_t start = 0;
  // Walks the parts between slashes of both kinds. A part must equal ".." as a whole to be
  // refused: "/a/../b" fails, "/a/..b" passes. Without a further separator end becomes the text
  // size, so start moves past it and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Two equal slashes followed by something else: "//srv/x" is a share, while "///x", a bare "//"
// and a mixed pair are not.
bool isShareForm(std::string_view t) {
  return t.size() > 2 && ((t[0] == '/' && t[1] == '/') || (t[0] == '\\' && t[1] == '\\')) && t[2] != '/' &&
         t[2] != '\\';
}

bool isLocalFolder(const std::string& path) {
  return !path.empty() && path[0] == '/' && !isShareForm(path) && platform::statFollowingLinks(path).isDir;
}

// "MM/DD/YYYY hh:mm AM" of the folder's last write, UTC.
std::string lastModifiedText(const std::string& path) {
  const platform::FileInfo info = platform::statFollowingLinks(path);
  const CivilTime t = civilFromFileTime(fileTimeFromPosix(info.mtimeSec, info.mtimeNsec));
  char text[40];
  // Noon stays 12 and later hours lose 12, so 23 gives 11. Hours before noon are printed from
  // t.hour, which leaves midnight as 00 AM.
  const int hour = t.hour % 12 == 0 && t.hour >= 12 ? 12 : t.hour % 12;
  std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d %s", t.month, t.day, t.year, t.hour < 12 ? t.hour : hour,
                t.minute, t.hour < 12 ? "AM" : "PM");
  return text;
}

// Sizes in powers of two, as the imaging lines have always shown them.
std::string sizeText(Settings& s, uint64_t bytes) {
  // formatByteSize takes its unit choice from the configuration, so the setting is switched for
  // this one call and then put back.
  const int32_t saved = s.config.powersoftwo;
  s.config.powersoftwo = 1;
  std::string text = formatByteSize(s.config, bytes);
  s.config.powersoftwo = saved;
  return text;
}

// The format must fit the call: six strings when mode is given, five when it is null. The free
// byte count fills both the "available" and the "free" place.
void describeVolume(Settings& s, const char* format, const char* mode, const std::string& path) {
  const std::string total = sizeText(s, platform::volumeTotalBytes(path));
  const std::string available = sizeText(s, platform::freeBytes(path));
  if (mode != nullptr)
    logMessage(nullptr, kLogInfo, format, mode, path.c_str(), total.c_str(), available.c_str(), available.c_str(),
               lastModifiedText(path).c_str());
  else
    logMessage(nullptr, kLogInfo, format, path.c_str(), total.c_str(), available.c_str(), available.c_str(),
               lastModifiedText(path).c_str());
}

// The destination checked and described; empty when refused.
std::string checkedTarget(Settings& s, const ImagingMode& m) {
  const std::string& dest = s.config.WDIdest;
  if (dest.empty()) {
    logMessage(m.text, kLogError, "No destination drive %s is specified for WDIdest in INI so cannot perform %s",
               dest.c_str(), m.text);
    return {};
  }
  logMessage(nullptr, kLogDebug, "WDIdest[%s] target[%s]", dest.c_str(), dest.c_str());
  const bool share = isShareForm(dest);
  // A share is accepted by its form alone, without a look at whether it can be reached; a local
  // target must be an existing folder. The empty string returned on refusal makes
  // performWindowsImaging call refuse.
  if (!plainPathText(dest) || (!share && !isLocalFolder(dest))) {
    logMessage(m.text, kLogError,
               "%s destination drive [%s] is not an accessible fixed, removeable, nor mapped drive so cannot "
               "perform %s",
               m.text, dest.c_str(), m.text);
    return {};
  }
  if (share)
    logMessage(nullptr, kLogInfo, "Performing %s to drive %s mapped to %s", m.text, dest.c_str(), dest.c_str());
  else
    describeVolume(s,
                   "Performing %s to fixed volume %s; total: %s, available: %s, free: %s, last modified: %s",
                   m.text, dest);
  return dest;
}

// The extra sources of modes 1 and 2 as the include list ("a,b"); false
// when one is refused. Sources are separated by ',' or ';'.
bool includeList(Settings& s, std::string& list) {
  if (s.config.WDIsrc.empty()) {
    logMessage("$WDI", kLogDebug, "No additional source drive(s) specified (WDIsrc) in INI");
    return true;
  }
  logMessage(nullptr, kLogDebug, "WDIsrc=[%s]", s.config.WDIsrc.c_str());
  size_t start = 0;
  // Blanks around a source are trimmed and empty pieces skipped, so "/a; /b,," becomes "/a,/b".
  // One refused source gives up the whole imaging, even if earlier ones were accepted.
  while (start <= s.config.WDIsrc.size()) {
    size_t end = s.config.WDIsrc.find_first_of(",;", start);
    if (end == std::string::npos) end = s.config.WDIsrc.size();
    std::string source = s.config.WDIsrc.substr(start, end - start);
    start = end + 1;
    while (!source.empty() && (source.front() == ' ' || source.front() == '\t')) source.erase(0, 1);
    while (!source.empty() && (source.back() == ' ' || source.back() == '\t')) source.pop_back();
    if (source.empty()) continue;
    if (!plainPathText(source) || !isLocalFolder(source)) {
      logMessage("$WDI", kLogError,
                 "$WDI source drive %s is neither a fixed nor a removeable volume so cannot perform $WDI",
                 source.c_str());
      return false;
    }
    if (!list.empty()) list += ',';
    list += source;
    describeVolume(s, "Performing $WDI of fixed volume %s; total: %s, available: %s, free: %s, last modified: %s",
                   nullptr, source);
  }
  return true;
}

// Each argument stays a string of its own. Mode 1 adds -allCritical, and -vssFull applies to modes
// 1 and 2 when vss is 2. From mode 4 on a second command deletes old versions and keeps doWDI - 3
// of them: mode 4 keeps 1, mode 6 keeps 3.
std::vector<std::vector<std::string>> imagingCommands(Settings& s, const std::string& target,
                                                      const std::string& include) {
  const std::string tool = toolOrDefault(s.config.WDItool, "wbadmin");
  if (s.config.doWDI >= 3) {
    std::vector<std::vector<std::string>> commands{
        {tool, "start", "systemstatebackup", "-backupTarget:" + target, "-quiet"}};
    if (s.config.doWDI >= 4)
      commands.push_back({tool, "delete", "systemstatebackup", "-keepVersions:" + std::to_string(s.config.doWDI - 3),
                          "-quiet"});
    return commands;
  }
  std::vector<std::string> argv{tool, "start", "backup", "-backupTarget:" + target};
  if (!include.empty()) argv.push_back("-include:" + include);
  if (s.config.doWDI == 1) argv.push_back("-allCritical");
  if (s.config.vss == 2) argv.push_back("-vssFull");
  argv.push_back("-quiet");
  return {argv};
}

// One tool run judged: 0, its nonzero exit code, or -2 without a verdict.
int runImagingCommand(Settings& s, const ImagingMode& m, const std::vector<std::string>& argv,
                      std::string& output) {
  const std::string line = commandText(argv);
  logMessage(nullptr, kLogDebug, "Running: [%s]", line.c_str());
  SourceToolRun run;
  run.outputLimit = kImagingOutputLimit;
  run.progress = true;
  const int rc = runSourceTool(s, argv, output, run);
  if (rc == 0) {
    logMessage(nullptr, kLogDebug, "%s SUCCESS command {%s} returned {%s}", m.text, line.c_str(), output.c_str());
    return 0;
  }
  ++s.run.selection.imagingFailures;
  const std::string shown = outputForLog(output);
  // A positive value is the tool's own exit code and goes back unchanged; a negative one means no
  // verdict and becomes -2.
  if (rc > 0) {
    logMessage(m.text, kLogError, m.failed, rc, shown.c_str(), line.c_str());
    return rc;
  }
  logMessage(m.text, kLogError, m.noVerdict, shown.c_str(), line.c_str());
  return -2;
}

// Each sink is optional and tested before its call. Saving comes last, after the stage and the
// zero percentage have been reported.
void startProgress(Settings& s) {
  const ImagingProgressSink& sink = s.run.sinks.imaging;
  if (sink.sessionStage) sink.sessionStage(s, stageOf(s.config.doWDI), 0);
  if (sink.imagingPercent) sink.imagingPercent(s, 0);
  if (sink.saveStatus) sink.saveStatus(s);
}

int runImaging(Settings& s, const ImagingMode& m, const std::string& target, const std::string& include) {
  // Both strings live outside the try block so that the handler can still log the command in
  // progress and the output gathered so far.
  std::string output;
  std::string line;
  try {
    startProgress(s);
    // A failed backup is never followed by the deletion of older versions.
    for (const auto& argv : imagingCommands(s, target, include)) {
      line = commandText(argv);
      if (const int rc = runImagingCommand(s, m, argv, output); rc != 0) return rc;
    }
    return 0;
  } catch (...) {
    logCaughtException("runImaging");
    ++s.run.selection.imagingFailures;
    logMessage(m.text, kLogError, m.trapped, output.c_str(), line.c_str());
    return platform::code(platform::Result::Exception);
  }
}

// The length test lets the bare "$WDI" through, which has four characters, and longer paths with
// that prefix count too, in either case. Entries that cannot be read are skipped.
bool slotHoldsWdi(Settings& s, int day, bool include) {
  Selection sel;
  for (size_t i = 0, n = selectionCount(s.config, day); i < n; ++i) {
    if (!selectionAt(s.config, day, i, sel)) continue;
    const bool typeMatches = include ? (sel.type == kSelInclude || sel.type == kSelLegacyInclude ||
                                        sel.type == kSelSqlInclude)
                                     : (sel.type == kSelExclude || sel.type == kSelSqlExclude);
    if (typeMatches && sel.path.size() > 3 && startsWithNoCase(sel.path, "$WDI")) return true;
  }
  return false;
}

// Slot of the day of the week (0 Sunday): 1 to 7.
constexpr int slotOf(int weekday) { return weekday + 1; }

// Spreads a day-set flag to the set's days.
void spreadSet(const std::array<uint8_t, 7>& set, int setSlot, std::array<uint8_t, kSelectionDays>& f) {
  // Adds flags and clears none. With Monday to Friday in the set and its slot flagged, slots 2 to
  // 6 become 1.
  if (f[static_cast<size_t>(setSlot)] == 0) return;
  for (int d = 0; d < 7; ++d)
    if (set[static_cast<size_t>(d)] != 0) f[static_cast<size_t>(slotOf(d))] = 1;
}

// The set's flag when some of its days are flagged: all of them, or as it
// was.
void rollUpSet(const std::array<uint8_t, 7>& set, int setSlot, std::array<uint8_t, kSelectionDays>& f) {
  bool any = false, all = true, members = false;
  for (int d = 0; d < 7; ++d) {
    if (set[static_cast<size_t>(d)] == 0) continue;
    members = true;
    const bool flagged = f[static_cast<size_t>(slotOf(d))] != 0;
    any = any || flagged;
    all = all && flagged;
  }
  // With Saturday and Sunday as the set, flags in slots 1 and 7 set its flag, while slot 1 alone
  // leaves the flag as it was. A set without days changes nothing.
  if (members && any) f[static_cast<size_t>(setSlot)] = all ? 1 : f[static_cast<size_t>(setSlot)];
}

}  // namespace

// Returns 0 when imaging is off or succeeded, -1 for a negative mode or a refusal, and otherwise
// what runImaging reports.
int performWindowsImaging(Settings& s) {
  if (s.config.doWDI == 0) return 0;
  if (s.config.doWDI < 0) return -1;
  const ImagingMode& m = modeOf(s.config.doWDI);
  const std::string target = checkedTarget(s, m);
  if (target.empty()) return refuse(s);
  std::string include;
  // The extra sources matter to modes 1 and 2 only; system state backups never read WDIsrc.
  if (s.config.doWDI <= 2 && !includeList(s, include)) return refuse(s);
  return runImaging(s, m, target, include);
}

int imagingFailureCount(const RunState& run) { return run.selection.imagingFailures.load(); }

// The order of steps decides the result. Includes set a slot and excludes clear that same slot
// before anything is spread; then Everyday fills all slots, the sets flag their days, and fully
// flagged days flag their set. With doWDI at 0 every flag ends up cleared.
void markWDISelectionDays(Settings& s) {
  std::array<uint8_t, kSelectionDays> f{};
  if (s.config.doWDI != 0) {
    for (int day = 0; day < kSelectionDays; ++day) f[static_cast<size_t>(day)] = slotHoldsWdi(s, day, true);
    for (int day = 0; day < kSelectionDays; ++day)
      if (slotHoldsWdi(s, day, false)) f[static_cast<size_t>(day)] = 0;
    if (f[kEveryday] != 0) f.fill(1);
    spreadSet(s.config.weekdays, kWeekdays, f);
    spreadSet(s.config.weekend, kWeekend, f);
    rollUpSet(s.config.weekend, kWeekend, f);
    rollUpSet(s.config.weekdays, kWeekdays, f);
    if (f[kWeekend] != 0 && f[kWeekdays] != 0) f[kEveryday] = 1;
  }
  // The flags are worked out in a local array and stored at the end, so a reader of a slot does
  // not meet a value from a step in between.
  for (int day = 0; day < kSelectionDays; ++day)
    s.run.selection.wdiDays[static_cast<size_t>(day)] = f[static_cast<size_t>(day)];
}

// A day outside the slot range gives false instead of reading past the array.
bool wdiDayFlag(const RunState& run, int day) {
  return day >= 0 && day < kSelectionDays && run.selection.wdiDays[static_cast<size_t>(day)].load() != 0;
}

// Recomputes the flags first, so changed selections count. One flagged slot among those that apply
// today is enough.
bool imagingWantedToday(Settings& s) {
  markWDISelectionDays(s);
  std::array<int, kSelectionDays> days{};
  const int count = getTodaysSelectionDays(s.config, s.run, false, days);
  for (int k = 0; k < count; ++k)
    if (wdiDayFlag(s.run, days[static_cast<size_t>(k)])) return true;
  if (s.config.doWDI != 0) logMessage(nullptr, kLogDebug, "No $WDI selection applies today: no imaging");
  return false;
}

// Logs that the selection is ignored and returns 0, so callers do not see it as a failure.
int exportSystemState(Settings&, const std::string&) {
  logMessage(nullptr, kLogError,
             "ignoring $SYSTEMSTATE selection because ntbackup only supported on Windows 2003 server operating "
             "system.");
  return 0;
}

}  // namespace vorn
