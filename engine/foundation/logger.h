// The engine's logger: every message goes through logMessage.
//
// Formats are printf-style over UTF-8 text ("%s" where the design shows "%ls").
#pragma once
#include <cstdint>
#include <string>

namespace vorn {

enum LogLevel : int {
  kLogNone = 0,
  kLogFatal = 1,
  kLogError = 2,
  kLogWarning = 3,
  kLogInfo = 4,
  kLogDebug = 5,
  kLogSystem = 6,
  kLogLog = 7,
  kLogInterrupt = 8,
  kLogNote = 9,
  kLogBackup = 10,
  kLogRestore = 11,
  kLogLocal = 12,
  kLogS3 = 13,
  kLogFTP = 14,
  kLogSFTP = 15,
  kLogVORN = 16,
  kLogScan = 17,
  kLogVault = 18,
  kLogData = 19,
  kLogNetwork = 20,
  kLogBegin = 21,
  kLogEnd = 22,
  kLogUpgrade = 23,
  kLogStatus = 24,
  kLogBlackout = 25,
  kLogShare = 26,
  kLogRetention = 27,
  kLogSync = 28,
};

// context names the file or item the message concerns (or null); it becomes
// the fname of the Message row.
void logMessage(const char* context, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace vorn
