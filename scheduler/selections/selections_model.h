// The service's selections: the ten day lists of its one settings record,
// filled from the selections file and the automatic exclusions, changed by
// the console, shown as selection codes and written back as the file.
//
// The service holds the same model as the engine (engine/selection): the
// same records, the same conversion of a text into entries, the same lock
// around every growth of a list (growSelections, freeSelections). What the
// service adds is the operator '&' (kept, acted on by nothing) and the rule
// that tells the user's own selections from the automatic ones.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/config/settings.h"

namespace vorn::scheduler {

// Where the console's own additions come from. Lines of the selections file
// come from "/" + the file's name; both are the user's selections.
inline constexpr std::string_view kGuiOrigin = "/GUI";

// An entry is the user's own (and is written back to the file) exactly when
// its origin begins with '/'. Automatic exclusions come from a registry
// value name or "internal" and are never written back.
bool isUserSelection(const Selection& selection);

// The longest selection text a list takes, in bytes, as the file's reader
// bounds its lines.
inline constexpr size_t kMaxSelectionText = 32766;

// Prepares one text (trailing blanks, the " /s" suffix, a drive-less path
// spread over every local disk) and adds its entries to the day list.
// Returns the number of entries that could not be added (0 = success); a
// text longer than kMaxSelectionText is refused and counts one.
[[nodiscard]] int addSelectionLine(SettingsConfig& config, RunState& run, int day, char op, std::string_view text,
                                   const std::string& origin);

// Turns one prepared text and its operator into an entry of the day list:
// 1 when the text was handled (added, a duplicate with duplicate set, or
// left out by the rules), 0 when an entry could not be made. Operators: '+'
// include, '-' exclude, '%' do not compress, '&' kept as type 0; any other
// operator adds nothing.
[[nodiscard]] int addSelectionEntry(SettingsConfig& config, RunState& run, int day, char op, std::string_view text,
                                    const std::string& origin, int recursive, int64_t vssID, int& duplicate);

// Adds the automatic exclusions (the registry's FilesNotToBackup values, the
// program, cache and vault folders: those the engine applies) to the
// Everyday list. Returns the number that could not be added.
[[nodiscard]] int readRegistrySelectionExclusions(SettingsConfig& config, RunState& run);

// The day lists that apply today, in the order they are consulted: today's
// own list and the Weekend and Weekdays lists when they hold entries and
// today is flagged for them, then Everyday always. slots is cleared first;
// returns the count (1 to 4).
int getTodaySelectionSlots(SettingsConfig& config, const RunState& run, std::array<int, kSelectionDays>& slots);

}  // namespace vorn::scheduler
