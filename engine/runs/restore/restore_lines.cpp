#include "engine/runs/restore/restore_lines.h"

#include "engine/foundation/log/logger.h"

namespace vorn {

namespace {

constexpr size_t kBatchLines = 97;

// Takes the queued lines and writes them; the writing lock is taken before
// the queue's is let go, so a later batch never overtakes this one.
void writeBatch(RestoreLines& lines, std::unique_lock<std::mutex>& queued) {
  std::string batch;
  batch.swap(lines.batch);
  lines.count = 0;
  std::lock_guard<std::mutex> order(lines.writing);
  queued.unlock();
  if (batch.empty()) return;
  if (const uint32_t rc = appendToSessionLog(batch); rc != 0) {
    uint32_t none = 0;
    lines.firstError.compare_exchange_strong(none, rc);
  }
}

}  // namespace

void queueRestoreLine(RestoreLines& lines, int level, std::string_view text) {
  if (sessionLogPath().empty()) {
    logMessage(nullptr, level, "%.*s", static_cast<int>(text.size()), text.data());
    return;
  }
  std::string line = "[" + logTimeText() + "] " + std::string(logLabel(level)) + ": " + escapeLogHtml(text) + "<br>\n";
  std::unique_lock<std::mutex> g(lines.lock);
  lines.batch += line;
  if (++lines.count >= kBatchLines) writeBatch(lines, g);
}

uint32_t flushRestoreLines(RestoreLines& lines) {
  std::unique_lock<std::mutex> g(lines.lock);
  writeBatch(lines, g);
  return lines.firstError.load();
}

}  // namespace vorn
