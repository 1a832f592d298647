// The S3 vault driver as the vault dispatch calls it. Every operation takes the
// run's settings, the caller's transfer thread number (0 to 31; it picks the
// thread's own S3 client) and the slot; object names are '/'-separated paths
// relative to the slot's bucket. The retry budget bounds the attempts of
// transient failures (the vault operations pass 60, the start-up checks 3).
#pragma once
#include <string>

#include "engine/foundation/config/settings.h"
#include "engine/vaults/vault_listing.h"

namespace vorn {

// Sets the slot up (endpoint, region, bucket); 0 when it is ready.
int s3_credentials(Settings& settings, int thread, int slot, int retryBudget);

// Stores the local file under the object name. 0, 33 (VAULT_RC_RETRY) when
// transient failures used up the budget, or another failure code.
int s3_upload(Settings& settings, int thread, const std::string& localPath, const std::string& objectName, int slot,
              int retryBudget);

// Fetches the object into the local file. 0, 33 when transient failures used
// up the budget, -6 (VAULT_RC_NOT_FOUND) when the bucket has no such object,
// or another failure code.
int s3_download(Settings& settings, int thread, const std::string& localPath, const std::string& objectName, int slot,
                int retryBudget);

// Deletes the object. 0 or a failure code.
int s3_delete(Settings& settings, int thread, const std::string& objectName, int slot, int retryBudget);

// Appends every object below prefix + "/" to the listing, as the name after
// that '/' and the object's size. 0 only for a complete listing; -303
// (VAULT_RC_QUERY_INCOMPLETE) or another failure code otherwise.
int s3_query(Settings& settings, int thread, VaultListing& listing, const std::string& prefix, int slot,
             int retryBudget);

// Measures the slot's throughput with a test object of throughput_test_mib
// MiB; the rates (Mbit/s) go to up and down. 0 or a failure code.
int s3_bandwidth(Settings& settings, double& up, double& down, int slot);

}  // namespace vorn
