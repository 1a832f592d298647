// The temporary names under which a decrypted or encrypted file is written
// beside its target ("." + name + "." + token + "-" + n + ".part", the token
// telling this process from any other), and the list of the folders they
// were made in, kept in the program folder ("<base>.parts"). A run that is
// killed leaves its part file behind, and that of a decryption holds plain
// text: the next engine of the program folder removes them from the listed
// folders.
#pragma once
#include <string>
#include <string_view>

namespace vorn {

struct SettingsConfig;
struct RunState;

// A fresh part name beside target. Its folder is added to the list first
// (once per run and folder), so that no part file exists that the list
// does not lead to.
std::string partPathBeside(const SettingsConfig& config, const RunState& run, const std::string& target);

// Is the name a part name made by the process with this token?
bool isPartNameOf(std::string_view name, std::string_view token);

// Removes the part files that earlier processes left in the listed folders,
// then the list (folders that cannot be read now stay on it). Only for an
// engine holding the program folder's engine lock: no other process of the
// folder can be writing one.
void removeStalePartFiles(const SettingsConfig& config, const RunState& run);

}  // namespace vorn
