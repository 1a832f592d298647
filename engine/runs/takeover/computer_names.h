// The computers of the account that a vault holds catalogues of: one
// console line that the scheduling service reads.
#pragma once
#include "engine/foundation/config/settings.h"

namespace vorn {

// Prints "0 d1/c1 d1/c2 d2/c1" (every domain/computer pair of the account's
// meta folders; the bare 0 when there is none), or "<code> Please contact
// technical support ..." when a listing fails, or the "no remote vault"
// line with 1. The same computer name in two domains is two pairs. Every
// pair is printed, however long the line. 0, 1, -707 or the listing's code.
[[nodiscard]] int retrieveComputerNames(Settings& settings);

}  // namespace vorn
