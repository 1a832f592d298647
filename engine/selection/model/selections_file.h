// The engine's reader of the selections file <base>.sel: day sections and one
// selection per line, in UTF-16LE (with or without its byte-order mark) or
// UTF-8 (with or without its byte-order mark).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "platform/result_codes.h"

namespace vorn {

// Results of the readers of the selections file, this one and the
// service's (scheduler/selections/selections_file.h).
enum class SelectionsFileResult : int {
  kRead = 0,                                            // read, with or without bad lines
  kNoPath = platform::code(platform::Result::Failed),  // no file was named
  kMissing = -2,                                        // the file is missing or empty
  kOpenFailed = -3,                                     // the file cannot be read
  kNoMemory = -4,
  kBadLines = -6,  // the service's reader only: read, but some lines could not be taken
  kInterrupted = -7707,
};

// The number a job's result keeps for r.
[[nodiscard]] constexpr int selectionsFileCode(SelectionsFileResult r) { return static_cast<int>(r); }

// Which operators a line may begin with. The service's reader also takes
// '&' (kept as an entry of type 0 that nothing acts on); to the engine it
// is a syntax error.
enum class SelectionsSyntax { kEngine, kService };

// Adds the automatic exclusions to the Everyday list, then every line of the
// file to its day list. A bad line never stops the reading: it is logged at
// level Error, counted in errors (when given) and in the run's error count,
// and the other lines are still read. Returns kRead when the file was read
// (with or without bad lines), else why not; what was read before a failure
// stays in the lists.
[[nodiscard]] SelectionsFileResult readSelections(SettingsConfig& config, RunState& run, const std::string& path,
                                                  int64_t* errors = nullptr,
                                                  SelectionsSyntax syntax = SelectionsSyntax::kEngine);

// The engine's check of a text (UTF-8) that is to become the selections file
// at path, made before anything is written: the text is read as the engine
// reads that file, into a record of its own, and every line the engine
// would refuse gives the reader's message (which names path and the line).
// Empty when the engine takes every line.
std::vector<std::string> checkSelectionsText(const std::string& path, std::string_view text);

}  // namespace vorn
