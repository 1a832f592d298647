// Which vault slots can hold data. Only three methods store anything: the
// local folder (method 0) on slot 0, S3 (1) and winsvc (5) on slots 1 to 7.
// Every other code (2 to 4, above 5, the local code on a remote slot) stores
// nothing, so such a slot gets no vault database and no vault operation.
#pragma once
#include <cstdint>

#include "engine/foundation/config/settings.h"

namespace vorn {

inline bool slotMethodStoresData(int slot, uint16_t method) {
  if (slot == 0) return method == 0;
  if (slot < 1 || slot >= kVaultSlots) return false;
  return method == 1 || method == 5;
}

}  // namespace vorn
