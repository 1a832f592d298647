// The vault databases: per vault slot, the blocks stored in that vault
// (Blocks) and which blocks make up which file content (Inodes).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/config/db_handle.h"
#include "engine/foundation/keys/digests.h"

namespace vorn {

struct SettingsCatalogues;
class DBStatement;

// "vault%02u%02u.db": the file name of a slot's database (slot, method code).
[[nodiscard]] std::string vaultDBFileName(unsigned slot, unsigned method);

// Opens (creating or upgrading) a vault database at path into h; journalType
// is INI dbjournal, onDisk INI conservememory. 0, or the SQLite code of the
// failed open or required step (the handle is then closed).
[[nodiscard]] int openVaultDB(const std::string& path, DBHandle& h, int journalType, bool onDisk);
[[nodiscard]] int createVaultIndexes(DBHandle& h);

// The number of Blocks rows of the vault database file at path, read
// without opening it for the run: 0 when there is no such file (or an empty
// one), -1 when it cannot be read.
[[nodiscard]] int64_t countRecordedBlocks(const std::string& path);

// All queries run on s.catalogues.vaultDB[slot]; a slot out of range or not open answers
// with a query error.

// The digest words of a block: 0 when Blocks holds it, else 1 (words zero; a
// query error is logged, an absent block is not).
[[nodiscard]] int getBlockIDSumFromVDB(SettingsCatalogues& catalogues, DigestWords& words, int64_t blockID, int slot);

// The block identifiers of a content in block-number order: blocks[n] is the
// block numbered n. 0, or 1 on a query error and when the numbers are not
// exactly 0..count-1 each with one block (a hole or a conflict would restore
// wrong data); blocks is then empty. A map that holds two cuts of the
// content (rows of a later cut recorded over the first by an older engine)
// gives the first cut, which was written whole (logged).
[[nodiscard]] int getInodeBlocksFromVDB(SettingsCatalogues& catalogues, int64_t inodeID, std::vector<int64_t>& blocks,
                                        int slot);

// Reads a content's map from a statement that yields its (blocknum, blockID)
// rows, distinct, in block-number order: 0 with blocks[n] the block
// numbered n; kBlockMapHole or kBlockMapConflict when the numbers are not
// exactly 0..count-1 each with one block (blocks then holds the ones before
// the fault); or the SQLite code.
constexpr int kBlockMapHole = -1;
constexpr int kBlockMapConflict = -2;
[[nodiscard]] int readBlockMap(DBStatement& st, std::vector<int64_t>& blocks);

// Adds a block unless Blocks holds its identifier already: 0 (present or
// inserted) or 1. The check and the insert are one statement, so threads that
// race with the same block leave one row.
[[nodiscard]] int insertBlockInVDB(SettingsCatalogues& catalogues, const DigestWords& words, int64_t blockID,
                                   int64_t rh, int64_t bytes, int slot);

// Drops the block's Blocks row: the vault no longer counts as holding it (its
// object is missing or damaged), so that the next synchronisation copies it
// from a vault that holds it, or the next backup stores it again. The
// Inodes rows that use it stay. 0 (dropped, or no row), or 1 on a query
// error (logged).
[[nodiscard]] int dropBlockFromVDB(SettingsCatalogues& catalogues, int64_t blockID, int slot);

// found = 1 when Inodes lists the content. 0, or 1 on a query error.
[[nodiscard]] int isInodeInVDB(SettingsCatalogues& catalogues, int64_t inodeID, int& found, int slot);

}  // namespace vorn
