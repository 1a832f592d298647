// One save of a console page, all or nothing. The page's changes are made
// on a working copy of the service's record and written through the
// engine's own writers (writeINI, the key chain setters, the selections
// file writer), each of which replaces its file atomically. The INI file,
// the key chain and the selections file are kept as they were when the save
// began: when any step fails, every one of them that changed is put back
// byte for byte and the service's record is left untouched; only a save
// whose every step succeeded is copied into the service's record.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/config/settings.h"

namespace vorn::console::pages {

struct KeptFile {
  std::string path;
  bool existed = false;
  uint32_t mode = 0644;
  std::string bytes;
};

struct PageSave {
  Settings& live;
  std::unique_ptr<Settings> work;
  std::vector<KeptFile> kept;
};

// Starts a save of the service's record (the caller holds the settings lock).
PageSave beginPageSave(Settings& live);
// Writes the INI file from the working copy: true when every value was written.
bool saveIni(PageSave& save);
// Ends the save: with ok, the working copy becomes the service's record;
// without, the kept files are restored and the record stays as it was.
// Returns ok.
bool finishPageSave(PageSave& save, bool ok);

// The selections file of a record: "<program folder>/<base>.sel".
std::string selectionsPathOf(const Settings& settings);

}  // namespace vorn::console::pages
