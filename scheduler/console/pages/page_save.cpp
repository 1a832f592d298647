#include "scheduler/console/pages/page_save.h"

#include "engine/foundation/config/ini.h"
#include "engine/foundation/config/paths.h"
#include "engine/foundation/keys/keychain.h"
#include "platform/files.h"
#include "scheduler/service/service_log.h"
#include "scheduler/service/settings_snapshot.h"

namespace vorn::console::pages {
namespace {

KeptFile keepFile(const std::string& path) {
  KeptFile kept;
  kept.path = path;
  const platform::FileInfo info = platform::statPath(path);
  kept.existed = info.exists && info.isRegular && platform::readWholeFile(path, kept.bytes) == 0;
  if (kept.existed) kept.mode = info.mode & 07777;
  return kept;
}

// Puts one file back as it was; a file that did not exist is removed.
void restoreFile(const KeptFile& kept) {
  std::string now;
  const bool present = platform::readWholeFile(kept.path, now) == 0;
  if (!kept.existed) {
    if (present && platform::removeFile(kept.path) != 0)
      service::printServiceLog(service::kSvcError, "ERROR: a failed save could not remove \"%s\"\n", kept.path.c_str());
    return;
  }
  if (present && now == kept.bytes) return;
  if (platform::writeFileAtomic(kept.path, kept.bytes, kept.mode) != 0)
    service::printServiceLog(service::kSvcError, "ERROR: a failed save could not restore \"%s\"\n", kept.path.c_str());
}

}  // namespace

std::string selectionsPathOf(const Settings& settings) {
  return platform::joinPath(settings.path, settings.baseName + ".sel");
}

PageSave beginPageSave(Settings& live) {
  PageSave save{live, service::cloneSettings(live), {}};
  save.kept.push_back(keepFile(iniPathOf(live)));
  save.kept.push_back(keepFile(keyChainPath(live)));
  save.kept.push_back(keepFile(selectionsPathOf(live)));
  return save;
}

bool saveIni(PageSave& save) {
  // A renamed program (a new base name) writes a new INI file: keep that
  // one too, so a failure removes it again.
  const std::string path = iniPathOf(*save.work);
  bool known = false;
  for (const KeptFile& k : save.kept) known = known || k.path == path;
  if (!known) save.kept.push_back(keepFile(path));
  // A page has no current folder of its own: a relative vault folder is
  // taken against the program folder, as the engine takes one it reads.
  save.work->vault = absoluteFolder(save.work->vault, save.work->path);
  const int rc = writeINI(*save.work);
  if (rc != 0) service::printServiceLog(service::kSvcError, "ERROR: Unable to write INI file [%s]\n", path.c_str());
  return rc == 0;
}

bool finishPageSave(PageSave& save, bool ok) {
  if (!ok) {
    for (const KeptFile& kept : save.kept) restoreFile(kept);
    return false;
  }
  static_cast<SettingsConfig&>(save.live) = std::move(static_cast<SettingsConfig&>(*save.work));
  static_cast<SettingsSecrets&>(save.live) = static_cast<const SettingsSecrets&>(*save.work);
  service::setServiceDebug(save.live.debug);
  return true;
}

}  // namespace vorn::console::pages
