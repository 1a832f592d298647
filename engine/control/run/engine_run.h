// The state of one engine run, owned by engine_main from the start-up to the
// ending and handed to the operation that the command line chose.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "platform/process/named_mutex.h"

namespace vorn {

struct OperationRow;

struct EngineRun {
  Settings settings;
  // The arguments, the program first; a restore's three trailing source
  // arguments are already taken off.
  std::vector<std::string> args;
  // The operation matched by the first argument and the count.
  const OperationRow* operation = nullptr;
  // A quiet run prints no header, opens no session at start-up and tests no
  // vault.
  bool quiet = false;
  // A restore from another computer's catalogue: domain, computer and the
  // folder of its catalogue.
  bool restoreArgsGiven = false;
  std::string restoreDomain, restoreComputer, restoreDbDir;
  // Reported by readINI.
  bool criticalFolderFailed = false, localVaultFailed = false;
  // Some vault failed its start-up test (or was found unusable while the
  // settings were read) and is left out of this run, or no vault is in use.
  bool vaultFailed = false;
  // INI shutdown taken by a backup: 2 restart, other non-zero power off.
  int shutdownMode = 0;
  // What engine_main returns; readINI's result until the operation sets it.
  int result = 0;
  // The program folder's engine lock, held from the instance check to the
  // end: a second engine on the folder finds it taken, also when it was
  // started from another program file.
  std::unique_ptr<platform::NamedMutex> instanceLock;
  bool instanceLockHeld = false;

  EngineRun() = default;
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;
  ~EngineRun() {
    if (instanceLockHeld) instanceLock->unlock();
  }

  const std::string& option() const { return args.size() > 1 ? args[1] : empty_; }
  int count() const { return static_cast<int>(args.size()); }

 private:
  std::string empty_;
};

}  // namespace vorn
