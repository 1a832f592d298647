// The fixed sentences with which backup and restore runs report their
// progress in the session log, and the byte-count and duration texts they
// (and the e-mail report, the storage accounting, the synchronisation) use.
//
// Each log* function logs its lines with no context at the caller's level
// (backup runs pass 10, restores 11, the scan 17); the *Text functions give
// the same texts for writers that put lines into the log themselves.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

struct SettingsConfig;

// Bytes, KB, MB with one decimal, GB with two (no larger unit); the base is
// 1024 when the configuration's powersoftwo is set, else 1000. Decimals round half up.
std::string formatByteSize(const SettingsConfig& config, uint64_t bytes);
// "%0.03f seconds" below a minute, "m:ss minutes" below an hour, else
// "h:mm:ss hours" (whole units, cut, not rounded).
std::string formatDuration(double seconds);

std::string backupStartText(const SettingsConfig& config, int64_t files, uint64_t bytes, int64_t links);
std::string restoreStartText(const SettingsConfig& config, int64_t files, uint64_t bytes, int64_t links);
// modifyTime is a Windows file time (100 ns since 1601) shown as it is,
// without a time-zone conversion.
std::string backupFileLineText(const SettingsConfig& config, int level, std::string_view name, uint64_t fileBytes,
                               uint64_t transferredBytes, uint64_t storedBytes, double seconds, int64_t number,
                               int64_t count, uint64_t modifyTime);
std::string backupLinkLineText(int level, std::string_view name, std::string_view target, int64_t number,
                               int64_t count, uint64_t modifyTime);
std::string restoreFileLineText(const SettingsConfig& config, int level, std::string_view name, uint64_t fileBytes,
                                uint64_t transferredBytes, double seconds, int64_t number, int64_t count);
// The lines of the closing summaries (none when there was nothing to do).
std::vector<std::string> backupSummaryLines(const SettingsConfig& config, int64_t filesDone, int64_t filesTotal,
                                            int64_t filesFailed, uint64_t bytesProcessed, uint64_t bytesTotal,
                                            uint64_t bytesTransferred, uint64_t bytesStored, double seconds,
                                            int64_t links);
std::vector<std::string> restoreSummaryLines(const SettingsConfig& config, int64_t filesRestored, int64_t filesTotal,
                                             int64_t filesFailed, uint64_t bytesProcessed,
                                             uint64_t bytesTransferred, uint64_t bytesTotal, double seconds);
// The delta-differential savings in per cent, kept inside (0, 100).
double savingsPercent(uint64_t transferredBytes, uint64_t storedBytes);

void logBackupStart(const SettingsConfig& config, int level, int64_t files, uint64_t bytes, int64_t links);
void logRestoreStart(const SettingsConfig& config, int level, int64_t files, uint64_t bytes, int64_t links,
                     std::string_view title);
void logBackupFileLine(const SettingsConfig& config, int level, std::string_view name, uint64_t fileBytes,
                       uint64_t transferredBytes, uint64_t storedBytes, double seconds, int64_t number,
                       int64_t count, uint64_t modifyTime);
void logBackupLinkLine(const SettingsConfig& config, int level, std::string_view name, std::string_view target,
                       int64_t number, int64_t count, uint64_t modifyTime);
void logRestoreFileLine(const SettingsConfig& config, int level, std::string_view name, uint64_t fileBytes,
                        uint64_t transferredBytes, double seconds, int64_t number, int64_t count);
void logBackupSummary(const SettingsConfig& config, int level, int64_t filesDone, int64_t filesTotal,
                      int64_t filesFailed, uint64_t bytesProcessed, uint64_t bytesTotal, uint64_t bytesTransferred,
                      uint64_t bytesStored, double seconds, int64_t links);
void logRestoreSummary(const SettingsConfig& config, int level, int64_t filesRestored, int64_t filesTotal,
                       int64_t filesFailed, uint64_t bytesProcessed, uint64_t bytesTransferred, uint64_t bytesTotal,
                       double seconds);
// A separator line and the count of selected files that cannot be opened;
// nothing when count is 0.
void logUnreadableFiles(const SettingsConfig& config, int level, int64_t count);

}  // namespace vorn
