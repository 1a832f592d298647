// The service process's one record: who it is (identity), its parameters in
// the value store, its settings, its clock, its locks and its stop signal. main makes
// one before anything else runs, so every lock in it exists before any thread
// can take it, and it outlives every thread of the service.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/foundation/config/settings.h"
#include "engine/foundation/time/clock.h"

namespace vorn::service {

// Who the running program is. Folders are kept without a trailing slash.
struct ServiceIdentity {
  std::string modulePath;     // the running program
  std::string installFolder;  // its folder
  std::string serviceName;    // its file name without an extension ("vorn_scheduler")
  std::string productName;    // the service name cut at its last '_' ("vorn")
  std::string serviceKey;     // value-store keys, named after the service
  std::string parametersKey;
  std::string softwareKey;
  std::string logFile;        // "<install folder>/<service name>.log"
  std::string certificateFile;  // "<install folder>/<product name>.PEM"
  std::string wwwFolder;      // the console's static files
  int workerCount = 6;        // console workers: processors + 4, 6 to 511
};

// The parameters kept in the value store (service_parameters.h).
struct ServiceParameters {
  uint32_t eventLog = 1;
  uint32_t rmgrEnable = 1;
  uint32_t rmgrId = 0;
  uint32_t tcpPort = 0;  // the console port; 0 while none is chosen
};

// A manual-reset event: once set, every wait returns at once.
struct StopEvent {
  std::mutex lock;
  std::condition_variable changed;
  bool set = false;
};
void setStopEvent(StopEvent& e);
bool stopEventSet(StopEvent& e);
// Waits at most ms milliseconds; true when the event is set.
bool waitStopEvent(StopEvent& e, int ms);

// How long the self-upgrade before an automatic backup may take (a stalled
// download) before it is stopped and the backup goes on.
constexpr std::chrono::milliseconds kUpgradeCheckLimit{std::chrono::minutes(30)};

// The service's settings: the installation's configuration and its key
// chain's secrets (still enciphered). The service never opens a catalogue.
struct ServiceSettings {
  SettingsConfig config;
  SettingsSecrets secrets;
};

struct ServiceState {
  // Points the clock of selectionRun at the clock below, which a test may
  // set later: the selection code's "today" is the service's. It holds the
  // record's address, so the record is never copied or moved.
  ServiceState();
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  ServiceIdentity id;
  ServiceParameters params;
  // The wall clock of the service (clock.h): the scheduling loop's minutes,
  // the console's token times and daily key, the progress monitor's "now".
  // Left empty it is the system's; a test sets its own before any thread
  // starts, and it is only read after. Timeouts and waits measure lengths
  // of time on steady clocks of their own.
  Clock clock;
  // The service's steady clock in milliseconds, which no setting of the
  // wall clock moves: the scheduling loop's intervals, its start delay and
  // the hang watchdog's quiet time. Left empty it is the system's monotonic
  // clock; a test sets its own with the wall clock.
  std::function<int64_t()> steadyMs;
  // How long the self-upgrade before a scheduled backup may run.
  std::chrono::milliseconds upgradeCheckLimit{kUpgradeCheckLimit};
  // The service's settings; every read and change holds settingsLock. The
  // INI reader and writer take the configuration, the key chain takes the
  // configuration and the secrets.
  std::mutex settingsLock;
  ServiceSettings settings;
  RunState selectionRun;  // the engine's selection code takes one beside the day lists (under settingsLock)
  // The INI file's bytes as the settings were last loaded from it or saved
  // to it (guarded by settingsLock): a file that no longer holds them was
  // changed by someone else, and is read again before the next save.
  std::string iniBytes;
  // Set by every load of the settings that leaves the console locked
  // (lockGUI not 0); the console takes it at its next request and ends the
  // tokens it gave without a secret, also when the lock was lifted again
  // before that request came.
  std::atomic<bool> lockLoaded{false};
  // The INI file on disk names no organization (key organization of
  // [Info]): the engine refuses to run on it, so no backup is launched
  // while it is so, and the settings loaded before it stay in force. Set
  // and cleared by every load of the settings.
  std::atomic<bool> iniWithoutIdentity{false};
  // What the console and the remote-management agent keep for this
  // service. Each part is a struct defined in the .cpp of its concern, made
  // there on its first use and freed with this record, so after every
  // thread of the service has ended: a fresh record starts them afresh.
  template <class T>
  struct Part {
    T& get() {
      std::call_once(made, [this] { held = {std::make_unique<T>().release(), &Part::drop}; });
      return *held;
    }
    static void drop(T* part) { std::default_delete<T>()(part); }
    std::once_flag made;
    std::unique_ptr<T, void (*)(T*)> held{nullptr, nullptr};
  };
  struct LoginGuards;      // console/common/login_guard.cpp
  struct ProgressPolls;    // console/monitor/progress_monitor.cpp
  struct TransferRates;    // console/monitor/transfer_rate.cpp
  struct StatusDatabases;  // console/monitor/status_db_shared.cpp
  struct RemoteAgent;      // remote/rmgr_agent.cpp
  Part<LoginGuards> loginGuards;
  Part<ProgressPolls> progressPolls;
  Part<TransferRates> transferRates;
  Part<StatusDatabases> statusDatabases;
  Part<RemoteAgent> remoteAgent;
  // The engine-state lock: engine launches and the temporary-name counter.
  std::mutex engineStateLock;
  uint64_t tempNameCounter = 0;  // guarded by engineStateLock
  StopEvent stop;
  // Set by a console thread that cannot go on serving; the stop sequence
  // then does not wait for the threads.
  std::atomic<int32_t> stopCode{0};

  // What the console and the engine control keep for this service alone; a
  // fresh state starts them afresh.
  struct ConsoleLogins;  // console/api/console_auth.cpp: the logins and the day's key
  struct SecretWatch;    // console/api/secret_watch.cpp: the key chain's secrets as last seen
  struct OwnCpu;         // console/api/status_reads.cpp: the previous CPU sample of this process
  Part<ConsoleLogins> consoleLogins;
  Part<SecretWatch> secretWatch;
  Part<OwnCpu> ownCpu;
  // Set once the console's first request loaded the settings.
  std::atomic<bool> consoleSettingsLoaded{false};
  // Held by the console request whose engine run is under way: the console
  // runs one at a time.
  std::atomic<bool> engineRequestRuns{false};
  // Set by the first firewall test of this service.
  std::atomic<bool> firewallTested{false};
};

}  // namespace vorn::service
