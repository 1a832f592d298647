#include "engine/runs/backup/backup_report.h"

#include <future>
#include <mutex>
#include <system_error>
#include <vector>

#include "engine/foundation/config/summaries.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/time/clock.h"

namespace vorn {

namespace {

constexpr size_t kBatchLines = 97;
constexpr uint64_t kBatchNewBytes = 0x2000000;  // 32 MiB

struct QueuedLine {
  BackupFileLine line;
  int level = 0;
  std::string queued;  // the local time as the log shows it
};

}  // namespace

// The run's queue (RunState::report).
struct BackupReportQueue {
  std::mutex lock;
  std::vector<QueuedLine> lines;
  uint64_t newBytes = 0;
  // The batch being written on a thread of its own, at most one at a time,
  // so that the batches reach the log in the order they were queued.
  std::future<uint32_t> writing;
};

namespace {

using ReportQueue = BackupReportQueue;

ReportQueue& queue(const RunState& run) {
  std::call_once(run.reportMade, [&] { run.report = std::make_shared<BackupReportQueue>(); });
  return *run.report;
}

std::string logLine(const Settings& settings, const QueuedLine& q) {
  const BackupFileLine& l = q.line;
  const std::string text =
      backupFileLineText(settings.config, q.level, l.path, l.sourceBytes, l.newStoredBytes, l.storedBytes, l.seconds,
                         l.ordinal, l.filesTotal, static_cast<uint64_t>(l.modifyDate));
  return "[" + q.queued + "] " + std::string(logLabel(q.level)) + ": " + escapeLogHtml(text) + "<br>\n";
}

uint32_t writeBatch(const Settings& settings, const std::vector<QueuedLine>& lines) {
  std::string batch;
  for (const QueuedLine& line : lines) batch += logLine(settings, line);
  return appendToSessionLog(batch);
}

// The result of the batch being written, once it is written (0 when none is).
uint32_t awaitWriting(ReportQueue& q) { return q.writing.valid() ? q.writing.get() : 0; }

// Hands the queued lines to a writing thread, after the batch before them
// is written: formatting and writing them costs the run's thread nothing.
// The result of that earlier batch.
uint32_t flush(const Settings& settings, ReportQueue& q) {
  const uint32_t earlier = awaitWriting(q);
  if (q.lines.empty()) return earlier;
  auto lines = std::make_shared<std::vector<QueuedLine>>();
  lines->swap(q.lines);
  q.newBytes = 0;
  try {
    q.writing = std::async(std::launch::async, [&settings, lines] { return writeBatch(settings, *lines); });
  } catch (const std::system_error&) {
    const uint32_t rc = writeBatch(settings, *lines);
    return earlier != 0 ? earlier : rc;
  }
  return earlier;
}

}  // namespace

uint32_t queueBackupFileLine(const Settings& settings, int level, const BackupFileLine& line, bool final) {
  ReportQueue& q = queue(settings.run);
  std::lock_guard guard(q.lock);
  uint32_t rc = 0;
  if (final || q.lines.size() >= kBatchLines || q.newBytes + line.newStoredBytes >= kBatchNewBytes)
    rc = flush(settings, q);
  if (final) {
    if (const uint32_t last = awaitWriting(q); rc == 0) rc = last;
    q.lines.shrink_to_fit();
    return rc;
  }
  if (line.newStoredBytes >= kBatchNewBytes) {
    if (const uint32_t last = awaitWriting(q); rc == 0) rc = last;
    logBackupFileLine(settings.config, level, line.path, line.sourceBytes, line.newStoredBytes, line.storedBytes,
                      line.seconds, line.ordinal, line.filesTotal, static_cast<uint64_t>(line.modifyDate));
    return rc;
  }
  q.newBytes += line.newStoredBytes;
  q.lines.push_back(QueuedLine{line, level, logTimeText(clockLocalTime(settings.run.clock))});
  return rc;
}

size_t queuedBackupFileLines(const RunState& run) {
  ReportQueue& q = queue(run);
  std::lock_guard guard(q.lock);
  return q.lines.size();
}

}  // namespace vorn
