/*
 * Moves the service's parameters between the in-memory record and the value store. Loading starts
 * from what the record already holds and replaces a value only when the store has one of the
 * expected type, so the record's defaults stand in for missing entries. The log path must also
 * pass a folder and a path check. The full save writes from two tables and stops at the first
 * failure.
 */
#include "scheduler/service/service_parameters.h"

#include <cstdio>

#include "platform/fs/files.h"
#include "platform/standins/registry.h"
#include "scheduler/service/service_log.h"

namespace vorn::service {

namespace {

// A value of another type counts as absent. out is assigned only after both tests pass, so a
// failed read leaves the caller's text alone.
bool readText(const std::string& key, const std::string& name, std::string& out) {
  platform::RegValue v;
  if (platform::regGetValue(key, name, v) != 0 || v.type != platform::RegType::Sz) return false;
  out = v.text;
  return true;
}

// A log path from the store is used only where it cannot lead elsewhere.
bool usableLogPath(const std::string& path) {
  // The leading slash is dropped so that the rest can be tested as a relative path:
  // "/var/log/a.log" is tested as "var/log/a.log". The absolute test comes first because substr(1)
  // throws on an empty string.
  return platform::isAbsolute(path) && platform::isSafeRelativePath(path.substr(1));
}

// Prints and logs a failed save; always 1.
int saveFailed(const char* what) {
  std::printf("ERROR, could not %s.\n", what);
  std::fflush(stdout);
  printServiceLog(kSvcError, "ERROR, could not %s.\n", what);
  return 1;
}

}  // namespace

bool readServiceRegistryDword(ServiceState& state, const std::string& valueName, uint32_t& value) {
  platform::RegValue v;
  if (platform::regGetValue(state.id.softwareKey, valueName, v) != 0 || v.type != platform::RegType::Dword)
    return false;
  value = v.dword;
  return true;
}

int writeServiceRegistryDword(ServiceState& state, uint32_t value, const std::string& valueName) {
  return platform::regSetDword(state.id.softwareKey, valueName, value) == 0 ? 0 : 1;
}

uint32_t loadRmgrSettings(ServiceState& state) {
  // Kept so that only a change is logged: with the default of 1, a stored 0 logs "RMGR disabled"
  // and a stored 1 logs nothing.
  const uint32_t before = state.params.rmgrEnable;
  readServiceRegistryDword(state, "RMGR_enable", state.params.rmgrEnable);
  readServiceRegistryDword(state, "RMGR_ID", state.params.rmgrId);
  if (state.params.rmgrEnable != before)
    writeServiceLogUtf8(kSvcInfo, state.params.rmgrEnable ? "RMGR enabled" : "RMGR disabled");
  return state.params.rmgrEnable;
}

void saveRmgrSettings(ServiceState& state) {
  // The two writes are independent: when the first fails, the second is still tried.
  if (writeServiceRegistryDword(state, state.params.rmgrEnable, "RMGR_enable") != 0)
    saveFailed("save RMGR registry value");
  if (writeServiceRegistryDword(state, state.params.rmgrId, "RMGR_ID") != 0)
    saveFailed("save RMGR_ID registry value");
}

namespace {

// The store lies in the program folder and goes wherever the folder is
// copied: a log path saved by an installation in another folder belongs to
// that folder's service and is not taken.
void loadLogPath(ServiceState& state) {
  std::string logFile;
  if (!readText(state.id.softwareKey, "LogFile", logFile)) return;
  std::string savedFolder;
  // A store without a Folder value passes this test, and its LogFile is then judged by the path
  // check alone.
  if (readText(state.id.parametersKey, "Folder", savedFolder) && savedFolder != state.id.installFolder)
    printServiceLog(kSvcWarning, "LogFile \"%s\" was saved for the program folder \"%s\"; \"%s\" is used\n",
                    logFile.c_str(), savedFolder.c_str(), state.id.logFile.c_str());
  else if (usableLogPath(logFile))
    state.id.logFile = logFile;
  else
    printServiceLog(kSvcWarning, "LogFile \"%s\" is not an absolute path; \"%s\" is used\n", logFile.c_str(),
                    state.id.logFile.c_str());
}

}  // namespace

void loadServiceParameters(ServiceState& state) {
  // Comes first because it may replace state.id.logFile, which the next call hands to the log.
  loadLogPath(state);
  setServiceLogFile(state.id.logFile);
  loadRmgrSettings(state);
  // Puts the record's defaults into the store where the values were absent.
  saveRmgrSettings(state);
  readServiceRegistryDword(state, "EventLog", state.params.eventLog);
  readServiceRegistryDword(state, "TCPPort", state.params.tcpPort);
  setServiceEventLog(state.params.eventLog != 0);
}

int saveServiceParameters(ServiceState& state) {
  const ServiceIdentity& id = state.id;
  const std::string description =
      "Scheduling service (" + id.serviceName + ") for " + id.productName + " online backup";
  struct TextValue {
    const std::string& key;
    const char* name;
    std::string value;
    const char* failure;
  };
  const TextValue texts[] = {
      {id.serviceKey, "Description", description, "set Description registry value"},
      {id.parametersKey, "Folder", id.installFolder, "set Folder registry value"},
      {id.parametersKey, "Name", id.serviceName, "save Name registry value"},
      {id.parametersKey, "Cmd", id.modulePath, "save Cmd registry value"},
      {id.softwareKey, "LogFile", id.logFile, "save LogFile registry value"},
  };
  // Nothing is rolled back: if Cmd fails, Description, Folder and Name stay written and LogFile
  // and the numbers are not reached.
  for (const TextValue& t : texts)
    if (platform::regSetString(t.key, t.name, t.value) != 0) return saveFailed(t.failure);
  int32_t debug = 0;
  {
    // Held only to copy the one number, so no store write runs under the settings lock.
    std::lock_guard<std::mutex> guard(state.settingsLock);
    debug = state.settings.config.debug;
  }
  // The signed debug level is stored as its unsigned bit pattern, so -1 would become 4294967295.
  const struct {
    uint32_t value;
    const char* name;
    const char* failure;
  } dwords[] = {
      {static_cast<uint32_t>(debug), "Debug", "save Debug registry value"},
      {state.params.rmgrEnable, "RMGR_enable", "save RMGR registry value"},
      {state.params.rmgrId, "RMGR_ID", "save RMGR_ID registry value"},
      {state.params.eventLog, "EventLog", "save EventLog registry value"},
      {state.params.tcpPort, "TCPPort", "save TCPPort registry value"},
  };
  for (const auto& d : dwords)
    if (writeServiceRegistryDword(state, d.value, d.name) != 0) return saveFailed(d.failure);
  return 0;
}

}  // namespace vorn::service
