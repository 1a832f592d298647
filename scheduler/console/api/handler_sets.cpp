/*
 * Merges the handler lists of the console's request families into one map from row name to
 * handler, which findConsoleHandler builds once and then only reads.
 */
#include "scheduler/console/api/handler_sets.h"

#include <map>
#include <string>

#include "scheduler/console/api/api_handlers.h"
#include "scheduler/console/browse/browse_handlers.h"
#include "scheduler/console/monitor/monitor_handlers.h"
#include "scheduler/console/pages/page_handlers.h"

namespace vorn::console {

namespace {

// Every family's set; a row named in two sets keeps the first one's handler.
std::map<std::string, ConsoleHandler, std::less<>> indexSets() {
  std::map<std::string, ConsoleHandler, std::less<>> index;
  // The order of this list decides duplicates: emplace leaves a name that is already present
  // alone, so api comes before page, monitor and browse.
  for (ConsoleHandlerSet set : {apiHandlers(), pageHandlers(), monitorHandlers(), browseHandlers()})
    for (const ConsoleHandlerEntry& entry : set) index.emplace(entry.row, entry.handler);
  return index;
}

}  // namespace

ConsoleHandler findConsoleHandler(std::string_view row) {
  // Concurrent first callers wait until one of them has built the map, so the later reads need no
  // lock.
  static const std::map<std::string, ConsoleHandler, std::less<>> index = indexSets();
  const auto it = index.find(row);
  return it == index.end() ? nullptr : it->second;
}

}  // namespace vorn::console
