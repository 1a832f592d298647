/*
 * Fetches stored block objects from a vault, deciphers them and compares the SHA-256 of the plain
 * bytes with the catalogue's digest to reach a verdict. A block that is missing, does not open or
 * does not match is read a second time before the verdict counts. The first block that deciphers
 * sets a flag shared through the run state, and only from then on does a block that will not open
 * count as damaged. Condemned blocks can be dropped from the vault's records, while reads that
 * failed or were stopped never lead to that.
 */
#include "engine/runs/restore/block_check.h"

#include <atomic>
#include <optional>

#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/config/stop_request.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/own_files.h"
#include "engine/runs/format/local_transforms.h"
#include "engine/vaults/core/vault_backend.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/errors.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

constexpr int kUserKey = 0;
// A block object is one encrypted block of at most 16 MiB plain.
constexpr uint64_t kBlockObjectCap = uint64_t{20} << 20;

}  // namespace

// Turns the transform's result into a verdict and leaves the decoded bytes in plain. Unopened
// means the key or the bytes are wrong, Damaged means the key fitted but the content did not, and
// Failed says nothing about the object.
StoredBlock judgeStoredBlock(Settings& settings, std::span<const uint8_t> stored, const Digest& digest,
                             std::vector<uint8_t>& plain, const char* logContext) {
  const int rc = LocalDecryptBuffer(settings.config, settings.secrets, settings.run, stored, plain, nullptr, nullptr,
                                     kUserKey, logContext);
  if (rc == kTransformDecryptFailed) return StoredBlock::Unopened;
  // A decompression failure is let through because it comes after a successful decipher, so it
  // still proves the key before it counts as damage.
  if (rc != 0 && rc != kTransformDecompressFailed) return StoredBlock::Failed;
  // It deciphered with the key (its magic matched): the key is right.
  settings.run.blocks.keyOpenedBlock.store(true);
  if (rc != 0) return StoredBlock::Damaged;
  Digest got{};
  if (sha256DigestLong(plain.data(), plain.size(), got) != 1) return StoredBlock::Failed;
  return got == digest ? StoredBlock::Sound : StoredBlock::Damaged;
}

// With a wrong key every good block comes back Unopened. Until one block has opened, such a
// verdict therefore condemns nothing; after that the key is known to fit and the block itself is
// at fault.
bool storedBlockCondemned(const RunState& run, StoredBlock verdict) {
  return verdict == StoredBlock::Damaged || (verdict == StoredBlock::Unopened && run.blocks.keyOpenedBlock.load());
}

int readStoredBlock(Settings& settings, int thread, int slot, const std::string& source, std::string_view displayName,
                    std::string& stored) {
  if (const auto readObject = vault_backend_for(settings.config, slot).capabilities.readObject; readObject != nullptr) {
    // Read into stored as it is: a caller that keeps one string from block
    // to block keeps its capacity, so a block costs no allocation.
    const uint32_t rc = readObject(settings.config, source, stored, kBlockObjectCap);
    if (rc == 0) return 0;
    return rc == platform::kErrorFileNotFound ? VAULT_RC_NOT_FOUND : VAULT_RC_FAILED;
  }
  // Without this, a failed download would leave the previous block's bytes here, and readOnce
  // would count them as fetched.
  stored.clear();
  // The thread number keeps parallel downloads apart, so two calls running at once must not share
  // one.
  const std::string download = platform::joinPath(settings.config.cache, "restore-" + std::to_string(thread) + ".enc");
  int rc = vault_download(settings, thread, slot, download, source, std::string(displayName));
  if (rc == 0) rc = static_cast<int>(platform::readWholeFile(download, stored, kBlockObjectCap).code);
  removeOwnFile(download);
  return rc;
}

namespace {

// A missing object is condemned whatever the key flag says, since its absence does not depend on
// the key.
bool condemns(const RunState& run, StoredBlock verdict) {
  return verdict == StoredBlock::Missing || storedBlockCondemned(run, verdict);
}

// One read and its verdict. The judging of a first read logs its Errors
// as Debug lines: a block that is not sound is read again, and only that
// read's failure is the run's.
StoredBlock readOnce(Settings& settings, int thread, int slot, const std::string& source, std::string_view displayName,
                     const Digest& digest, std::string& stored, std::vector<uint8_t>& plain, BlockReadBack& r,
                     bool first) {
  r.result = readStoredBlock(settings, thread, slot, source, displayName, stored);
  // Added before the result is checked and summed over both reads: a 5 MiB object read twice
  // counts as 10 MiB.
  r.fetchedBytes += stored.size();
  if (r.result == VAULT_RC_NOT_FOUND) return StoredBlock::Missing;
  if (r.result != 0) return StoredBlock::Failed;
  const std::string context(displayName);
  // Held in an optional so that the quieting lasts until the return, past the if that starts it.
  // The fetch above is not covered.
  std::optional<ErrorsAsDebug> quiet;
  if (first) quiet.emplace();
  return judgeStoredBlock(settings, std::span(reinterpret_cast<const uint8_t*>(stored.data()), stored.size()), digest,
                          plain, context.c_str());
}

}  // namespace

// Reads at most twice. With a Failed verdict, a non-zero result means the fetch failed, and zero
// means the judging did or a stop came.
BlockReadBack readBackBlock(Settings& settings, int thread, int slot, const std::string& source,
                            std::string_view displayName, const Digest& digest, std::string& stored,
                            std::vector<uint8_t>& plain) {
  BlockReadBack r;
  r.verdict = readOnce(settings, thread, slot, source, displayName, digest, stored, plain, r, true);
  if (r.verdict == StoredBlock::Sound || r.verdict == StoredBlock::Failed) return r;
  if (!stopRequested(settings)) {
    logMessage(nullptr, kLogDebug, "Block [%s] in vault [%s] did not read back as its digest at its first read; it is read again",
               digestToHex(digest).c_str(), settings.config.rname[static_cast<size_t>(slot)].c_str());
    // Replaces the first read's result, stored and plain, so the caller sees only the last read.
    r.verdict = readOnce(settings, thread, slot, source, displayName, digest, stored, plain, r, false);
  }
  // A read that a stop cut short says nothing of the object.
  if (condemns(settings.run, r.verdict) && stopRequested(settings)) r.verdict = StoredBlock::Failed;
  return r;
}

// Gives the words that complete markBlockBad's messages, or null when the verdict is no ground for
// dropping the block.
const char* condemnation(const RunState& run, StoredBlock verdict) {
  if (verdict == StoredBlock::Missing) return "is missing";
  return storedBlockCondemned(run, verdict) ? "is damaged (it does not read back as its digest)" : nullptr;
}

// Gets the length by fetching and decoding the whole block, so a call costs one or two full reads.
// The length stays 0 whenever 1 is returned.
int plainBlockLength(Settings& settings, int slot, int64_t blockID, uint64_t& length) {
  length = 0;
  DigestWords words{};
  if (getBlockIDSumFromVDB(settings.catalogues, words, blockID, slot) != 0) return 1;
  const Digest digest = wordsToDigest(words);
  const std::string hex = digestToHex(digest);
  std::string stored;
  std::vector<uint8_t> plain;
  if (readBackBlock(settings, 0, slot, vault_block_object(settings.config, slot, hex), hex, digest, stored, plain)
          .verdict != StoredBlock::Sound)
    return 1;
  length = plain.size();
  return 0;
}

int markBlockBad(Settings& settings, int slot, int64_t blockID, const std::string& hex, const char* what, int level) {
  const std::string& vault = settings.config.rname[static_cast<size_t>(slot)];
  // The row goes first, so the message below reports a drop that has happened. The level applies
  // to that message only.
  if (dropBlockFromVDB(settings.catalogues, blockID, slot) != 0) {
    logMessage(nullptr, kLogError, "Block [%s] in vault [%s] %s, and it could not be dropped from the vault's records",
               hex.c_str(), vault.c_str(), what);
    return 1;
  }
  logMessage(nullptr, level,
             "Block [%s] in vault [%s] %s; it is dropped from the vault's records so that synchronization copies it "
             "from another vault or the next backup stores it again",
             hex.c_str(), vault.c_str(), what);
  return 0;
}

// Judges a copy already fetched to a local file. Without mayDrop a bad copy only returns 1,
// leaving the caller to fetch again; with it, a condemned block also loses its row.
int checkBlockCopy(Settings& settings, int slot, int64_t blockID, const std::string& file, const DigestWords& words,
                   bool mayDrop) {
  const Digest digest = wordsToDigest(words);
  const std::string hex = digestToHex(digest);
  std::string stored;
  // An unreadable local file tells nothing of the vault's object, so nothing is dropped.
  if (!platform::readWholeFile(file, stored, kBlockObjectCap).ok()) return 1;
  std::vector<uint8_t> plain;
  // A first copy that is not sound is fetched again: its Errors are not the run's.
  std::optional<ErrorsAsDebug> quiet;
  if (!mayDrop) quiet.emplace();
  const StoredBlock verdict =
      judgeStoredBlock(settings, std::span(reinterpret_cast<const uint8_t*>(stored.data()), stored.size()), digest,
                       plain, hex.c_str());
  if (verdict == StoredBlock::Sound) return 0;
  // A row that cannot be dropped is an Error there; the block is bad either way.
  if (mayDrop && storedBlockCondemned(settings.run, verdict) && !stopRequested(settings))
    (void)markBlockBad(settings, slot, blockID, hex, "is damaged (it does not read back as its digest)");
  return 1;
}

}  // namespace vorn
