#include "engine/foundation/catalogue/db_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/printf_text.h"

namespace vorn {

namespace {
// The catalogue code logs without a run in reach: its one observer is the process's.
std::mutex g_observerLock;
DBLogObserver g_observer;
}  // namespace

void setDBLogObserver(DBLogObserver observer) {
  std::lock_guard<std::mutex> guard(g_observerLock);
  g_observer = std::move(observer);
}

void dbLog(int level, const char* format, ...) {
  std::va_list ap;
  va_start(ap, format);
  const std::string line = vtextf(format, ap);
  va_end(ap);
  logMessage(nullptr, level, "%s", line.c_str());
  DBLogObserver observer;
  {
    std::lock_guard<std::mutex> guard(g_observerLock);
    observer = g_observer;
  }
  if (observer) observer(level, line);
}

}  // namespace vorn
