// What a long vault listing reports while it arrives.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/foundation/config/settings.h"

namespace vorn {

// The progress callback of a long vault listing: counts the line feeds of
// data into lines and its length into bytes, and reports them as the Sync
// row's progress at most once per calendar minute (the first call of each
// minute of the run's clock). Always 0.
int listing_progress(Settings& settings, int slot, const char* data, size_t length, uint64_t progress,
                     uint64_t& lines, uint64_t& bytes, bool final);

}  // namespace vorn
