// The rolling search of one buffer load: windows of one length at positions
// 1, 2, ..., each looked up in the block table. The checksum moves one byte
// at a time; the table's bit filter turns away nearly every position before
// anything else is read, so new data costs a few instructions a byte.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/foundation/config/settings.h"
#include "engine/runs/backup/rhashtable.h"

namespace vorn {

struct WindowMatch {
  size_t position = 0;  // the first window found; the position count when none
  int64_t rh = 0;       // its checksum
  int64_t blockID = 0;  // the stored block it equals
  int64_t last = 0;     // with none found: the checksum of the last window searched
};

// Searches positions 1 .. positions - 1 of data, each a window of length
// bytes (data holds positions - 1 + length bytes), rolling from rh, the
// checksum of the window at 0. 0 (match.position == positions when nothing
// was found), or platform::Result::Cancelled when the cancel or fatal flag stopped the
// search.
int searchWindows(const Settings& settings, RHashTable& table, const RHashView& view, const uint8_t* data,
                  size_t positions, size_t length, int64_t rh, WindowMatch& match);

}  // namespace vorn
