// The merge's clock and progress texts, shared by its phases only.
#pragma once
#include <cstdint>
#include <string>

namespace vorn {

struct Settings;

enum MergePhase : int { kMergeAgeing = 0, kMergeForceFull = 1, kMergeNewFiles = 2, kMergePhases = 3 };

// "Now" by the run's clock, a local standard time FILETIME.
[[nodiscard]] int64_t mergeNow(const Settings& s);
// The session's stage text (return code 0), through the installed sink.
void mergeStage(Settings& s, const std::string& text);

// Progress of a phase after processed of n files, looked at every
// (n / 10,000 + 1)-th file: a new stage text made from format (one %0.2f,
// the percentage, never above 100) goes out when its key (the integer part of
// percentage x 0.97) differs from the phase's last one and at least two
// seconds have passed since the phase last sent one; otherwise, with
// touchOtherwise, the session is touched. The text sent, or "".
std::string mergeProgress(Settings& s, MergePhase phase, uint64_t processed, uint64_t n, const char* format,
                          bool touchOtherwise);

}  // namespace vorn
