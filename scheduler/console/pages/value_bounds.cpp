// The ranges of the settings pages' numbers, as the engine's INI reader
// checks them: the pages show each range beside its field, and a save that
// leaves one is refused with the same field name (page_save.h).
#include "engine/foundation/config/ini.h"
#include "scheduler/console/pages/page_handlers_internal.h"
#include "scheduler/console/pages/page_json.h"

namespace vorn::console::pages {

// {"compression": {"low": 0, "high": 9}, "logdays": {"low": 1, "high": null}, ...}
bool json_value_bounds(ConsoleCall& call) {
  JsonTree tree(cJSON_CreateObject());
  for (const IniRange& range : iniRanges()) {
    cJSON* item = cJSON_AddObjectToObject(tree.get(), range.field.c_str());
    cJSON_AddNumberToObject(item, "low", static_cast<double>(range.low));
    if (range.high) cJSON_AddNumberToObject(item, "high", static_cast<double>(*range.high));
    else cJSON_AddNullToObject(item, "high");
  }
  return replyWithTree(call, tree.get());
}

}  // namespace vorn::console::pages
