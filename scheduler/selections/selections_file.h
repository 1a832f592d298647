// The selections file <program folder>/<base>.sel as the service reads and
// writes it.
//
// Written form: UTF-16LE with a byte-order mark, lines ended by CR LF: eight
// note lines, then for each day slot an empty line, the section line
// ("[Everyday]" ... "[Weekend]") and the slot's user selections in blocks
// (pattern exclusions "-  <re>", exclusions, SQL exclusions, do-not-compress
// patterns "%  <re>", includes, special includes, SQL includes), then an
// empty line. A recursive entry ends in "  /s". An entry that remembers the
// line it was read from (a drive-less path, a legacy pattern, a token) is
// written as that line, once. The engine's reader reads the written file to
// the same entries as this reader does.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/config/settings.h"
#include "engine/selection/model/selections_file.h"

namespace vorn::scheduler {

// Adds the automatic exclusions to the Everyday list, then every line of the
// file to its day list (the lists are not emptied first: callers call
// freeSelections). kRead when every line was taken, kBadLines with their
// number in errors when some (or automatic exclusions) were not (the good
// ones are taken all the same), else the engine reader's failure.
[[nodiscard]] SelectionsFileResult readSelections(SettingsConfig& config, RunState& run, const std::string& fileName,
                                                  int64_t* errors = nullptr);

// The whole file text (UTF-8, CR LF line ends) made from the ten day lists;
// extra, when not empty, goes right after the "[Everyday]" line as it is.
// Nothing is cut, however many selections there are.
std::string formatSelections(const SettingsConfig& config, std::string_view extra);

// Writes text as the whole file: UTF-16LE with its byte-order mark, to a
// temporary file in the same folder that is flushed and renamed over the old
// one, so a crash or a full disk leaves the old file or the new one, never
// half of one. The file keeps its permission bits. 0; -1 when it could not
// be written (the platform's last error says why, the old file untouched);
// -707 when the write raised an exception.
[[nodiscard]] int writeSelectionString_scheduler(const std::string& fileName, std::string_view text);

// writeSelectionString_scheduler with its failure logged at level Fatal.
[[nodiscard]] int writeSelections_scheduler(std::string_view text, const std::string& fileName);

}  // namespace vorn::scheduler
