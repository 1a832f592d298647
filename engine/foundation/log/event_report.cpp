// The engine's event-log writers.
#include <mutex>

#include "engine/foundation/log/log_internal.h"
#include "engine/foundation/log/logger.h"
#include "platform/errors.h"
#include "platform/standins/eventlog.h"

namespace vorn {

namespace {

constexpr uint16_t kEngineCategoryCount = 6;
constexpr uint32_t kEventIdForLevel = 1000;
constexpr uint32_t kEventIdText = 1001;
// An insertion string holds at most this many UTF-16 units.
constexpr size_t kMaxEventUnits = 32766;

// Each writer keeps the first source name it was given.
struct SourceCache {
  std::mutex lock;
  std::string name;
};

std::string cachedSource(SourceCache& cache, std::string_view given) {
  std::lock_guard<std::mutex> g(cache.lock);
  if (!given.empty() && cache.name.empty()) {
    installEventSource(given, kEngineCategoryCount);
    cache.name = std::string(given);
  }
  return cache.name;
}

// Entries never carry commas: each becomes a semicolon, as readers of the
// engine's entries have always found them.
std::string eventText(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == ',') c = ';';
  logdetail::cutToUnits(out, kMaxEventUnits);
  return out;
}

// Resolves source and category; false when no entry is to be written.
bool eventTarget(SourceCache& cache, std::string_view given, uint16_t category, std::string& source,
                 uint16_t& resolved) {
  source = cachedSource(cache, given);
  if (source.empty()) return false;
  uint16_t job = logdetail::eventCategory();
  if (job == 0) return false;
  resolved = category != 0 ? category : job;
  return true;
}

bool typeForLevel(int level, int success, uint16_t& type) {
  long long magnitude = level < 0 ? -static_cast<long long>(level) : level;
  if (magnitude > 28 || magnitude == kLogDebug) return false;
  if (success != 0 || magnitude == 0) type = platform::kEventSuccess;
  else if (magnitude == kLogFatal || magnitude == kLogError || magnitude == kLogInterrupt) type = platform::kEventError;
  else if (magnitude == kLogWarning) type = platform::kEventWarning;
  else type = platform::kEventInformation;
  return true;
}

}  // namespace

void reportEventForLevel(int level, std::string_view sourceName, std::string_view text, uint16_t category,
                         int success) {
  static SourceCache cache;
  const uint32_t lastError = platform::getLastError();
  std::string source;
  uint16_t resolved = 0;
  uint16_t type = 0;
  if (eventTarget(cache, sourceName, category, source, resolved) && typeForLevel(level, success, type))
    (void)platform::reportEvent(source, type, resolved, kEventIdForLevel, eventText(text));  // the log has it
  platform::setLastError(lastError);
}

void reportEventText(std::string_view sourceName, std::string_view text, uint16_t category, uint16_t type) {
  static SourceCache cache;
  const uint32_t lastError = platform::getLastError();
  std::string source;
  uint16_t resolved = 0;
  if (eventTarget(cache, sourceName, category, source, resolved))
    (void)platform::reportEvent(source, type, resolved, kEventIdText, eventText(text));  // the log has it
  platform::setLastError(lastError);
}

int installEventSource(std::string_view name, uint32_t categoryCount) {
  const uint32_t lastError = platform::getLastError();
  int rc = static_cast<int>(platform::installEventSource(name, categoryCount));
  platform::setLastError(lastError);
  return rc;
}

}  // namespace vorn
