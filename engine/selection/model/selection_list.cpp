/*
 * Keeps the day lists of selections behind one process-wide mutex and works out which of them
 * apply on the run's local weekday. Appends, counts, copies and clearing each take the lock for
 * their own short step, so a choice of today's lists is built from several separate reads, not
 * from one frozen view. The mutex is not recursive: code that holds it must not call a function
 * here that locks it again.
 */
#include "engine/selection/model/selection_list.h"

#include <atomic>
#include <cstdio>
#include <new>

#include "engine/foundation/log/logger.h"
#include "engine/foundation/time/clock.h"

namespace vorn {

// The position is the slot number: 0 is Everyday, 1 to 7 run from Sunday to Saturday, 8 is
// Weekdays and 9 is Weekend. The file reader turns a matched name's position straight into a slot,
// so the order must not change.
const std::array<const char*, kSelectionDays> kSelectionDayNames = {
    "Everyday", "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Weekdays", "Weekend",
};

namespace {

// The selection lists are grown by the engine and the service alike, with no run in reach: one lock for the process.
std::mutex g_selectionsLock;

const char* typeColumn(int16_t type) {
  switch (type) {
    case kSelComment: return "  #  ";
    case kSelInclude: return "  +  ";
    case kSelExclude: return "  -  ";
    case kSelPatternExclude: return "  !  ";
    case kSelLegacyInclude: return "  @  ";
    case kSelSqlInclude: return "  L+ ";
    case kSelSqlExclude: return "  L- ";
    case kSelNoCompress: return "  %  ";
    default: return "  ?  ";
  }
}

// Today's choice; the "Today would use" lines go to text when it is given.
int chooseTodaysSlots(SettingsConfig& config, const RunState& run, std::array<int, kSelectionDays>& slots,
                      std::string* text) {
  int day = selectionWeekday(run);
  int count = 0;
  auto take = [&](int slot, const std::string& line) {
    slots[count++] = slot;
    if (text) *text += line + "\n";
  };
  // Slot 0 is Everyday, so weekday numbers are shifted by one: Wednesday is day 3 and slot 4. The
  // weekend and weekdays flags below are indexed by the unshifted day.
  int own = day + 1;
  // Read once, so the test and the printed number agree even if another thread appends in between.
  size_t ownCount = selectionCount(config, own);
  if (ownCount > 0)
    take(own, std::string("Today would use ") + kSelectionDayNames[own] + " [" + std::to_string(own) + "] #[" +
                  std::to_string(ownCount) + "]");
  if (config.weekend[day] && selectionCount(config, kWeekend) > 0) take(kWeekend, "Today would use WEEKEND [9] ");
  if (config.weekdays[day] && selectionCount(config, kWeekdays) > 0) take(kWeekdays, "Today would use WEEKDAY [8] ");
  // Taken without a size check, so the count is at least 1; entries of slots from count on are not
  // written.
  take(kEveryday, "Today would use EVERYDAY [0] ");
  return count;
}

}  // namespace

std::mutex& selectionsLock() { return g_selectionsLock; }

int growSelections(SelectionList& list, Selection selection) {
  std::lock_guard<std::mutex> g(g_selectionsLock);
  try {
    list.push_back(std::move(selection));
    return 1;
  } catch (const std::bad_alloc&) {
    logMessage(nullptr, kLogDebug, "Out of memory when trying to add selection # %ld", static_cast<long>(list.size()));
    return 0;
  }
}

void freeSelections(SettingsConfig& config) {
  std::lock_guard<std::mutex> g(g_selectionsLock);
  // Swapping with an empty temporary also releases the storage, which clear() would keep.
  for (auto& list : config.selections) SelectionList().swap(list);
}

size_t selectionCount(SettingsConfig& config, int day) {
  std::lock_guard<std::mutex> g(g_selectionsLock);
  return config.selections[static_cast<size_t>(day)].size();
}

bool selectionAt(SettingsConfig& config, int day, size_t index, Selection& out) {
  std::lock_guard<std::mutex> g(g_selectionsLock);
  const auto& list = config.selections[static_cast<size_t>(day)];
  if (index >= list.size()) return false;
  // A copy, because a reference into the list could dangle once the lock is released and an append
  // moves the storage.
  out = list[index];
  return true;
}

int selectionWeekday(const RunState& run) { return clockLocalTime(run.clock).tm_wday; }

int getTodaysSelectionDays(SettingsConfig& config, const RunState& run, bool print,
                           std::array<int, kSelectionDays>& slots) {
  std::string text;
  int count = chooseTodaysSlots(config, run, slots, print ? &text : nullptr);
  if (print) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }
  return count;
}

std::string selectionListing(SettingsConfig& config, const RunState& run) {
  std::string out;
  {
    // The lock must end with this block: chooseTodaysSlots locks the same mutex again through
    // selectionCount, and would deadlock if it were still held.
    std::lock_guard<std::mutex> g(g_selectionsLock);
    for (int i = 0; i < kSelectionDays; ++i) {
      const auto& list = config.selections[static_cast<size_t>(i)];
      out += "# Selections[ " + std::to_string(i) + "] # sels=" + std::to_string(list.size()) + "\n";
      for (size_t j = 0; j < list.size(); ++j) {
        const Selection& sel = list[j];
        out += "day[" + std::to_string(i) + "] sel[" + std::to_string(j) + "] " + typeColumn(sel.type) + " {" +
               sel.path + "} " + (sel.recursive ? "{/s} " : "") + "# {" + std::to_string(sel.vssID) + "} [" +
               sel.origin + "]\n";
      }
    }
  }
  std::array<int, kSelectionDays> slots{};
  chooseTodaysSlots(config, run, slots, &out);
  return out;
}

void printSelections(SettingsConfig& config, const RunState& run) {
  std::string text = selectionListing(config, run);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void countSelectionError(RunState& run) { run.selection.errors.fetch_add(1); }
uint64_t selectionErrorCount(const RunState& run) { return run.selection.errors.load(); }

}  // namespace vorn
