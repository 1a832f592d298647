// Reading a stored block back and judging it: does the object a vault keeps
// under a block's name still decrypt and inflate to bytes whose SHA-256 is
// the block's digest? Every reader of stored blocks (a restore, the copy of a
// synchronisation, the verification of "-checkDBs") judges them here, and a
// block found damaged or missing is dropped from that vault's records
// (dropBlockFromVDB), so that a synchronisation copies it from a vault that
// holds a sound copy or the next backup stores it again.
//
// An object that does not decrypt at all may be damaged at its head, or the
// key may not be the one it was stored with: it counts as damaged only once
// a block of this run has opened with the key, so that a wrong key never
// condemns a vault.
//
// A read is not the object: a download cut or spoilt on its way, or a
// service that answered once that it lacks an object it holds, condemns
// nothing. An object is condemned only when a fresh second read finds the
// same, and never once the run is asked to stop.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "engine/foundation/keys/digests.h"
#include "engine/foundation/log/logger.h"

namespace vorn {

enum class StoredBlock {
  Sound,     // the plain bytes hash to the digest
  Damaged,   // opened with the key, but does not inflate or hash to the digest
  Unopened,  // does not decrypt (a damaged head, or another key)
  Failed,    // no memory, a read that failed or was stopped: says nothing of the object
  Missing,   // the vault was reached and answered that it has no such object
};

// Judges the stored bytes of a block; plain receives its plain bytes when
// Sound. logContext names the item in the decryption's own log lines.
StoredBlock judgeStoredBlock(Settings& settings, std::span<const uint8_t> stored, const Digest& digest,
                             std::vector<uint8_t>& plain, const char* logContext);

// The verdict that condemns the object: Damaged, or Unopened once the key
// has opened a block of this run.
bool storedBlockCondemned(const RunState& run, StoredBlock verdict);

// The stored bytes of the block object at source (vault_block_object) in the
// slot: a local vault folder's object is read straight into memory, any
// other vault's is downloaded into the thread's own file in the cache
// (restore-<thread>.enc: threads never share one), read and removed. 0,
// VAULT_RC_NOT_FOUND when the vault was reached and has no such object, or
// the vault's result.
[[nodiscard]] int readStoredBlock(Settings& settings, int thread, int slot, const std::string& source,
                                  std::string_view displayName, std::string& stored);

// The length of a block's plain bytes, read back from the slot's vault and
// judged Sound against the digest of its Blocks row. 0 with the length, or
// 1 when the block is not listed, cannot be read, or is not sound.
[[nodiscard]] int plainBlockLength(Settings& settings, int slot, int64_t blockID, uint64_t& length);

// Drops a condemned block from the slot's records, with a line at level (an
// Error, or a Warning when another vault served the block) that names the
// block, the vault and what was wrong (what). 0, or 1 when its row could not
// be dropped (always an Error).
[[nodiscard]] int markBlockBad(Settings& settings, int slot, int64_t blockID, const std::string& hex, const char* what,
                 int level = kLogError);

// One block object read back from a vault and judged.
struct BlockReadBack {
  StoredBlock verdict = StoredBlock::Failed;
  int result = 0;             // readStoredBlock's result of the last read
  uint64_t fetchedBytes = 0;  // stored bytes of every read
};

// Reads the block object at source in the slot (readStoredBlock) and judges
// it against the digest; plain receives its plain bytes when Sound, and
// stored the last read's stored bytes. A read that finds the object missing
// or not sound is made once more, afresh; the second read's verdict stands.
// Once the run is asked to stop, a verdict that would condemn the object
// (Missing, or one storedBlockCondemned condemns) gives Failed. Nothing is
// dropped here.
BlockReadBack readBackBlock(Settings& settings, int thread, int slot, const std::string& source,
                            std::string_view displayName, const Digest& digest, std::string& stored,
                            std::vector<uint8_t>& plain);

// What a verdict of readBackBlock condemns the object for ("is missing",
// "is damaged ..."), the text markBlockBad logs; null when it condemns
// nothing.
const char* condemnation(const RunState& run, StoredBlock verdict);

// Judges a local copy (file) of the slot's block before it is copied to
// another vault. 0 when Sound; 1 otherwise (not read, not judged or
// condemned). With mayDrop a condemned block is dropped from the slot's
// records, unless the run is asked to stop: the caller passes it only for
// a copy read afresh after an earlier copy was not sound.
[[nodiscard]] int checkBlockCopy(Settings& settings, int slot, int64_t blockID, const std::string& file,
                                 const DigestWords& words, bool mayDrop);

}  // namespace vorn
