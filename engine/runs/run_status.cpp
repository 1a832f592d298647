/*
 * Keeps one process-wide sink behind a mutex and hands out copies, so callers run the callbacks
 * without holding it.
 */
#include "engine/runs/run_status.h"

#include <mutex>

namespace vorn {

namespace {

std::mutex g_sinkLock;
RunStatusSink g_sink;

}  // namespace

void setRunStatusSink(RunStatusSink sink) {
  std::lock_guard<std::mutex> g(g_sinkLock);
  g_sink = std::move(sink);
}

RunStatusSink runStatusSink() {
  std::lock_guard<std::mutex> g(g_sinkLock);
  return g_sink;
}

}  // namespace vorn
