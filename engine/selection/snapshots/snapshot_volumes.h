// The volume side of the snapshot sequence: the volume pass over the mount
// table (stage 14) and the copies' folders (stage 280 and up).
#pragma once
#include <string>
#include <vector>

#include "engine/foundation/config/settings.h"

namespace vorn {

// Every local volume gets an entry whose volume and device paths are its
// mount point; a supported one that holds a selected path is added to the
// set. A volume that cannot be added stays out of the set.
void addSnapshotVolumes(Settings& settings);

// The device path of every volume of the set becomes the folder of its copy;
// a copy whose folder cannot be had leaves the volume read live.
void resolveSnapshotDevices(Settings& settings);

// The paths the selections file includes (absolute, in file order): the
// volumes that hold them are the ones the set copies.
std::vector<std::string> selectedSnapshotPaths(const SettingsConfig& config);

}  // namespace vorn
