/*
 * Carries a page's changes from a working copy to disk and then into the service's record, or
 * undoes them. beginPageSave clones the record and keeps the files' bytes, the number readers fill
 * the clone, saveIni checks and writes it, and finishPageSave commits or rolls back. The PageSave
 * passed between them holds all the state, including the first refusal found. Files must be kept
 * before anything writes them, and finishPageSave must come last because it moves the working copy
 * away.
 */
#include "scheduler/console/pages/page_save.h"

#include <climits>
#include <cstdlib>
#include <utility>

#include "engine/foundation/config/ini.h"
#include "engine/foundation/config/paths.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/config/secure_wipe.h"
#include "platform/fs/files.h"
#include "scheduler/console/pages/page_commands.h"
#include "scheduler/console/pages/page_json.h"
#include "scheduler/support/json_text.h"
#include "scheduler/service/service_log.h"
#include "scheduler/service/service_main.h"
#include "scheduler/service/settings_snapshot.h"

namespace vorn::console::pages {
namespace {

KeptFile keepFile(const std::string& path) {
  KeptFile kept;
  kept.path = path;
  const platform::FileInfo info = platform::statPath(path);
  kept.existed = info.exists && info.isRegular && platform::readWholeFile(path, kept.bytes).ok();
  // Drops the file type bits, so 0100600 is kept as 0600 and a restored file gets its old
  // permissions back.
  if (kept.existed) kept.mode = info.mode & 07777;
  return kept;
}

// Puts one file back as it was; a file that did not exist is removed.
void restoreFile(const KeptFile& kept) {
  std::string now;
  const bool present = platform::readWholeFile(kept.path, now).ok();
  if (!kept.existed) {
    if (present && !platform::removeFile(kept.path).ok())
      service::printServiceLog(service::kSvcError, "ERROR: a failed save could not remove \"%s\"\n", kept.path.c_str());
    return;
  }
  // A file the save never touched is not rewritten; one that changed or vanished is.
  if (present && now == kept.bytes) return;
  if (!platform::writeFileAtomic(kept.path, kept.bytes, kept.mode).ok())
    service::printServiceLog(service::kSvcError, "ERROR: a failed save could not restore \"%s\"\n", kept.path.c_str());
}

// The reply of a save that a value outside its bounds refused.
void replyRefusal(ConsoleCall& call, const IniRefusal& refusal) {
  JsonTree tree(cJSON_CreateObject());
  cJSON_AddStringToObject(tree.get(), "response", "FAIL");
  cJSON_AddStringToObject(tree.get(), "field", refusal.field.c_str());
  cJSON_AddStringToObject(tree.get(), "allowed", refusal.allowed.c_str());
  call.failReply.clear();
  (void)scheduler::appendJsonTree(call.failReply, tree.get());  // a refusal's two names always fit
}

}  // namespace

std::string selectionsPathOf(const SettingsConfig& config) {
  return platform::joinPath(config.path, config.baseName + ".sel");
}

PageSave beginPageSave(ConsoleCall& call) {
  // Must run before the clone and the kept copies, or the save would start from stale settings and
  // write them over a newer INI file.
  service::reloadServiceSettingsIfChanged(call.service);
  service::ServiceSettings& live = call.service.settings;
  PageSave save{call, live, service::cloneSettings(live), {}, false, {}, typedConsolePassword(call.body), false, {}};
  save.kept.push_back(keepFile(iniPathOf(live.config)));
  save.kept.push_back(keepFile(keyChainPath(live.config)));
  save.kept.push_back(keepFile(selectionsPathOf(live.config)));
  return save;
}

namespace {

// The first mistyped member wins: the reply has room for one field, and later ones must not
// replace it.
void refuseMistyped(PageSave& save, const char* key) {
  if (save.refused) return;
  save.refused = true;
  save.refusal = {key, "a whole number"};
}

}  // namespace

// A mistyped member also returns true, with field unchanged. Callers may go on, since the refusal
// already recorded stops the save in saveIni.
bool takeSavedNumber(PageSave& save, const cJSON* body, const char* key, int32_t& field) {
  const TakenNumber taken = takeWholeNumber(body, key, field);
  if (taken == TakenNumber::kMistyped) refuseMistyped(save, key);
  return taken != TakenNumber::kAbsent;
}

bool takeSavedFormNumber(PageSave& save, const char* key, const std::string& text, int32_t& field) {
  // Blanks and a sign may lead, as "%d" reads; nothing may follow the digits.
  const size_t digits = text.find_first_not_of(" \t+-");
  // At most ten characters from the first digit on, so strtoll cannot overflow before the 32-bit
  // test. The last condition allows one sign at most: with none, both searches give npos and are
  // equal.
  const bool plain = digits != std::string::npos && digits + 10 >= text.size() &&
                     text.find_first_not_of("0123456789", digits) == std::string::npos &&
                     text.find_first_of("+-") >= text.find_last_of("+-");
  const long long n = plain ? std::strtoll(text.c_str(), nullptr, 10) : 0;
  if (!plain || n < INT32_MIN || n > INT32_MAX) {
    refuseMistyped(save, key);
  } else {
    field = static_cast<int32_t>(n);
  }
  return true;
}

bool saveIni(PageSave& save) {
  // A renamed program (a new base name) writes a new INI file: keep that
  // one too, so a failure removes it again.
  const std::string path = iniPathOf((*save.work).config);
  // Without a rename, path is already among the kept files. Keeping it again after a write would
  // record the new bytes as the old ones.
  bool known = false;
  for (const KeptFile& k : save.kept) known = known || k.path == path;
  if (!known) save.kept.push_back(keepFile(path));
  // A page has no current folder of its own: a relative vault folder is
  // taken against the program folder, as the engine takes one it reads.
  save.work->config.vault = absoluteFolder(save.work->config.vault, save.work->config.path);
  // An earlier refusal skips the two searches, so they cannot overwrite the field it named.
  if (save.refused || findRefusedIniValue(save.work->config, save.refusal) ||
      findRefusedFolderChange(save.live.config, save.work->config, save.refusal)) {
    save.refused = true;
    service::printServiceLog(service::kSvcWarning, "Refused a save: %s must be in %s\n", save.refusal.field.c_str(),
                             save.refusal.allowed.c_str());
    return false;
  }
  // Compares the working copy with the live record, so it has to run before finishPageSave makes
  // them the same. Failing here leaves refused unset, and finishPageSave then builds no refusal
  // reply.
  if (!ownChangeAllowed(save.call, save.live.config, *save.work, save.typedPassword)) return false;
  const int rc = writeINI(save.work->config);
  if (rc != 0) {
    service::printServiceLog(service::kSvcError, "ERROR: Unable to write INI file [%s]\n", path.c_str());
    return false;
  }
  // Read back from disk, so the service later compares the file with the bytes it really holds.
  save.iniWritten = platform::readWholeFile(path, save.iniBytes).ok();
  return true;
}

bool finishPageSave(PageSave& save, bool ok) {
  // Wiped first, so both the failed and the successful path drop the password.
  secureWipe(save.typedPassword);
  if (!ok) {
    for (const KeptFile& kept : save.kept) restoreFile(kept);
    if (save.refused) replyRefusal(save.call, save.refusal);
    return false;
  }
  if (save.iniWritten) save.call.service.iniBytes = std::move(save.iniBytes);
  save.live.config = std::move(save.work->config);
  save.live.secrets = save.work->secrets;
  // Applies a changed debug setting at once, without a restart.
  service::setServiceDebug(save.live.config.debug);
  return true;
}

}  // namespace vorn::console::pages
