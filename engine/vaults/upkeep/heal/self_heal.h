// The self-healing checks a backup makes before it scans: a file whose stored
// content is incomplete in some vault is flagged to be read again
// (RunState::readAgainFiles), so that the merge of the same run queues it
// and the run stores it again, while what fs.db records of it stays
// restorable from the vaults that hold it until the new version is
// recorded. The block maps (Inodes rows) a vault cannot restore from are
// dropped from that vault.
#pragma once
#include "platform/result_codes.h"
#include "engine/foundation/config/settings.h"

namespace vorn {


// The synchronisation of a backup run before and after its files is wanted:
// INI rigoroussync; or dolocal, localfirst and a remote slot in use; or
// doremote with forcerigorous not -1 and a slot in use whose back-end asks for
// a synchronisation after a backup (S3).
bool backupSyncWanted(const SettingsConfig& config);

// The optional first synchronisation, then four passes over the vaults in
// use: (A) block maps that the restore cannot follow (numbers not exactly
// 0..n-1, or a block id 0) are dropped from the vault that holds them, and
// their files flagged; a mixed map (a later cut of the content recorded
// over the first by an earlier engine) is trimmed to its first cut instead,
// when that cut is whole: numbered 0..k-1 in the order written, and the
// plain lengths of its blocks (read back) add up to the content's size;
// (B) files whose content uses a block the vault does not list are
// flagged, and (C) those maps dropped; (D) files whose content a
// vault holding data lacks altogether are flagged. Only a file's current
// version is flagged: a backup stores the file as it is now. An older
// version of a damaged content is kept: when another vault holds it whole,
// the synchronisation that follows brings it back; else it is named as lost
// (a Warning each, and an Error for the run) at every backup until it is
// aged away. A synchronisation follows when files were flagged or a version
// is to be brought back. A statement that fails is logged and checks
// nothing: a failure never counts as damage. 0, or platform::Result::Exception.
[[nodiscard]] int self_heal_vaults(Settings& settings);

// The plain length of a stored block is read back through the run's reader
// (settings.run.sinks.plainBlockLength), installed by the engine (the
// read-back lives with the runs); without it no first cut is judged whole.

// With fs.db attached to the vault's database as "fsb": would pass D over
// the vault find nothing, no version whose content the vault's maps lack?
// false when a statement fails. Whoever holds both databases as they are
// then may record the pass's mark for them (rollup_marks.h).
bool catalogueLacksNoContent(DBHandle& vdb);

// After a synchronisation: each vault in use whose contents use blocks it
// does not hold (blocks that no vault could give it back) gets an Error line
// with the count, since its files cannot be restored from it until the next
// backup stores those blocks again. The number of such vaults.
[[nodiscard]] int reportUnheldContents(Settings& settings);

}  // namespace vorn
