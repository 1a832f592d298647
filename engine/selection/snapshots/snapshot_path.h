// Snapshot path substitution: where the backup run reads a file from. A file
// on a volume whose copy was taken is read from the copy when it is there;
// any other file is read live. The log (Debug) says which.
#pragma once
#include <string>
#include <vector>

#include "engine/foundation/config/settings.h"

namespace vorn {

// out is the file's path inside its volume's copy and true when that copy of
// the file exists; otherwise out is path and false (a file on a volume
// outside the set: true when it exists, read live through its own path).
// Never fails. Reads the session's volume table only.
bool vssSnapFile(const SettingsConfig& config, std::string& out, const std::string& path);

// The path inside the copy of the file's volume, whether or not the file is
// there; path itself when its volume has no entry in the session.
std::string snapshotPathOf(const std::string& path);

// The path the backup run reads the file from (vssSnapFile's out path).
std::string snapshotReadPath(const SettingsConfig& config, const std::string& path);

// The device of the copy that holds the file's snapshot path; 0 when its
// volume has no copy.
uint64_t snapshotCopyDevice(const std::string& path);

// The mount point among points that holds path (the longest that is path or
// one of its parent folders); empty when none does.
std::string volumeHolding(const std::vector<std::string>& points, const std::string& path);

}  // namespace vorn
