#include <sqlite3.h>

#include <array>
#include <vector>

#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db_merge_internal.h"

namespace vorn {

namespace {

// The values as integers with the NULLs apart. False when one holds another
// type: only integers and NULL compare in memory exactly as SQLite compares
// them.
template <size_t N>
bool integerValues(sqlite3_value** in, std::array<int64_t, N>& values, std::array<bool, N>& nulls) {
  for (size_t i = 0; i < N; ++i) {
    const int type = sqlite3_value_type(in[i]);
    if (type != SQLITE_INTEGER && type != SQLITE_NULL) return false;
    nulls[i] = type == SQLITE_NULL;
    values[i] = nulls[i] ? 0 : sqlite3_value_int64(in[i]);
  }
  return true;
}

size_t slotOf(int64_t fileID, size_t mask) {
  return static_cast<size_t>((static_cast<uint64_t>(fileID) * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
}

// Fills the slots over the rows; of two rows of one file the slot keeps the
// later (the higher rowid), and duplicates is set.
void indexRows(ScanListRows& list) {
  size_t size = 16;
  while (size < list.rows.size() * 2) size *= 2;
  list.slots.assign(size, ScannedSlot{});
  for (size_t i = 0; i < list.rows.size(); ++i) {
    const int64_t fileID = list.rows[i].fileID;
    size_t at = slotOf(fileID, size - 1);
    while (list.slots[at].row != 0 && list.slots[at].fileID != fileID) at = (at + 1) & (size - 1);
    ScannedSlot& slot = list.slots[at];
    if (slot.row != 0) {
      list.duplicates = true;
      if (list.rows[slot.row - 1].rowid > list.rows[i].rowid) continue;
    }
    slot = {fileID, static_cast<uint32_t>(i + 1)};
  }
}

// Keeps the rows the slots name, in their order, and names them again.
void keepIndexedRows(ScanListRows& list) {
  std::vector<bool> kept(list.rows.size(), false);
  for (const ScannedSlot& slot : list.slots)
    if (slot.row != 0) kept[slot.row - 1] = true;
  size_t at = 0;
  for (size_t i = 0; i < list.rows.size(); ++i)
    if (kept[i]) list.rows[at++] = list.rows[i];
  list.rows.resize(at);
  indexRows(list);
}

// Takes a row of the list (rowid, fileID, bytes, date, permission).
bool takeScanned(ScanListRows& out, sqlite3_value** values) {
  std::array<int64_t, 5> v{};
  std::array<bool, 5> null{};
  // A NULL file is one group of its own to the dedupe and no file to the
  // comparisons: the statements handle it.
  if (!integerValues(values, v, null) || null[1]) return false;
  out.rows.push_back({v[0], v[1], v[2], v[3], v[4], !null[2], !null[3], !null[4] && v[4] != 0, false});
  return true;
}

// Takes a version (rowid, fileID, bytes, date, permission, shareBytes,
// delete_date) into the survey.
bool takeVersion(bool fuzzy, ScanListRows& list, FilesSurvey& out, sqlite3_value** values) {
  std::array<int64_t, 7> v{};
  std::array<bool, 7> null{};
  if (!integerValues(values, v, null)) return false;
  ScannedRow* t = null[1] ? nullptr : findScanned(list, v[1]);
  if (!null[5] && v[5] == -1) {  // a current version
    if (t == nullptr)
      out.unlisted = true;
    else if (!null[6] && v[6] != 0)
      out.reappeared = true;
  }
  if (t == nullptr || !t->hasBytes || !t->hasDate || null[2] || null[3] || t->bytes != v[2]) return true;
  if (fuzzy ? (t->date >> 11) != (v[3] >> 11) : t->date != v[3]) return true;
  t->matched = true;
  if (t->permitted && (null[4] || v[4] != t->permission)) out.permissions.push_back({v[0], t->permission});
  return true;
}

}  // namespace

ScannedRow* findScanned(ScanListRows& list, int64_t fileID) {
  if (list.slots.empty()) return nullptr;
  const size_t mask = list.slots.size() - 1;
  for (size_t at = slotOf(fileID, mask); list.slots[at].row != 0; at = (at + 1) & mask)
    if (list.slots[at].fileID == fileID) return &list.rows[list.slots[at].row - 1];
  return nullptr;
}

bool readScanList(sqlite3* db, ScanListRows& out) {
  out = ScanListRows{};
  const RowTake take = [&out](sqlite3_value** values) { return takeScanned(out, values); };
  if (!eachRow(db, "rowid,fileID,bytes,date,permission", 5, "FROM ScanFileList;", take)) return false;
  indexRows(out);
  if (out.duplicates) keepIndexedRows(out);
  // SUM(bytes) fails on an overflow: the statement then says so.
  out.summed = true;
  for (const ScannedRow& row : out.rows)
    if (row.hasBytes && __builtin_add_overflow(out.bytes, row.bytes, &out.bytes)) out.summed = false;
  return true;
}

bool surveyFiles(sqlite3* db, bool fuzzy, ScanListRows& list, FilesSurvey& out) {
  out = FilesSurvey{};
  const RowTake take = [&](sqlite3_value** values) { return takeVersion(fuzzy, list, out, values); };
  return eachRow(db, "rowid,fileID,bytes,date,permission,shareBytes,delete_date", 7, "FROM Files;", take);
}

}  // namespace vorn
