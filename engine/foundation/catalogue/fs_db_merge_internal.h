// The merge's clock and progress texts, and its reads of the scan list and
// of Files, shared by its phases only.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorn {

struct Settings;
struct RunState;

enum MergePhase : int { kMergeAgeing = 0, kMergeForceFull = 1, kMergeNewFiles = 2, kMergePhases = 3 };

// "Now" by the run's clock, a local standard time FILETIME.
[[nodiscard]] int64_t mergeNow(const RunState& run);
// The session's stage text (return code 0), through the installed sink.
void mergeStage(Settings& s, const std::string& text);

// Progress of a phase after processed of n files, looked at every
// (n / 10,000 + 1)-th file: a new stage text made from format (one %0.2f,
// the percentage, never above 100) goes out when its key (the integer part of
// percentage x 0.97) differs from the phase's last one and at least two
// seconds have passed since the phase last sent one; otherwise, with
// touchOtherwise, the session is touched. The text sent, or "".
std::string mergeProgress(Settings& s, MergePhase phase, uint64_t processed, uint64_t n, const char* format,
                          bool touchOtherwise);

// One scanned file as the merge compares it with the versions of Files.
struct ScannedRow {
  int64_t rowid = 0, fileID = 0, bytes = 0, date = 0, permission = 0;
  bool hasBytes = false, hasDate = false;  // NULL matches no version
  bool permitted = false;                  // a value other than 0: the matching versions take it
  bool matched = false;                    // a version has its size and date (surveyFiles)
};

// A file of the list and where its row is.
struct ScannedSlot {
  int64_t fileID = 0;
  uint32_t row = 0;  // an index into rows plus one; 0 when the slot is free
};

// The scan list read once: each file once, with the values of its last row
// (the one the dedupe keeps), found by its file in one probe.
struct ScanListRows {
  std::vector<ScannedRow> rows;    // in the list's order
  std::vector<ScannedSlot> slots;  // a power of two of them, at most half used
  bool duplicates = false;         // the table lists a file more than once
  int64_t bytes = 0;               // SUM(bytes) of rows, when summed
  bool summed = false;             // false: the sum overflows
};

// The row of fileID, or null.
ScannedRow* findScanned(ScanListRows& list, int64_t fileID);

// Reads ScanFileList whole. False when the list cannot be read or holds a
// value other than an integer or NULL, or a NULL file: only those compare in
// memory exactly as SQLite compares them, and the statements decide then.
[[nodiscard]] bool readScanList(sqlite3* db, ScanListRows& out);

// One version whose permission is refreshed: its rowid and its new value.
struct PermissionChange {
  int64_t rowid, permission;
};

// What one read of Files, in its own order, finds for the merge's phases.
struct FilesSurvey {
  // The versions whose size and date match their scanned file's (fuzzily
  // with fuzzydates: equal above bit 11) and whose permission differs from
  // the file's value other than 0.
  std::vector<PermissionChange> permissions;
  bool reappeared = false;  // a current version (shareBytes -1) of a listed file has a delete date
  bool unlisted = false;    // a current version whose file the list does not hold (or NULL)
};

// Reads Files once; marks the listed files a version matches (size and
// date as for permissions). False as for readScanList: the statements
// decide then, and the marks are not to be used.
[[nodiscard]] bool surveyFiles(sqlite3* db, bool fuzzy, ScanListRows& list, FilesSurvey& out);

}  // namespace vorn
