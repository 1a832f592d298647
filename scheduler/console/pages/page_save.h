// One save of a console page, all or nothing. The page's changes are made
// on a working copy of the service's record and written through the
// engine's own writers (writeINI, the key chain setters, the selections
// file writer), each of which replaces its file atomically. The INI file,
// the key chain and the selections file are kept as they were when the save
// began: when any step fails, every one of them that changed is put back
// byte for byte and the service's record is left untouched; only a save
// whose every step succeeded is copied into the service's record.
//
// The working copy starts from the INI file as it is on disk (the service's
// record is read again when the file changed since the service loaded or
// wrote it), and an INI file is written only when the engine would take
// every value in it: a value outside its key's bounds, a number that is no
// whole number of 32 bits, or a folder key changed to a folder the engine
// cannot use refuses the save, and the reply names the field and the values
// allowed. A save that changes a key only this installation sets needs the
// console password in the same request (page_commands.h).
#pragma once
#include <cjson/cJSON.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/config/ini.h"
#include "engine/foundation/config/settings.h"
#include "scheduler/console/common/console_call.h"
#include "scheduler/service/service_state.h"

namespace vorn::console::pages {

struct KeptFile {
  std::string path;
  bool existed = false;
  uint32_t mode = 0644;
  std::string bytes;
};

struct PageSave {
  ConsoleCall& call;
  service::ServiceSettings& live;
  std::unique_ptr<service::ServiceSettings> work;
  std::vector<KeptFile> kept;
  bool refused = false;  // a value outside its bounds stopped the save
  IniRefusal refusal;
  std::string typedPassword;  // the console password the request carries (wiped at the end)
  bool iniWritten = false;  // the INI file was written, and holds iniBytes
  std::string iniBytes;
};

// Starts a save of the service's record (the caller holds the settings lock).
PageSave beginPageSave(ConsoleCall& call);
// A number member of the page into the working copy; one that is no whole
// number of 32 bits refuses the save, named by the page's key. True when
// the member is present.
bool takeSavedNumber(PageSave& save, const cJSON* body, const char* key, int32_t& field);
// The same for a form's text: a whole number, or the save is refused.
bool takeSavedFormNumber(PageSave& save, const char* key, const std::string& text, int32_t& field);
// Writes the INI file from the working copy: true when every value was
// written; false, with nothing written, also when a value is one the engine
// would refuse.
[[nodiscard]] bool saveIni(PageSave& save);
// Ends the save: with ok, the working copy becomes the service's record;
// without, the kept files are restored and the record stays as it was, and
// a refused value becomes the call's failReply:
// {"response":"FAIL","field":...,"allowed":...}.
// Returns ok.
bool finishPageSave(PageSave& save, bool ok);

// The selections file of a record: "<program folder>/<base>.sel".
std::string selectionsPathOf(const SettingsConfig& config);

}  // namespace vorn::console::pages
