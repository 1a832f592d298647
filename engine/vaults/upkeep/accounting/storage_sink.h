// Inside the storage accounting only: the status sink as installed, and the
// session touch of a long walk.
#pragma once
#include "engine/vaults/upkeep/accounting/storage_accounting.h"

namespace vorn {

StorageStatusSink storageStatusSink();
int storageSessionTouch();

}  // namespace vorn
