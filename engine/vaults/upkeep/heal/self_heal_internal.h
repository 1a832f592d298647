// Inside the self-healing checks (and their tests): how large a vault's block
// maps may be for the full walk of pass A to read them into memory.
#pragma once
#include <cstdint>

namespace vorn {

// The full walk sorts the Inodes rows in memory (24 bytes a row) up to this
// many rows (8,000,000 unless set); a vault with more has them sorted by the
// database, as the walk past a mark always does. Sets the bound and returns
// the one it replaces; the two walks judge every map alike.
int64_t setHealMemoryWalkRows(int64_t rows);

}  // namespace vorn
