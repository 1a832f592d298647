// Swapping newly unpacked programs in for the installed ones. Every step is
// a rename, so each installed name holds the old program or the new one,
// whole. The previous program is kept in the work folder as "<name>.old"
// (the one before it as "<name>.old2") and is the way back by hand.
#pragma once
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

enum SwapResult : int {
  kSwapDone = 0,
  kSwapNotStaged = 1,       // the new program could not be copied beside the old one; nothing changed
  kSwapNotSetAside = 2,     // the installed program could not be moved aside; nothing changed
  kSwapRolledBack = 3,      // the new program did not take its place; the old one is back
  kSwapRollBackFailed = 4,  // neither took the installed name: logged at Error with what is where
};

struct ProgramSwap {
  std::string installed;  // the program's installed path
  std::string source;     // the unpacked new program
  std::string old, old2;  // the previous copies in the work folder
  std::string word;       // "engine", "gui" or "scheduler", for the log lines
};

// The swap of one program (log lines at Debug, failures at Note).
[[nodiscard]] int swap_program(const ProgramSwap& swap);

// The web console's folder: <work>/WWW becomes <program folder>/WWW, the
// old one is kept as <work>/WWW-old.
[[nodiscard]] int swap_www(const SettingsConfig& config, const std::string& workFolder);

}  // namespace vorn
