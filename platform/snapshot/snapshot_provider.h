// Snapshots: the Linux stand-in for the Volume Shadow Copy service. A
// provider takes read-only copies of volumes for the length of one run and
// releases them at its end; the engine drives it through the numbered steps
// of its snapshot sequence and reads each copied volume through the path the
// provider gives it.
//
// Providers:
//   btrfs     a read-only snapshot (`btrfs subvolume snapshot -r`, argument
//             vector, never a shell) of each btrfs volume added to the set,
//             made beside the volume's root and deleted at release;
//   none      supports no volume: every file is read live;
//   scripted  a fake for tests of the failure stages: the file named by
//             VORN_SNAPSHOT_SCRIPT holds lines "<step> <result>" (result in
//             hexadecimal) and the named step answers that result; every
//             other step succeeds and no volume is supported; its one
//             "copy" is the file <script>.copy, made when the copies are
//             taken and deleted when they are released.
//
// Every step answers 0 or one of the snapshot results of
// snapshot_results.h. Each child process runs under a time limit; a limit
// that passes is a failure of that step, never a wait without end.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fs/mounts.h"

namespace platform {

// The steps whose outcome the sequence checks or records.
enum class SnapshotStep {
  Create,              // the session object
  Initialize,          // set up for a backup
  SetBackupState,      // full or copy backup
  GatherMetadata,      // ask the writers for their metadata
  WaitMetadata,        // wait for it
  WriterCount,         // read the writer count (metadata or status)
  AddComponent,        // add one writer component to the backup document
  StartSet,            // start the snapshot set
  Prepare,             // prepare for the backup
  WaitPrepare,         // wait for it
  GatherStatus,        // gather the writers' states
  DoSnapshotSet,       // take the snapshots
  WaitSnapshotSet,     // wait for them
  QuerySnapshotSet,    // the status of the taking
  SnapshotProperties,  // the copy of one volume
  BackupSucceeded,     // tell one component the outcome
  BackupComplete,      // complete the backup
};

// The step's name as the scripted fake's lines spell it ("DoSnapshotSet").
const char* snapshotStepName(SnapshotStep step);

// One volume added to a set: the mount point, the id the set gave it, and
// the folder of its read-only copy once taken (empty until then).
struct SnapshotCopy {
  std::string mountPoint;
  std::string id;
  std::string copyPath;
};

// One session of a provider.
struct SnapshotSet {
  std::string provider;
  std::string script;  // scripted: the script file
  std::vector<SnapshotCopy> copies;
  bool taken = false;  // the copies exist and must be released
};

struct SnapshotProvider {
  const char* name;
  // One step without volume: 0 or its failure result.
  uint32_t (*step)(SnapshotSet& set, SnapshotStep step);
  // Can this volume be copied? 0 (supported filled) or a failure result.
  uint32_t (*volumeSupported)(SnapshotSet& set, const MountEntry& volume, bool& supported);
  // Adds the volume to the set: 0 with its id, or a failure result.
  uint32_t (*addVolume)(SnapshotSet& set, const MountEntry& volume, std::string& id);
  // Takes every copy of the set at once: 0, or a failure result after which
  // no copy is left behind.
  uint32_t (*takeCopies)(SnapshotSet& set);
  // The folder through which the copy with this id is read: 0, or a failure
  // result.
  uint32_t (*copyPath)(SnapshotSet& set, const std::string& id, std::string& path);
  // Deletes every copy the set made and empties it; safe to call again. 0,
  // or the failure result of the first copy that could not be deleted.
  uint32_t (*release)(SnapshotSet& set);
};

// The provider for INI vss: 0 gives "none"; otherwise the scripted fake when
// VORN_SNAPSHOT_SCRIPT names a file, else "btrfs".
const SnapshotProvider& snapshotProviderFor(int32_t vssMode);

const SnapshotProvider& btrfsSnapshotProvider();
const SnapshotProvider& noSnapshotProvider();
const SnapshotProvider& scriptedSnapshotProvider();

// The time limit of one btrfs command, in seconds.
constexpr int kSnapshotCommandSeconds = 120;

}  // namespace platform
