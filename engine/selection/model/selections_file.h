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

// Results of readSelections.
constexpr int kSelFileNoPath = platform::code(platform::Result::Failed);
constexpr int kSelFileMissing = -2;
constexpr int kSelFileOpenFailed = -3;
constexpr int kSelFileNoMemory = -4;
constexpr int kSelFileInterrupted = -7707;

// Which operators a line may begin with. The service's reader also takes
// '&' (kept as an entry of type 0 that nothing acts on); to the engine it
// is a syntax error.
enum class SelectionsSyntax { kEngine, kService };

// Adds the automatic exclusions to the Everyday list, then every line of the
// file to its day list. A bad line never stops the reading: it is logged at
// level Error, counted in errors (when given) and in the run's error count,
// and the other lines are still read. Returns 0 when the file was read (with
// or without bad lines), else one of the codes above; what was read before a
// failure stays in the lists.
[[nodiscard]] int readSelections(Settings& settings, const std::string& path, int64_t* errors = nullptr,
                                 SelectionsSyntax syntax = SelectionsSyntax::kEngine);

// The engine's check of a text (UTF-8) that is to become the selections file
// at path, made before anything is written: the text is read as the engine
// reads that file, into a record of its own, and every line the engine
// would refuse gives the reader's message (which names path and the line).
// Empty when the engine takes every line.
std::vector<std::string> checkSelectionsText(const std::string& path, std::string_view text);

}  // namespace vorn
