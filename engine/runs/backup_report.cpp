/*
 * Holds the report lines of files under one lock and appends them to the session log in batches,
 * so that many small files do not cost an append each. A call first writes what waits, if that is
 * due, and only then queues its own line. A run must end with a final call, or the lines still
 * queued stay unwritten.
 */
#include "engine/runs/backup_report.h"

#include <mutex>
#include <vector>

#include "engine/foundation/log/logger.h"
#include "engine/foundation/log/summaries.h"

namespace vorn {

namespace {

constexpr size_t kBatchLines = 97;
constexpr uint64_t kBatchNewBytes = 0x2000000;  // 32 MiB

struct QueuedLine {
  BackupFileLine line;
  int level = 0;
  std::string queued;  // the local time as the log shows it
};

struct ReportQueue {
  std::mutex lock;
  std::vector<QueuedLine> lines;
  uint64_t newBytes = 0;
};

ReportQueue& queue() {
  static ReportQueue q;
  return q;
}

std::string logLine(const Settings& settings, const QueuedLine& q) {
  const BackupFileLine& l = q.line;
  const std::string text = backupFileLineText(settings, q.level, l.path, l.sourceBytes, l.newStoredBytes, l.storedBytes,
                                              l.seconds, l.ordinal, l.filesTotal, static_cast<uint64_t>(l.modifyDate));
  return "[" + q.queued + "] " + std::string(logLabel(q.level)) + ": " + escapeLogHtml(text) + "<br>\n";
}

uint32_t flush(const Settings& settings, ReportQueue& q) {
  if (q.lines.empty()) return 0;
  std::string batch;
  for (const QueuedLine& line : q.lines) batch += logLine(settings, line);
  q.lines.clear();
  q.newBytes = 0;
  return appendToSessionLog(batch);
}

}  // namespace

uint32_t queueBackupFileLine(const Settings& settings, int level, const BackupFileLine& line, bool final) {
  ReportQueue& q = queue();
  std::lock_guard guard(q.lock);
  uint32_t rc = 0;
  // The test precedes the new line's own queueing: with 97 lines waiting, the 98th call writes
  // those 97.
  if (final || q.lines.size() >= kBatchLines || q.newBytes + line.newStoredBytes >= kBatchNewBytes)
    rc = flush(settings, q);
  // A final call only flushes; its line argument is not logged.
  if (final) {
    q.lines.shrink_to_fit();
    return rc;
  }
  // Such a line reaches the byte limit above by itself, so the queue is already empty here and the
  // log keeps its order.
  if (line.newStoredBytes >= kBatchNewBytes) {
    logBackupFileLine(settings, level, line.path, line.sourceBytes, line.newStoredBytes, line.storedBytes,
                      line.seconds, line.ordinal, line.filesTotal, static_cast<uint64_t>(line.modifyDate));
    return rc;
  }
  q.newBytes += line.newStoredBytes;
  // Stamped now, since the batch may be written much later.
  q.lines.push_back(QueuedLine{line, level, logTimeText()});
  return rc;
}

size_t queuedBackupFileLines() {
  ReportQueue& q = queue();
  std::lock_guard guard(q.lock);
  return q.lines.size();
}

}  // namespace vorn
