// The files applications keep out of snapshots: patterns an administrator
// lists in the value store under the FilesNotToSnapshot key (one or more
// patterns per value, cut at NUL and line ends). "$UserProfile$" at a
// pattern's start stands for every user profile folder, "$AllVolumes$" for every volume of the session; '*'
// and '?' are wildcards over the whole path. The patterns only explain, in a
// Warning, why a file is missing from its snapshot; they never change which
// path is read.
#pragma once
#include <string>

namespace vorn {

// The most patterns and profile folders kept; later ones are left out.
constexpr size_t kMaxSnapshotPatterns = 1024;
constexpr size_t kMaxProfileFolders = 256;

// Fills the session's profile folder list (anew) with the folders below the
// profiles folder (value "ProfilesDirectory" of "Software\Microsoft\Windows
// NT\CurrentVersion\ProfileList"; /home when there is none).
void expandUserProfilePatterns();

// Appends the session's FilesNotToSnapshot patterns from the value store,
// the profile and volume tokens expanded. Nothing when the key is absent.
void loadFilesNotToSnapshot();

// A pattern with its environment variables ($NAME, ${NAME}) expanded.
std::string expandSnapshotPattern(const std::string& pattern);

}  // namespace vorn
