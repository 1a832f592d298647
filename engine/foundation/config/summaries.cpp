/*
 * Words the progress and summary messages of backup and restore runs and sends them to the log.
 * The functions that return text only format their arguments, while their log counterparts pass
 * the same arguments on and write the result at the given level. Sizes and durations go through
 * two shared formatters, so the messages agree in units and rounding. The configuration affects
 * only the unit base and the word used for storage. A summary with nothing to count is an empty
 * list, which logs nothing.
 */
#include "engine/foundation/config/summaries.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "engine/foundation/config/settings.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/printf_text.h"
#include "engine/foundation/time/file_time.h"

namespace vorn {

namespace {

// The text is passed as an argument to "%s" and not as the format itself, because file names may
// contain percent signs.
void logText(int level, const std::string& text) { logMessage(nullptr, level, "%s", text.c_str()); }

// The whole units and the remainder rounded half up to 1/scale of a unit,
// carried into the whole number when it rounds up to a full unit.
void splitRounded(uint64_t bytes, uint64_t unit, uint64_t scale, unsigned long long& whole,
                  unsigned long long& fraction) {
  // With a unit of 1,000,000 and a scale of 10, 1,960,000 bytes give whole 1 and (9,600,000 +
  // 500,000) / 1,000,000 = 10 tenths. That equals the scale, so the carry below turns it into 2
  // and 0, printed as "2.0" where it would otherwise read "1.10".
  whole = bytes / unit;
  fraction = ((bytes % unit) * scale + unit / 2) / unit;
  if (fraction == scale) {
    ++whole;
    fraction = 0;
  }
}

// A duration part cut to an integer; NaN and absurd values stay printable.
int wholeSeconds(double seconds) {
  // Written as a negated comparison so that NaN, for which every ordering test is false, lands
  // here together with zero and negative values.
  if (!(seconds > 0)) return 0;
  // Converting a double beyond the range of int is undefined behaviour, so large values and
  // infinity are capped before the cast.
  if (seconds >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(seconds);
}

// Gives the field width for a running number, so that the numbers of one run line up: with a count
// of 120 the width is 3 and file 7 shows as "[  7]".
int digits(int64_t value) { return static_cast<int>(textf("%lld", static_cast<long long>(value)).size()); }

// "   Backup [  7] "name" with modify date [...]" up to the date's bracket;
// the word is left out when the label already says it.
std::string backupLineHead(int level, std::string_view name, int64_t number, int64_t count, uint64_t modifyTime) {
  CivilTime t = civilFromFileTime(static_cast<int64_t>(modifyTime));
  return textf("   %s[%*lld] \"%.*s\" with modify date [%04d/%02d/%02d %02d:%02d:%02d]",
               level == kLogBackup ? "" : "Backup ", digits(count), static_cast<long long>(number),
               static_cast<int>(name.size()), name.data(), t.year, t.month, t.day, t.hour, t.minute, t.second);
}

const char* storageWord(const SettingsConfig& config) {
  return config.compression != 0 ? "compressed-storage" : "storage";
}

// Returns an empty string for no links, so callers can append it without a test. The leading space
// belongs to the suffix.
std::string linksSuffix(int64_t links) {
  if (links == 1) return " (including 1 link)";
  if (links > 1) return textf(" (including %lld links)", static_cast<long long>(links));
  return {};
}

}  // namespace

// The unit is chosen from the exact size, before rounding. With base 1000, 1,999 bytes are cut to
// "1 KB", 1,960,000 are rounded to "2.0 MB" and 1,500,000,000 give "1.50 GB". There is no unit
// above GB, so larger sizes just get more digits.
std::string formatByteSize(const SettingsConfig& config, uint64_t bytes) {
  const uint64_t b = config.powersoftwo != 0 ? 1024 : 1000;
  unsigned long long whole = 0, fraction = 0;
  if (bytes < b) return textf("%llu bytes", static_cast<unsigned long long>(bytes));
  if (bytes < b * b) return textf("%llu KB", static_cast<unsigned long long>(bytes / b));
  if (bytes < b * b * b) {
    splitRounded(bytes, b * b, 10, whole, fraction);
    return textf("%llu.%01llu MB", whole, fraction);
  }
  splitRounded(bytes, b * b * b, 100, whole, fraction);
  return textf("%llu.%02llu GB", whole, fraction);
}

std::string formatDuration(double seconds) {
  // Without this, NaN would fail both range tests below and be printed as "0:00:00 hours".
  if (std::isnan(seconds)) seconds = 0;
  if (seconds < 60) return textf("%0.03f seconds", seconds);
  // From a minute up the fraction is dropped, not rounded: 125.7 seconds print as "2:05 minutes"
  // and 3725.9 as "1:02:05 hours".
  int total = wholeSeconds(seconds);
  if (seconds < 3600) return textf("%d:%02d minutes", total / 60, total % 60);
  return textf("%d:%02d:%02d hours", total / 3600, total % 3600 / 60, total % 60);
}

// The share of the stored size that did not have to be sent: 250 of 1000 bytes transferred is 75.
// The result is held inside the open range from 0 to 100, so sending nothing gives 99.99 and
// sending more than was stored gives 0.01. storedBytes must not be 0; backupFileLineText takes its
// link branch in that case.
double savingsPercent(uint64_t transferredBytes, uint64_t storedBytes) {
  double savings = 100.0 - 100.0 * static_cast<double>(transferredBytes) / static_cast<double>(storedBytes);
  if (savings >= 100.0) return 99.99;
  if (savings <= 0.0) return 0.01;
  return savings;
}

std::string backupStartText(const SettingsConfig& config, int64_t files, uint64_t bytes, int64_t links) {
  // Links count as files in the total and are then named in the suffix: 3 files and 2 links read
  // "approximately 5 files (...) (including 2 links)".
  const int64_t all = files + links;
  if (all == 0) return "No files selected for backup have changed since last backup";
  std::string size = formatByteSize(config, bytes);
  std::string text = all == 1 ? textf("Backing up 1 file (%s)", size.c_str())
                              : textf("Backing up approximately %lld files (%s)", static_cast<long long>(all),
                                      size.c_str());
  return text + linksSuffix(links);
}

std::string restoreStartText(const SettingsConfig& config, int64_t files, uint64_t bytes, int64_t links) {
  const int64_t all = files + links;
  if (all == 0) return "No files selected to restore";
  std::string size = formatByteSize(config, bytes);
  // A single item is named by its kind, so it needs no suffix about links.
  if (all == 1) return textf(files == 1 ? "Restoring 1 file (%s)" : "Restoring 1 link (%s)", size.c_str());
  return textf("Restoring %lld files (%s)", static_cast<long long>(files), size.c_str()) + linksSuffix(links);
}

// Three byte counts of the same type stand side by side here, as do number and count, so the
// compiler will not notice swapped arguments; logBackupFileLine has to pass them in this order.
std::string backupFileLineText(const SettingsConfig& config, int level, std::string_view name, uint64_t fileBytes,
                               uint64_t transferredBytes, uint64_t storedBytes, double seconds, int64_t number,
                               int64_t count, uint64_t modifyTime) {
  std::string text = backupLineHead(level, name, number, count, modifyTime);
  text += " size[" + formatByteSize(config, fileBytes) + "] " + storageWord(config);
  // A stored size of 0 is taken to mean that the content duplicates something already held. This
  // branch also keeps the zero out of the division in savingsPercent.
  if (storedBytes == 0) {
    text += "[(link to duplicate)]";
  } else {
    text += "[" + formatByteSize(config, storedBytes) + "]";
    // The transfer is mentioned only when it differs from the stored size. For 250,000 of
    // 1,000,000 bytes in base 1000 this appends " transferred[250 KB (75.00% delta-differential
    // savings)]".
    if (transferredBytes != storedBytes)
      text += textf(" transferred[%s (%0.2f%% delta-differential savings)]",
                    formatByteSize(config, transferredBytes).c_str(), savingsPercent(transferredBytes, storedBytes));
  }
  return text + " time[" + formatDuration(seconds) + "]";
}

std::string backupLinkLineText(int level, std::string_view name, std::string_view target, int64_t number,
                               int64_t count, uint64_t modifyTime) {
  return backupLineHead(level, name, number, count, modifyTime) + " as link reference to \"" + std::string(target) +
         "\"";
}

// Like the backup line, it leaves out the leading word when the level is the restore level, and
// pads the number to the width of count.
std::string restoreFileLineText(const SettingsConfig& config, int level, std::string_view name, uint64_t fileBytes,
                                uint64_t transferredBytes, double seconds, int64_t number, int64_t count) {
  return textf("   %s[%*lld] \"%.*s\" size[%s] transferred[%s] time[%s]", level == kLogRestore ? "" : "Restore ",
               digits(count), static_cast<long long>(number), static_cast<int>(name.size()), name.data(),
               formatByteSize(config, fileBytes).c_str(), formatByteSize(config, transferredBytes).c_str(),
               formatDuration(seconds).c_str());
}

std::vector<std::string> backupSummaryLines(const SettingsConfig& config, int64_t filesDone, int64_t filesTotal,
                                            int64_t filesFailed, uint64_t bytesProcessed, uint64_t bytesTotal,
                                            uint64_t bytesTransferred, uint64_t bytesStored, double seconds,
                                            int64_t links) {
  if (filesTotal + links == 0) return {};
  // Links are added to both sides, so they always count as done: 8 of 10 files with 2 links read
  // "10 of 12 files".
  const long long done = filesDone + links, total = filesTotal + links;
  const std::string processed = formatByteSize(config, bytesProcessed), all = formatByteSize(config, bytesTotal),
                    transferred = formatByteSize(config, bytesTransferred),
                    stored = formatByteSize(config, bytesStored), duration = formatDuration(seconds);
  // Only a run that did all it counted says it did so successfully.
  if (filesFailed == 0 && done >= total)
    return {textf("Successfully backed up %lld of %lld files, %s of %s processed (%s transferred) of using %s "
                  "additional storage and taking %s",
                  done, total, processed.c_str(), all.c_str(), transferred.c_str(), stored.c_str(), duration.c_str())};
  // Reached when files failed or when fewer were done than counted. A run that merely fell short
  // gets this line alone; the error line follows only if some files failed.
  std::vector<std::string> lines{textf(
      "Backed up %lld of %lld files, %s of %s processed (%s transferred) using %s of additional storage and taking %s",
      done, total, processed.c_str(), all.c_str(), transferred.c_str(), stored.c_str(), duration.c_str())};
  if (filesFailed != 0)
    lines.push_back(textf("Errors: %lld files were skipped due to errors", static_cast<long long>(filesFailed)));
  return lines;
}

// The transferred bytes come before the total here, the reverse of backupSummaryLines. Both are
// uint64_t, so a call copied from the backup side would compile and print the two sizes swapped.
std::vector<std::string> restoreSummaryLines(const SettingsConfig& config, int64_t filesRestored, int64_t filesTotal,
                                             int64_t filesFailed, uint64_t bytesProcessed,
                                             uint64_t bytesTransferred, uint64_t bytesTotal, double seconds) {
  if (filesTotal == 0) return {};
  std::string first = textf("%lld of %lld files restored, %s of %s processed (%s transferred) and taking %s",
                            static_cast<long long>(filesRestored), static_cast<long long>(filesTotal),
                            formatByteSize(config, bytesProcessed).c_str(),
                            formatByteSize(config, bytesTotal).c_str(),
                            formatByteSize(config, bytesTransferred).c_str(), formatDuration(seconds).c_str());
  if (filesFailed != 0)
    first += textf(" where %lld files were skipped due to errors", static_cast<long long>(filesFailed));
  // The closing line is added even with 0 errors, so any restore that had files to count yields
  // exactly two lines.
  return {first, textf("Completed with %lld errors", static_cast<long long>(filesFailed))};
}

void logBackupStart(const SettingsConfig& config, int level, int64_t files, uint64_t bytes, int64_t links) {
  logText(level, backupStartText(config, files, bytes, links));
}

void logRestoreStart(const SettingsConfig& config, int level, int64_t files, uint64_t bytes, int64_t links,
                     std::string_view title) {
  // The title gets a log line of its own ahead of the start text, and it is written even when
  // there is nothing to restore.
  logText(level, std::string(title));
  logText(level, restoreStartText(config, files, bytes, links));
}

void logBackupFileLine(const SettingsConfig& config, int level, std::string_view name, uint64_t fileBytes,
                       uint64_t transferredBytes, uint64_t storedBytes, double seconds, int64_t number,
                       int64_t count, uint64_t modifyTime) {
  logText(level, backupFileLineText(config, level, name, fileBytes, transferredBytes, storedBytes, seconds, number,
                                    count, modifyTime));
}

void logBackupLinkLine(const SettingsConfig& config, int level, std::string_view name, std::string_view target,
                       int64_t number, int64_t count, uint64_t modifyTime) {
  (void)config;
  logText(level, backupLinkLineText(level, name, target, number, count, modifyTime));
}

void logRestoreFileLine(const SettingsConfig& config, int level, std::string_view name, uint64_t fileBytes,
                        uint64_t transferredBytes, double seconds, int64_t number, int64_t count) {
  logText(level, restoreFileLineText(config, level, name, fileBytes, transferredBytes, seconds, number, count));
}

void logBackupSummary(const SettingsConfig& config, int level, int64_t filesDone, int64_t filesTotal,
                      int64_t filesFailed, uint64_t bytesProcessed, uint64_t bytesTotal, uint64_t bytesTransferred,
                      uint64_t bytesStored, double seconds, int64_t links) {
  // The lines are logged one by one in the order they were built, so the error count comes after
  // the totals it belongs to.
  for (const std::string& line : backupSummaryLines(config, filesDone, filesTotal, filesFailed, bytesProcessed,
                                                    bytesTotal, bytesTransferred, bytesStored, seconds, links))
    logText(level, line);
}

void logRestoreSummary(const SettingsConfig& config, int level, int64_t filesRestored, int64_t filesTotal,
                       int64_t filesFailed, uint64_t bytesProcessed, uint64_t bytesTransferred, uint64_t bytesTotal,
                       double seconds) {
  for (const std::string& line : restoreSummaryLines(config, filesRestored, filesTotal, filesFailed,
                                                     bytesProcessed, bytesTransferred, bytesTotal, seconds))
    logText(level, line);
}

void logUnreadableFiles(const SettingsConfig& config, int level, int64_t count) {
  (void)config;
  // Leaves before the line break, so a run without unreadable files adds no empty gap to the log.
  if (count == 0) return;
  logLineBreak();
  logMessage(nullptr, level, "%lld selected files cannot be accessed for backup or sharing",
             static_cast<long long>(count));
}

}  // namespace vorn
