/*
 * Checks the file catalogue and the vault databases by comparing row counts, reading them with
 * SELECT queries only. The distinct inode count of the file catalogue is taken first, then each
 * counted vault is queried, judged on its own and held against that count. The figures of each
 * vault are kept until the loop ends, so that neighbouring vaults can then be compared with each
 * other. Queries that fail are counted as problems too, and the result is the number of problems
 * found, or an exception code.
 */
#include "engine/vaults/upkeep/validation/catalogue_check.h"

#include <sqlite3.h>

#include <string>
#include <vector>

#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/vaults/upkeep/accounting/storage_accounting.h"
#include "engine/vaults/core/vault_backend.h"

namespace vorn {

namespace {

// One or two counts of one query; known only when the query ran to its row.
struct Counts {
  uint64_t first = 0, second = 0;
  // Starts as an error code, so counts that were never queried, or were asked of a null handle,
  // are not known.
  int rc = SQLITE_MISUSE;
  bool known() const { return rc == 0; }
};

// The figures of one vault, filled by queryVault and read again by crossCheck. In contents,
// references and blocks, first is the distinct count and second the total; the suspect counts use
// first alone.
struct VaultCheck {
  int slot = 0;
  std::string path;
  Counts contents, suspectContents, references, suspectReferences, blocks, suspectBlocks;
};

struct Report {
  // Errors and warnings both add to this, so a warning alone already makes the result of the
  // checks non-zero.
  int problems = 0;
  void warn(const char* format, auto... args) {
    logMessage(nullptr, kLogError, format, args...);
    ++problems;
  }
  void warning(const char* format, auto... args) {
    logMessage(nullptr, kLogWarning, format, args...);
    ++problems;
  }
};

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Runs a COUNT query: 0 with the counts, or the SQLite code of the prepare or
// step that failed. A query that prepares and yields no row leaves 0 counts.
Counts count(sqlite3* db, const char* sql) {
  Counts c;
  if (db == nullptr) return c;
  DBStatement st(db, sql);
  if (!st.ok()) {
    // A statement that is not ok must never leave rc at 0, because 0 means the counts are known.
    c.rc = st.prepareResult() != 0 ? st.prepareResult() : SQLITE_ERROR;
    return c;
  }
  const int step = st.step();
  if (step == SQLITE_ROW) {
    // A negative value is held at 0, since the cast would turn -1 into the largest 64-bit number.
    c.first = st.int64At(0) < 0 ? 0 : static_cast<uint64_t>(st.int64At(0));
    // The suspect queries return one column, so second stays 0 for them.
    if (sqlite3_column_count(st.get()) > 1) c.second = st.int64At(1) < 0 ? 0 : static_cast<uint64_t>(st.int64At(1));
  } else if (step != SQLITE_DONE) {
    c.rc = step;
    return c;
  }
  // Reached after a row and also after SQLITE_DONE without one.
  c.rc = 0;
  return c;
}

// Hands its first counts back through fsContents, which every vault is later compared with. If
// that query fails, the problem is counted here and the later comparisons stay silent.
void checkFSDB(SettingsCatalogues& catalogues, Report& r, Counts& fsContents) {
  const char* path = catalogues.fsDB.path.c_str();
  logMessage(nullptr, kLogInfo, "Checking %s", path);
  // Three rows with inodeID 7, 7 and 9 give first = 2 and second = 3; NULL ids are counted in
  // neither.
  fsContents = count(catalogues.fsDB.db, "SELECT COUNT(DISTINCT inodeID),COUNT(inodeID) FROM Files;");
  if (!fsContents.known()) {
    r.warn("   ! Skipping check 1 on %s", path);
  } else {
    logMessage(nullptr, kLogInfo, "   %llu DISTINCT inodes found in %s", ull(fsContents.first), path);
    logMessage(nullptr, kLogInfo, "   %llu inodes found in %s", ull(fsContents.second), path);
  }
  // Runs even when the first query failed, so an unreadable file catalogue counts as two problems.
  const Counts suspects = count(catalogues.fsDB.db, "SELECT COUNT(*) FROM Files WHERE inodeID=0 OR inodeID=-1;");
  if (!suspects.known())
    r.warn("   ! Skipping check 2 on %s", path);
  else if (suspects.first > 0)
    r.warn("   ! %llu SUSPECT inodes found in %s", ull(suspects.first), path);
  else
    logMessage(nullptr, kLogInfo, "   PASS: All inodes appear reasonable in %s", path);
}

// A pair of counts with its two lines, or the skip line of a failed query.
void pairLines(Report& r, const Counts& c, const char* path, int check, const char* distinctText,
               const char* totalText) {
  // Both texts are used as formats and must take a %llu and then a %s, in that order.
  if (!c.known()) {
    r.warn("   ! Skipping check %d on %s because SQL %d", check, path, c.rc);
    return;
  }
  logMessage(nullptr, kLogInfo, distinctText, ull(c.first), path);
  logMessage(nullptr, kLogInfo, totalText, ull(c.second), path);
}

void suspectLine(Report& r, const Counts& c, const char* path, const char* failText, const char* passText) {
  if (!c.known()) return;  // its skip line was written with the queries
  if (c.first > 0)
    r.warn(failText, ull(c.first), path);
  else
    logMessage(nullptr, kLogInfo, passText, path);
}

// Both sides known: the PASS line or the "!" line.
void agreementLine(Report& r, const Counts& a, uint64_t av, const Counts& b, uint64_t bv, const char* path,
                   const char* passText, const char* failText) {
  // No line is needed for an unknown side: its failed query was already counted when it ran. The
  // Counts serve only for this test, while av and bv carry the figure to compare, either the
  // distinct one or the total.
  if (!a.known() || !b.known()) return;
  if (av == bv)
    logMessage(nullptr, kLogInfo, passText, path);
  else
    r.warn(failText, path);
}

// Runs all six queries before any verdict is given. Each failed one is counted here, which lets
// suspectLine and agreementLine pass over it; a null handle therefore gives six problems.
void queryVault(sqlite3* db, VaultCheck& v, Report& r) {
  const char* path = v.path.c_str();
  v.contents = count(db, "SELECT COUNT(DISTINCT inodeID),COUNT(inodeID) FROM Inodes;");
  pairLines(r, v.contents, path, 1, "   %llu DISTINCT inodes found in %s", "   %llu inodes found in %s");
  v.suspectContents = count(db, "SELECT COUNT(*) FROM Inodes WHERE inodeID=0 OR inodeID=-1;");
  if (!v.suspectContents.known()) r.warn("   ! Skipping check 3 on %s", path);
  // Inodes has a row for each use of a block: rows (5, 10), (5, 11) and (6, 10) of inodeID and
  // blockID give 2 distinct blocks and 3 uses.
  v.references = count(db, "SELECT COUNT(DISTINCT blockID),COUNT(blockID) FROM Inodes;");
  pairLines(r, v.references, path, 1, "   %llu DISTINCT Inodes.blocks found in %s", "   %llu Inodes.blocks found in %s");
  v.suspectReferences = count(db, "SELECT COUNT(*) FROM Inodes WHERE blockID=0 OR blockID=-1;");
  if (!v.suspectReferences.known()) r.warn("   ! Skipping check 4 on %s", path);
  v.blocks = count(db, "SELECT COUNT(DISTINCT blockID),COUNT(blockID) FROM Blocks;");
  pairLines(r, v.blocks, path, 2, "   %llu DISTINCT Blocks.blocks found in %s", "   %llu Blocks.blocks found in %s");
  v.suspectBlocks = count(db, "SELECT COUNT(*) FROM Blocks WHERE blockID=0 OR blockID=-1;");
  if (!v.suspectBlocks.known()) r.warn("   ! Skipping check 5 on %s", path);
}

// Each content whose map gives one block number two blocks (rows of a later
// cut recorded over the first by an earlier engine): a Warning line each,
// with the vault, counted. Self-healing trims such a map to its first cut
// when that cut is whole, and drops it otherwise.
void mixedMapLines(sqlite3* db, const VaultCheck& v, Report& r) {
  // If inodeID 5 has blocks 10 and 12 under the same blocknum, the group counts 2 and the content
  // is listed. The same block recorded twice counts 1 and is not. The outer DISTINCT gives one
  // line for a content however many of its block numbers are mixed.
  static constexpr const char* kMixed =
      "SELECT DISTINCT inodeID FROM (SELECT inodeID FROM Inodes GROUP BY inodeID,blocknum HAVING COUNT(DISTINCT "
      "blockID)>1) ORDER BY inodeID;";
  const char* path = v.path.c_str();
  // Silent, because queryVault has already counted a null handle in its own queries.
  if (db == nullptr) return;
  DBStatement st(db, kMixed);
  // The ROW value is only a start that the first step replaces. A failed prepare keeps its code,
  // skips the loop and is reported below.
  int rc = st.ok() ? SQLITE_ROW : st.prepareResult();
  while (st.ok() && (rc = st.step()) == SQLITE_ROW)
    r.warning("   ! inodeID [%lld] in %s has a mixed block map (two cuts of its content)",
              static_cast<long long>(st.int64At(0)), path);
  // Only SQLITE_DONE proves that the scan reached its end; an error part of the way adds one
  // problem to those of the contents already listed.
  if (rc != SQLITE_DONE) r.warn("   ! Skipping check 6 on %s because SQL %d", path, rc);
}

void checkVault(Settings& s, VaultCheck& v, const Counts& fsContents, Report& r) {
  const char* path = v.path.c_str();
  logLineBreak();
  logMessage(nullptr, kLogInfo, "Checking %s", path);
  logMessage(nullptr, kLogInfo,
             "   NOTE: inode counts below for this DB should be identical with fsdb inode counts above as well as all "
             "other DB inode counts");
  logMessage(nullptr, kLogInfo,
             "   NOTE: block counts below for this DB should be identical within this DB as well as across all other "
             "other DBs");
  // Has to come first: the lines that follow only read what this puts into v.
  queryVault(s.catalogues.vaultDB[static_cast<size_t>(v.slot)].db, v, r);
  suspectLine(r, v.suspectContents, path, "   ! %llu SUSPECT inodes found in %s",
              "   PASS: All inodes appear reasonable in %s");
  suspectLine(r, v.suspectReferences, path, "   ! %llu SUSPECT Inode.blocks found in %s",
              "   PASS: All Inode.blocks appear reasonable in %s");
  suspectLine(r, v.suspectBlocks, path, "   ! %llu SUSPECT Block.blocks found in %s",
              "   PASS: All Block.blocks appear reasonable in %s");
  mixedMapLines(s.catalogues.vaultDB[static_cast<size_t>(v.slot)].db, v, r);
  // Distinct counts are compared because Inodes repeats a content's inodeID for each of its
  // blocks, so the totals of the two tables need not agree.
  agreementLine(r, fsContents, fsContents.first, v.contents, v.contents.first, path,
                "   PASS: DISTINCT FSDB.inodes is consistent with DISTINCT inodes in %s",
                "   ! DISTINCT FSDB.inodes does not match count of DISTINCT inodes in %s");
  // A block used by several contents, or several times by one, is one
  // Blocks row: each block referenced has its row, and each row a use.
  agreementLine(r, v.references, v.references.first, v.blocks, v.blocks.second, path,
                "   PASS: Inodes.blocks is consistent with Block.blocks in %s",
                "   ! Inodes.blocks does not match Block.blocks in %s");
  // Read with the check above, this separates duplicate rows from missing ones. With blocks 10 and
  // 11 referenced and Blocks holding 10, 11 and 11, the totals check fails at 2 against 3 while
  // this one passes at 2 against 2.
  agreementLine(r, v.references, v.references.first, v.blocks, v.blocks.first, path,
                "   PASS: DISTINCT Inodes.blocks is consistent with DISTINCT Block.blocks in %s",
                "   ! DISTINCT Inodes.blocks does not match DISTINCT Block.blocks in %s");
}

// One FAIL line when the two figures differ. Returns the failures written.
int crossFail(bool differ, const char* text, const char* path, const char* previous) {
  // The failure is returned and not added to the Report, so the caller must sum it.
  if (!differ) return 0;
  logMessage(nullptr, kLogError, text, path, previous);
  return 1;
}

// The FAIL lines of one pair; a pair whose counts could not all be read
// cannot be vouched for and fails as such.
int crossCheck(const VaultCheck& v, const VaultCheck& previous) {
  const char* a = v.path.c_str();
  const char* b = previous.path.c_str();
  logLineBreak();
  logMessage(nullptr, kLogInfo, "Cross checking vault DB %s with %s", a, b);
  // Tested before any comparison, since the zeros of two failed queries would otherwise look
  // equal. Such a pair counts as one failure; a readable pair can give up to four.
  if (!v.contents.known() || !v.blocks.known() || !previous.contents.known() || !previous.blocks.known())
    return crossFail(true, "FAIL: counts of %s could not be read to compare with %s", a, b);
  int failures = 0;
  failures += crossFail(v.contents.second != previous.contents.second,
                        "FAIL: inodes count in %s does not match inodes count in %s", a, b);
  failures += crossFail(v.contents.first != previous.contents.first,
                        "FAIL: DISTINCT inodes count in %s does not match DISTINCT count of inodes in %s", a, b);
  failures += crossFail(v.blocks.second != previous.blocks.second,
                        "FAIL: Inodes.blocks in %s does not match Inodes.blocks in %s", a, b);
  failures += crossFail(v.blocks.first != previous.blocks.first,
                        "FAIL: DISTINCT Inodes.blocks in %s does not match DISTINCT Inodes.blocks in %s", a, b);
  if (failures == 0) logMessage(nullptr, kLogInfo, "PASS: Counts consistent between Vault DBs %s and %s", a, b);
  return failures;
}

int runChecks(Settings& s) {
  Report r;
  logMessage(nullptr, kLogInfo, "Checking DBs");
  logLineBreak();
  Counts fsContents;
  checkFSDB(s.catalogues, r, fsContents);
  std::vector<VaultCheck> vaults;
  for (int slot = 0; slot < kVaultSlots; ++slot) {
    if (!storageCountedSlot(s.config, slot)) continue;
    VaultCheck v;
    v.slot = slot;
    v.path = s.catalogues.vaultDB[static_cast<size_t>(slot)].path;
    // The path only labels the log lines, as the database itself is reached by slot; the
    // configured name stands in when there is none.
    if (v.path.empty()) v.path = s.config.rname[static_cast<size_t>(slot)];
    checkVault(s, v, fsContents, r);
    // Moved only after checkVault has filled it, because crossCheck needs the counts.
    vaults.push_back(std::move(v));
  }
  int failures = 0;
  // Each vault is compared with the one before it: slots 0, 3 and 5 give the pairs 3 with 0 and 5
  // with 3. Equality carries along the chain, so if all pairs pass, all vaults agree. With fewer
  // than two vaults nothing is compared and the PASS line is written.
  for (size_t i = 1; i < vaults.size(); ++i) failures += crossCheck(vaults[i], vaults[i - 1]);
  if (failures > 0)
    logMessage(nullptr, kLogError, "FAIL: %d errors encountered in cross checking all Vault DBs", failures);
  else
    logMessage(nullptr, kLogInfo, "PASS: Vault DB cross check consistency appears good");
  // Two problems and one cross-check failure give 3; the summary line above counts only the
  // cross-check failures and is not itself counted.
  const int result = r.problems + failures;
  logLineBreak();
  logMessage(nullptr, kLogInfo, "DB checks complete, result %d", result);
  return result;
}

}  // namespace

// Returns 0 when nothing was found. An exception ends the checks early, and its code replaces the
// count gathered so far.
int checkDBs(Settings& s) {
  try {
    return runChecks(s);
  } catch (...) {
    logCaughtException("checkDBs");
    logMessage(nullptr, kLogError, "TRAP in checkDBs()");
    return platform::code(platform::Result::Exception);
  }
}

}  // namespace vorn
