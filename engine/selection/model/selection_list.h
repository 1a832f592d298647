// The ten day lists of selections held in the settings record: growth under
// the selections lock, today's choice of lists, and the listing.
//
// Locking rule: every append goes through growSelections, which holds the
// selections lock. While scan threads may append (link targets found during
// the scan), readers on other threads use selectionCount/selectionAt, which
// copy under the same lock, because an append may move the list's storage.
// Code that runs while no other thread touches the lists (reading the file,
// the filters after the scan threads have ended) may read them directly.
#pragma once
#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#include "engine/foundation/config/selection_record.h"
#include "engine/foundation/config/settings.h"

namespace vorn {

// Section names of the selections file, by day slot.
extern const std::array<const char*, kSelectionDays> kSelectionDayNames;

// The one process-wide lock that serialises every growth of a list.
std::mutex& selectionsLock();

// Appends a filled record under the selections lock: 1, or 0 when memory ran
// out (logged at level Debug, the list unchanged).
[[nodiscard]] int growSelections(SelectionList& list, Selection selection);

// Empties the ten lists.
void freeSelections(SettingsConfig& config);

// Thread-safe reads of one list while other threads may append to it.
size_t selectionCount(SettingsConfig& config, int day);
bool selectionAt(SettingsConfig& config, int day, size_t index, Selection& out);

// Local day of the week by the run's clock, 0 = Sunday.
int selectionWeekday(const RunState& run);

// Which lists apply today, in the order the scan takes them: today's own list
// when not empty, Weekend and Weekdays when flagged for today and not empty,
// and Everyday always. Returns the count; with print set, one line per slot
// taken goes to standard output.
int getTodaysSelectionDays(SettingsConfig& config, const RunState& run, bool print,
                           std::array<int, kSelectionDays>& slots);

// The listing of all ten lists followed by today's choice (what
// printSelections writes).
std::string selectionListing(SettingsConfig& config, const RunState& run);
void printSelections(SettingsConfig& config, const RunState& run);

// The selection code's share of the run's error count: every selection error
// reported at level Error adds one. The run adds it to its own total.
void countSelectionError(RunState& run);
uint64_t selectionErrorCount(const RunState& run);

}  // namespace vorn
