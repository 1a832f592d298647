// The mark a complete, clean validation of the local vault folder leaves, so
// that the next validation of an unchanged folder need not list its names.
//
// Adding, removing or renaming a name in a folder sets the folder's
// modification and change times; a user can set the modification time back
// but not the change time. While the data folder (same device and inode)
// shows the times the mark recorded, and the vault database's Blocks rows
// give the print the mark recorded, every row still names a block the folder
// held at that validation. Cutting a block short in place leaves the folder
// as it was: each validation on the strength of a mark reads the sizes of
// one slice of the blocks, the next slice each time, so that every block's
// size is read within kListingSlices validations.
//
// The marks are kept in the value store beside the self-healing marks, one
// per vault database file, not in the database: a database that only a mark
// would change stays as it is, and is neither compacted nor archived again.
// Any doubt means no mark: a folder on a volume whose times cannot be
// trusted (network volumes), a stat that fails, a folder changed within the
// tick of the file clock it was looked at in, a clock set back since the
// mark was written, another database at the path.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/config/settings.h"
#include "engine/foundation/keys/digests.h"

namespace vorn {

// A validation on the strength of a mark reads the sizes of one block in
// this many; a block cut short is found within this many validations.
constexpr uint32_t kListingSlices = 8;

// The data folder as a validation found it, before it listed the names.
struct FolderStamp {
  uint64_t device = 0, inode = 0;
  int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
  bool operator==(const FolderStamp&) const = default;
};

// The Blocks rows as a set: the same rows give the same print, in any order.
struct BlocksPrint {
  uint64_t rows = 0, sumA = 0, sumB = 0;
  void add(int64_t blockID, const DigestWords& words, int64_t bytes);
  bool operator==(const BlocksPrint&) const = default;
};

struct ListingMark {
  FolderStamp folder;
  BlocksPrint blocks;
  int64_t writtenAt = 0;  // seconds since 1970
  uint32_t slice = 0;     // the slice whose sizes the next validation reads
};

// Is the block in the slice?
bool inListingSlice(int64_t blockID, uint32_t slice);

// The folder's stamp; false when the folder cannot be trusted to show a
// change: not a folder on a reliable local volume, a failed stat, or a
// change within the present tick of the file clock (a change later in the
// same tick would keep the times the stamp holds).
[[nodiscard]] bool takeFolderStamp(const std::string& folder, FolderStamp& stamp);

// The mark of the database's file; false when there is none, it cannot be
// read, it was made for a file at another path, or it was written later
// than now (the clock was set back since).
[[nodiscard]] bool readListingMark(const SettingsConfig& config, const DBHandle& vdb, ListingMark& mark);

// Records the mark (writtenAt set to now). A failure leaves no mark.
void writeListingMark(const SettingsConfig& config, const DBHandle& vdb, ListingMark mark);

// Forgets the database's mark: its next validation lists the folder. A
// synchronisation the user asks for drops every mark first, so that it lists
// each vault whole.
void dropListingMark(const SettingsConfig& config, const DBHandle& vdb);

}  // namespace vorn
