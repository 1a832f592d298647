// The disk image page and the days on which the image is made: the "$WDI"
// entries of the ten day lists of the selections file, the image's
// destination (INI WDIdest) and the volumes imaged with the system volume
// (INI WDIsrc). Mount points stand in for drives.
#include <array>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "engine/foundation/config/summaries.h"
#include "engine/selection/model/selection_list.h"
#include "platform/fs/files.h"
#include "platform/host/host.h"
#include "platform/fs/mounts.h"
#include "platform/fs/volume_size.h"
#include "scheduler/console/pages/page_handlers_internal.h"
#include "scheduler/console/pages/page_json.h"
#include "scheduler/console/pages/page_save.h"
#include "scheduler/console/common/web_helpers.h"
#include "scheduler/selections/selections_file.h"
#include "scheduler/selections/selections_model.h"
#include "scheduler/service/service_log.h"

namespace vorn::console::pages {
namespace {

using DayMarks = std::array<bool, kSelectionDays>;

// Day names as the page and the form name them, by day slot.
constexpr std::array<const char*, kSelectionDays> kDayKeys = {
    "everyday", "sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "weekdays", "weekend"};

constexpr std::string_view kImageToken = "$WDI";

// Four characters decide, so an entry with more text after the token is an image entry too.
bool isImageEntry(const Selection& e) {
  return e.path.size() >= kImageToken.size() && iequalsAscii(std::string_view(e.path).substr(0, 4), kImageToken);
}

// Marked slots get their image entries back as includes (one is added where
// none is); every other image entry becomes a comment.
bool applyImageDays(SettingsConfig& config, RunState& run, const DayMarks& marks) {
  bool ok = true;
  for (int day = 0; day < kSelectionDays; ++day) {
    bool found = false;
    for (Selection& e : config.selections[day]) {
      if (!isImageEntry(e)) continue;
      found = true;
      // An entry of type kSelNone becomes a comment even on a marked day.
      e.type = marks[day] && e.type != kSelNone ? kSelInclude : kSelComment;
      e.source.clear();
    }
    // found counts entries of any type, so one commented out by an earlier save is turned back
    // into an include above instead of getting a second entry beside it.
    if (found || !marks[day]) continue;
    int duplicate = 0;
    // The call stands before "&& ok" so that the remaining days still get their entries after one
    // has failed; the failure is kept in ok.
    ok = scheduler::addSelectionEntry(config, run, day, '+', kImageToken, std::string(scheduler::kGuiOrigin), 1, 0,
                                      duplicate) == 1 &&
         ok;
  }
  return ok;
}

// Reads the selections file into the record's day lists afresh.
void reloadSelections(SettingsConfig& config, RunState& run, const char* note) {
  freeSelections(config);
  service::printServiceLog(service::kSvcInfo, "%s", note);
  // A failure is logged there, and the lists hold what was read.
  (void)scheduler::readSelections(config, run, selectionsPathOf(config));
}

// Writes the day lists as the selections file and reads it back.
bool writeImageDays(SettingsConfig& config, RunState& run, const char* note) {
  // The lists are read back only after a successful write. When the write fails, the record keeps
  // the changed lists and the caller gets false.
  const std::string path = selectionsPathOf(config);
  if (scheduler::writeSelections_scheduler(scheduler::formatSelections(config, ""), path) != 0) return false;
  reloadSelections(config, run, note);
  return true;
}

// A variable that is missing or cannot be read counts as not set.
bool formTrue(std::string_view body, const char* name) {
  std::string value;
  return getHexFormVar(body, name, value) && startsWithNoCase(value, "true");
}

// Turns the form into as few slots as will do: everyday stands alone, and a day covered by a
// marked group is not marked again. With weekday, monday and saturday all true, and the usual
// Monday to Friday and Saturday to Sunday sets, the result is kWeekdays and Saturday's slot. A day
// that belongs to neither configured set is left unmarked.
DayMarks formDayMarks(std::string_view body, const SettingsConfig& config) {
  DayMarks marks{};
  if (formTrue(body, "everyday")) {
    if (config.debug) service::printServiceLog(service::kSvcTrace, "everyday has been marked\n");
    marks[kEveryday] = true;
    return marks;
  }
  if (formTrue(body, "weekday"))
    marks[kWeekdays] = true;
  else if (formTrue(body, "weekend"))
    marks[kWeekend] = true;
  for (int d = 0; d < 7; ++d) {
    // d counts from Sunday as 0, while slot 0 is everyday, so the slot and the key of a day are at
    // d + 1.
    const bool chosen = formTrue(body, kDayKeys[d + 1]);
    if (!marks[kWeekend] && config.weekend[d] && chosen) marks[d + 1] = true;
    if (!marks[kWeekdays] && config.weekdays[d] && chosen) marks[d + 1] = true;
  }
  return marks;
}

// Which days the image is made on, as the page shows them.
DayMarks imageDays(const SettingsConfig& config) {
  DayMarks on{};
  for (int day = 0; day < kSelectionDays; ++day) {
    bool in = false, out = false;
    for (const Selection& e : config.selections[day]) {
      if (!isImageEntry(e)) continue;
      in = in || e.type == kSelInclude || e.type == kSelLegacyInclude || e.type == kSelSqlInclude;
      out = out || e.type == kSelExclude || e.type == kSelSqlExclude;
    }
    // An exclude outweighs an include within its own slot. It does not hold against the wider
    // slots: a day switched off here comes on again below when everyday or its group is on.
    on[day] = in && !out;
  }
  if (on[kEveryday]) on.fill(true);
  for (int d = 0; d < 7; ++d) {
    if (on[kWeekdays] && config.weekdays[d]) on[d + 1] = true;
    if (on[kWeekend] && config.weekend[d]) on[d + 1] = true;
  }
  return on;
}

// An empty set answers false; without any, a configuration with no weekend days would show its
// weekend as marked.
bool wholeSet(const DayMarks& on, const std::array<uint8_t, 7>& set) {
  bool any = false;
  for (int d = 0; d < 7; ++d) {
    if (!set[d]) continue;
    any = true;
    if (!on[d + 1]) return false;
  }
  return any;
}

// A group shows as marked by its own slot or because its days are all on singly. Seven single
// entries, with Monday to Friday and Saturday to Sunday as the sets, therefore give true for
// weekdays, weekend and everyday, although none of those three slots has an entry.
void addDayFlags(cJSON* tree, const SettingsConfig& config) {
  const DayMarks on = imageDays(config);
  const bool weekdays = on[kWeekdays] || wholeSet(on, config.weekdays);
  const bool weekend = on[kWeekend] || wholeSet(on, config.weekend);
  cJSON_AddBoolToObject(tree, "everyday", on[kEveryday] || (weekdays && weekend));
  cJSON_AddBoolToObject(tree, "weekdays", weekdays);
  cJSON_AddBoolToObject(tree, "weekend", weekend);
  for (int d = 0; d < 7; ++d) cJSON_AddBoolToObject(tree, kDayKeys[d + 1], on[d + 1]);
}

// The destination as the page shows it: "X:" for a drive, else the text.
std::string shownDestination(const std::string& dest) {
  // The character before the first colon is taken as the drive letter, so "d:\images" shows as
  // "D:". A text without a colon, or starting with one, is shown unchanged.
  const size_t colon = dest.find(':');
  if (colon == std::string::npos || colon == 0) return dest;
  std::string shown(1, static_cast<char>(std::toupper(static_cast<unsigned char>(dest[colon - 1]))));
  return shown + ":";
}

// Splits the list at commas, trims blanks and tabs and drops empty pieces: "/data, /srv ,,/home"
// gives three names. The last piece has no comma after it; there end becomes the size, and start
// then passes it, which ends the loop.
std::vector<std::string> sourceNames(const std::string& src) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= src.size()) {
    size_t end = src.find(',', start);
    if (end == std::string::npos) end = src.size();
    std::string name = src.substr(start, end - start);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.erase(0, 1);
    if (!name.empty()) names.push_back(name);
    start = end + 1;
  }
  return names;
}

std::string rootDate(const std::string& path) {
  std::tm t{};
  if (!platform::localTimeOf(platform::statPath(path).mtimeSec, t)) return "";
  // Twelve-hour clock: hour 0 becomes 12 AM, 12 stays 12 PM and 13 becomes 1 PM.
  const int hour = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
  char text[40];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d %s", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900, hour,
                t.tm_min, t.tm_hour < 12 ? "AM" : "PM");
  return text;
}

// Fills both arrays from the mounted local volumes; when the mounts cannot be read they stay
// empty. The root volume goes into disks alone, the others into both.
void addVolumes(cJSON* drives, cJSON* disks, SettingsConfig& config) {
  std::vector<platform::MountEntry> mounts;
  if (platform::readMounts(mounts) != 0) return;
  const std::vector<std::string> nodev = platform::nodevFileSystemTypes();
  const std::vector<std::string> sources = sourceNames(config.WDIsrc);
  const std::string dest = shownDestination(config.WDIdest);
  const int32_t powers = config.powersoftwo;
  // formatByteSize takes its settings from the record, so the flag is set for the sizes on this
  // page and put back after the loop. A return added in between would leave the caller's
  // configuration changed.
  config.powersoftwo = 1;
  for (const platform::MountEntry& m : mounts) {
    if (!platform::isLocalVolume(m, nodev)) continue;
    const bool system = m.mountPoint == "/";
    cJSON* disk = cJSON_CreateObject();
    cJSON_AddStringToObject(disk, "name", m.mountPoint.c_str());
    cJSON_AddStringToObject(disk, "size", formatByteSize(config, platform::volumeTotalBytes(m.mountPoint)).c_str());
    bool selected = false;
    // The destination does not show as selected even if it is listed: with sources "/data,/backup"
    // and destination "/backup", "/data" alone is selected.
    for (const std::string& n : sources) selected = selected || (n == m.mountPoint && n != dest);
    cJSON_AddBoolToObject(disk, "selected", selected);
    cJSON_AddStringToObject(disk, "date", rootDate(m.mountPoint).c_str());
    cJSON_AddStringToObject(disk, "type", system ? "(system volume)" : "(volume)");
    cJSON_AddStringToObject(disk, "description",
                            system ? "This drives[dr] is the system drives[dr] and will always be backed up." : "");
    cJSON_AddItemToArray(disks, disk);
    if (system) continue;
    cJSON* drive = cJSON_CreateObject();
    cJSON_AddStringToObject(drive, "name", m.mountPoint.c_str());
    cJSON_AddStringToObject(drive, "type", "fixed");
    cJSON_AddStringToObject(drive, "free_size", formatByteSize(config, platform::freeBytes(m.mountPoint)).c_str());
    cJSON_AddItemToArray(drives, drive);
  }
  config.powersoftwo = powers;
}

// "X:..." keeps "X:"; any other text is cut at its first blank or ':'.
std::string storedDestination(const std::string& text) {
  // "D:\images" is stored as "D:" and "/mnt/img old" as "/mnt/img". A text with neither a blank
  // nor a colon is kept whole.
  if (text.size() >= 2 && text[1] == ':') return text.substr(0, 2);
  return text.substr(0, text.find_first_of(" :"));
}

// Rebuilds WDIsrc from the entries whose selected is 1, skipping those without a text name. A
// missing list leaves it empty. On false the field is already cleared or partly filled, so the
// caller must not save the record.
bool takeImageSources(const cJSON* body, SettingsConfig& config) {
  config.WDIsrc.clear();
  const cJSON* list = cJSON_GetObjectItem(body, "Disks_to_image");
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    const cJSON* name = cJSON_GetObjectItem(item, "name");
    int32_t selected = 0;
    if (!cJSON_IsString(name) || !takeNumber(item, "selected", selected) || selected != 1) continue;
    const std::string text = name->valuestring;
    // The comma separates the names in the INI text, and sourceNames would split such a name in
    // two when reading it back.
    if (text.find(',') != std::string::npos) return false;
    // The 1 is room for the comma. The first name that would pass the limit ends the list; the
    // names before it are kept and the save goes on.
    if (config.WDIsrc.size() + text.size() + 1 > kTextFieldMax) break;
    if (!config.WDIsrc.empty()) config.WDIsrc += ',';
    config.WDIsrc += text;
  }
  return true;
}

}  // namespace

// Saves the days alone, so the selections file is written but not the INI. The lists are read
// afresh first because the whole file is rewritten from them: entries changed on disk since the
// last read would otherwise be lost.
bool sel_day(ConsoleCall& call) {
  PageSave save = beginPageSave(call);
  service::ServiceSettings& w = *save.work;
  RunState run;  // the working copy's own, starting afresh; its clock the service's
  run.clock = call.service.clock;
  reloadSelections(w.config, run, "calling-13 readSelections()\n");
  const DayMarks marks = formDayMarks(call.body, call.snapshot.config);
  const bool ok =
      applyImageDays(w.config, run, marks) && writeImageDays(w.config, run, "calling-14 readSelections()\n");
  return finishPageSave(save, ok);
}

// Reads the selections into the service's own settings, not into a copy as the two saving handlers
// do, so showing the page also renews the live day lists. The reload must come before addDayFlags,
// which works out the days from those lists.
bool json_image_state(ConsoleCall& call) {
  SettingsConfig& config = call.service.settings.config;
  RunState& run = call.service.selectionRun;
  reloadSelections(config, run, "calling-1 readSelections()\n");
  JsonTree tree(cJSON_CreateObject());
  cJSON_AddNumberToObject(tree.get(), "doWDI", config.doWDI);
  // Imaging needs an imaging tool configured (INI WDItool); a system-state
  // backup has no counterpart here.
  cJSON_AddBoolToObject(tree.get(), "WDI_verifier", !config.WDItool.empty());
  cJSON_AddBoolToObject(tree.get(), "WSSB_verifier", false);
  cJSON* drives = cJSON_AddArrayToObject(tree.get(), "Drives");
  cJSON* disks = cJSON_AddArrayToObject(tree.get(), "Disks_to_image");
  addVolumes(drives, disks, config);
  cJSON_AddStringToObject(tree.get(), "WDIdest", shownDestination(config.WDIdest).c_str());
  addDayFlags(tree.get(), config);
  return replyWithTree(call, tree.get());
}

bool saving_disk_image_tab_data(ConsoleCall& call) {
  JsonTree body = parseBody(call.body);
  PageSave save = beginPageSave(call);
  service::ServiceSettings& w = *save.work;
  RunState run;  // the working copy's own, starting afresh; its clock the service's
  run.clock = call.service.clock;
  reloadSelections(w.config, run, "calling-2 readSelections()\n");
  takeSavedNumber(save, body.get(), "doWDI", w.config.doWDI);
  DayMarks marks{};
  for (int day = 0; day < kSelectionDays; ++day) {
    int32_t chosen = 0;
    // A day that is missing from the body, or has a number other than 1, counts as unmarked, and
    // its image entries become comments.
    marks[day] = takeNumber(body.get(), kDayKeys[day], chosen) && chosen == 1;
  }
  // The selections file comes first; if marking the days or writing the file fails, the
  // destination and sources are not taken and the INI is not written.
  bool ok = applyImageDays(w.config, run, marks) && writeImageDays(w.config, run, "calling-3 readSelections()\n");
  std::string dest;
  ok = ok && takeText(body.get(), "WDIdest", dest);
  w.config.WDIdest = storedDestination(dest);
  // saveIni stands last so that the INI gets the new destination and sources, and a refused source
  // list stops it from being written.
  ok = ok && takeImageSources(body.get(), w.config) && saveIni(save);
  return finishPageSave(save, ok);
}

}  // namespace vorn::console::pages
