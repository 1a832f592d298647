// One vault back-end: how the slots of one storage method set themselves up,
// store, fetch, delete and list objects and measure their throughput. Each
// method is one implementation file that defines one VaultBackend, and
// vault_backend_for is the one place that picks the back-end of a slot; a
// driver (S3 over libcurl, winsvc over HTTPS) plugs in by defining its
// back-end in a file of its own in place of the stand-in.
//
// The vault dispatch (vault_slots.cpp) calls the back-ends. It has already
// checked the slot number; for a back-end with `relativeNames` it has also
// checked that every object name and folder stays inside the slot's storage,
// so such a back-end never sees an absolute name or a ".." segment. The
// dispatch catches what a back-end throws.
//
// Every operation returns 0 only when it did everything it says: nothing is
// reported as stored, fetched, deleted or listed that was not.
#pragma once
#include "platform/errors.h"
#include "platform/result_codes.h"
#include "platform/vault_results.h"
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/config/settings.h"
#include "engine/vaults/core/held_blocks.h"
#include "engine/vaults/core/vault_listing.h"

namespace vorn {

// Results seen by the callers of the vault operations (platform/vault_results.h).
using platform::VAULT_RC_BAD_PATH;
using platform::VAULT_RC_FAILED;
using platform::VAULT_RC_LOGIN_DENIED;
using platform::VAULT_RC_NOT_FOUND;
using platform::VAULT_RC_QUERY_INCOMPLETE;
using platform::VAULT_RC_RETRIES_EXHAUSTED;
using platform::VAULT_RC_RETRY;
using platform::VAULT_RC_UNSUPPORTED;
using platform::VAULT_RC_UPLOAD_EXCEPTION;
// A driver that is not part of this build gives platform::Result::NotBuilt,
// apart from VAULT_RC_UNSUPPORTED so that a caller can tell an unbuilt driver
// from a method that stores nothing; an exception, platform::Result::Exception.

enum VaultMethod : uint16_t {
  VDB_LOCAL = 0,
  VDB_S3 = 1,
  VDB_FTP = 2,
  VDB_VORN = 3,
  VDB_SFTP = 4,
  VDB_WINSVC = 5,
};

// Retry budgets of the S3 operations: vault operations and start-up checks.
constexpr int kVaultRetryBudget = 60;
constexpr int kVaultCheckRetryBudget = 3;

// A copy of `bytes` that took `seconds` in Mbit/s: mega is 1,024 x 1,024 with
// INI `powersoftwo`, else 1,000 x 1,000. 0 when the time is 1 microsecond or
// less (too short to measure).
double vault_rate_mbps(const SettingsConfig& config, uint64_t bytes, double seconds);

// What the portal is told of a slot's method. Peers read these as they stand.
struct VaultPortalMethod {
  // The slot's bit in the portal's mask of storage methods.
  uint64_t bit = 0;
  // The separator of the slot's remote paths as the portal gets them; '\0'
  // when they go as built.
  char pathSeparator = '\0';
  // The slot's host serves the legacy portal.
  bool legacyPortalHost = false;
};

// Objects stored straight from memory, no file between, by a back-end that
// can: a backup stores its blocks so. A deferred put writes the object whole
// but leaves its flush owed, so that the many small objects of a backup are
// made durable by one later flush.
//
// The rule of a deferred put: its object is durable only once a flush that
// began after the put has returned 0, and no catalogue records the object as
// stored before then. vault_flush_deferred is that flush: a backup calls it
// before each commit of its catalogue batch and before block rows that go
// in outside a batch.
struct VaultDeferredPuts {
  // Stores the bytes as the object, replacing one there; it appears whole
  // under its name or not at all. The name and the results are those of
  // `put`. With deferFlush the object waits for vault_flush_deferred, else it
  // is durable when the put returns.
  uint32_t (*put)(SettingsConfig& config, const std::string& name, std::string_view bytes, bool deferFlush);
  // Makes every object put with deferFlush so far durable: 0, or the first
  // failure, the objects not made durable staying owed.
  uint32_t (*flush)();
  // Whether an object put with deferFlush is not yet known durable.
  bool (*owed)();
};

struct VaultBackend {
  // The dispatch's download log line names the back-end with these ("LOCAL",
  // "VDB_LOCAL"); without a tag no line is written.
  const char* logTag;
  const char* methodName;
  // Object names are '/'-separated paths inside the slot's storage (checked by
  // the dispatch); otherwise they are full paths the back-end checks itself.
  bool relativeNames;

  // Checks that the slot can be used: its folder is reachable, or its set-up
  // and login are accepted. 0, or the failure code.
  int (*initialise)(Settings& settings, int slot);

  // Stores the local file under the name, replacing an object there; the
  // object appears under its name only when complete. The thread is the
  // caller's transfer thread (0 on the main thread), the display name shows
  // in progress lines. 0; VAULT_RC_RETRY when transient trouble outlasted the
  // retries; else the failure code.
  int (*put)(Settings& settings, int thread, int slot, const std::string& localPath, const std::string& name,
             const std::string& displayName);

  // Fetches the object into the local file, replacing it. 0; VAULT_RC_RETRY
  // for transient trouble; VAULT_RC_NOT_FOUND when the vault was reached and
  // has no such object; VAULT_RC_UNSUPPORTED when the method stores nothing;
  // any other code is a failure the dispatch reports as VAULT_RC_FAILED.
  int (*get)(Settings& settings, int thread, int slot, const std::string& localPath, const std::string& name,
             const std::string& displayName);

  // Deletes the object. 0, or the failure code (2 when it was missing, where
  // the method can tell).
  int (*remove)(Settings& settings, int slot, const std::string& name);

  // Appends the entries of a vault folder (name relative to the folder, size;
  // sub-folders with size 0) to the listing, keeping what it held. 0 only for
  // a complete listing; VAULT_RC_QUERY_INCOMPLETE or another failure code
  // otherwise, after which the dispatch drops whatever was appended.
  int (*list)(Settings& settings, int thread, int slot, VaultListing& listing, const std::string& folder);

  // Measures the slot's throughput with a test object of throughput_test_mib
  // MiB into up and down (Mbit/s), which are 0 when it fails. 0, or the
  // failure code.
  int (*throughput)(Settings& settings, int slot, double& up, double& down);

  // What the callers plan around, beyond the operations above. Its functions
  // are called straight, not through the dispatch.
  struct Capabilities {
    // A synchronisation into the slot stores its blocks on several threads.
    bool threadedSync = false;
    // The slot's server takes only so many transfers at once: while such a
    // slot is in use, its measured upload rate (Mbit/s) sets the number of
    // transfer threads of backups, restores and synchronisations.
    bool threadsByUploadRate = false;
    // The slot's server keeps a copy of the run's status: every status
    // statement is sent to it (0, or the failure code). Null where the server
    // keeps none.
    int (*mirrorStatus)(Settings& settings, const std::string& statement, int slot, bool synchronous) = nullptr;
    // The slot's server takes the run's portal posts too: a run with such a
    // slot posts its status, and while such a slot takes backups the post
    // pool is about half its size.
    bool takesPortalPosts = false;
    // What the portal is told of the slot's method.
    VaultPortalMethod (*portalMethod)(const Settings& settings, int slot) = nullptr;
    // The bucket the slot stores into, named to the portal. Null where the
    // method has no buckets.
    std::string (*bucket)(const Settings& settings, int slot) = nullptr;
    // The slot stores objects under flat names: a folder is no object of its
    // own, and a listing names every object below the folder by its path
    // from there ("01/vorn.sel"), so deleting those objects empties it.
    bool flatNames = false;
    // A backup that stores into such a slot is followed by a synchronisation
    // of the vaults (unless INI `forcerigorous` is -1).
    bool syncAfterBackup = false;
    // The backup's Debug trace of each block put to the slot names the slot
    // with this ("S3" in "->S3[thread]"); without it no trace line is written.
    // With tracesPutResult a second line gives the put's result.
    const char* blockTraceLabel = nullptr;
    bool tracesPutResult = false;
    // What the slot's login secret is called where a refused login
    // (VAULT_RC_LOGIN_DENIED) is reported ("invalid account/secret key
    // provided").
    const char* loginSecret = "password";
    // The service host of a slot that names none, reached over HTTPS (port
    // 443). Null where a slot must name its host.
    const char* defaultHost = nullptr;
    // While such a slot is in use, a backup handles its files one after the
    // other on the run's own thread, none on the file workers.
    bool serialFiles = false;
    // Lists a data folder for the vault check, whose expected row count shows
    // as progress while the long listing arrives (the results of `list`).
    // Null where the check takes the dispatch's listing.
    int (*listChecked)(Settings& settings, int slot, VaultListing& listing, const std::string& folder,
                       uint64_t expectedRows) = nullptr;
    // Lists the block objects of a data folder straight into held, looking
    // only at the entries named as blocks for their sizes (the results of
    // `list`; held is empty after a failure). Null where the check gathers
    // the blocks from a listing.
    int (*listBlocks)(Settings& settings, const std::string& folder, HeldBlocks& held) = nullptr;
    // Reads an object whole into memory, no copy of it written anywhere: 0;
    // platform::kErrorFileNotFound when it is missing; else the failure.
    // Null where an object is fetched into a file.
    uint32_t (*readObject)(SettingsConfig& config, const std::string& name, std::string& bytes,
                           uint64_t maxBytes) = nullptr;
    // The slot's folders carry a stamp that shows whether they changed, so a
    // validation of its data folder may leave a listing mark and skip an
    // unchanged folder the next time.
    bool stampedFolders = false;
    // Puts from memory, deferred or not (VaultDeferredPuts). Null where the
    // method stores files only.
    const VaultDeferredPuts* deferredPuts = nullptr;
  } capabilities;
};

// The flush of the deferred puts (VaultDeferredPuts) of every back-end: 0, or
// the first failure, the objects not made durable staying owed.
[[nodiscard]] uint32_t vault_flush_deferred();
// Whether some back-end's deferred put is not yet known durable.
[[nodiscard]] bool vault_flush_owed();

// The back-ends, one per implementation file.
extern const VaultBackend kLocalFolderVault;  // method 0 on slot 0: local_vault.cpp
extern const VaultBackend kS3Vault;           // method 1: s3_vault.cpp
extern const VaultBackend kWinsvcVault;       // method 5: winsvc_vault.cpp
extern const VaultBackend kNoStoreVault;      // every other method: no_store_vault.cpp

// The back-end of a slot (0 to 7) by its method, or the one a test put in
// force for the slot (vault_backend_override.h).
const VaultBackend& vault_backend_for(const SettingsConfig& config, int slot);

}  // namespace vorn
