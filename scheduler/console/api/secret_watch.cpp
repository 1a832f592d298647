/*
 * Uses a cheap file stamp to decide whether the key chain must be read again, and the records read
 * to decide whether the tokens are revoked. The path, stamp and two records of the last look sit
 * in the service state behind one mutex. It is held from the comparison to the update, so a
 * request arriving during a change waits until the tokens are gone. A new stamp with equal records
 * only refreshes what is remembered.
 */
#include "scheduler/console/api/secret_watch.h"

#include <memory>
#include <mutex>

#include "engine/foundation/config/settings.h"
#include "engine/foundation/keys/keychain.h"
#include "platform/fs/files.h"
#include "scheduler/console/api/console_auth.h"
#include "scheduler/service/service_log.h"
#include "scheduler/service/service_state.h"

namespace vorn::console {

namespace {

// What identifies one version of the file: it is always replaced whole
// (a new inode), and the change time cannot be set by anyone.
struct FileStamp {
  bool exists = false;
  uint64_t device = 0, inode = 0, size = 0;
  int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::string& path) {
  const platform::FileInfo info = platform::statFollowingLinks(path);
  // A missing file gives the default stamp, so two looks at an absent file compare equal and
  // return early.
  if (!info.exists) return {};
  return {true, info.device, info.inode, info.size, info.mtimeSec, info.mtimeNsec, info.ctimeSec, info.ctimeNsec};
}

}  // namespace
}  // namespace vorn::console

// The key chain last seen by the service's console: every request compares against it.
struct vorn::service::ServiceState::SecretWatch {
  std::mutex lock;
  bool known = false;
  std::string path;
  console::FileStamp stamp;
  SecretRecord key, password;
};

namespace vorn::console {

void revokeTokensWhenSecretsChange(service::ServiceState& service, const std::string& keyChainFile) {
  // Taken before the read: a file replaced between the two steps is remembered under its older
  // stamp, so the next call sees a difference and reads again.
  const FileStamp stamp = stampOf(keyChainFile);
  service::ServiceState::SecretWatch& watch = service.secretWatch.get();
  std::lock_guard<std::mutex> held(watch.lock);
  if (watch.known && watch.path == keyChainFile && watch.stamp == stamp) return;
  auto fresh = std::make_unique<service::ServiceSettings>();
  // Fresh settings replace whatever a failed read left, so an unreadable file compares like a
  // missing one.
  if (stamp.exists && readKeyChain(fresh->config, fresh->secrets, keyChainFile) != 0)
    fresh = std::make_unique<service::ServiceSettings>();
  const bool changed = fresh->secrets.EKey != watch.key || fresh->secrets.keypass != watch.password;
  if (watch.known && changed) {
    revokeConsoleTokens(service);
    service::printServiceLog(service::kSvcWarning,
                             "Console logins ended: the encryption key or the console password in \"%s\" changed\n",
                             keyChainFile.c_str());
  }
  watch.known = true;
  watch.path = keyChainFile;
  watch.stamp = stamp;
  watch.key = fresh->secrets.EKey;
  watch.password = fresh->secrets.keypass;
}

}  // namespace vorn::console
