// Inside the self-healing checks (and their tests): how large a vault may be
// for the full walks of passes A and B to be made in memory.
#pragma once
#include <cstdint>

namespace vorn {

// Pass A's full walk sorts the Inodes rows in memory (24 bytes a row) up to
// this many rows, and pass B's looks the rows up among the Blocks ids read
// into memory (8 bytes a row) up to this many ids (8,000,000 unless set); a
// vault with more is walked by the database, as the walks past a mark always
// are. Sets the bound and returns the one it replaces; the walks find alike.
int64_t setHealMemoryWalkRows(int64_t rows);

}  // namespace vorn
