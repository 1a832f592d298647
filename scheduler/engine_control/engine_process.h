// The service never links to the engine; it runs it. This is how it finds
// the engine of this installation and measures it, stops it (politely
// first), runs engine command lines as child processes, and carries out the
// automatic launch that the scheduling loop orders.
//
// Every command is an argument vector, never a shell line. A child's
// standard input is /dev/null (a service has none), it runs in a process
// group of its own, and a process is stopped through a pidfd taken after it
// was recognised as this installation's engine, so a reused pid is never
// hit. The engine is "<program folder>/<base name>", recognised by
// /proc/<pid>/exe: the same program in another folder is never touched.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/process/process_handle.h"
#include "platform/result_codes.h"
#include "engine/foundation/config/settings.h"
#include "scheduler/service/service_state.h"

namespace vorn::service {

// How long a stopped engine is given to end by itself (its SIGTERM handling
// saves the catalogues and exits with 717) before it is killed.
constexpr std::chrono::milliseconds kEngineStopGrace{15000};

// A pause of the caller's: waits ms milliseconds and answers true when the
// service is stopping, so that the wait is given up. The default sleeps.
using EnginePause = std::function<bool(int ms)>;
bool sleepPause(int ms);

// What isRunningInternal measures of a running engine.
struct EngineFigures {
  uint64_t workingSet = 0;  // bytes resident
  uint64_t cpuPercent = 0;  // its share of all processors since the last measurement
  uint64_t readKB = 0;      // everything it read and wrote, in KB
  uint64_t writeKB = 0;
};

// The engine program of the settings' installation: "<path>/<baseName>".
std::string enginePath(const SettingsConfig& config);

// The process id of the engine exeName running from folder, 0 when none
// runs; figures are filled for it (all 0 when none runs). The CPU share is
// measured against the previous call that found an engine (the first call
// after none was found measures since the engine started).
int isRunningInternal(const std::string& exeName, const std::string& folder, EngineFigures& figures);
int isRunningInternal(const std::string& exeName, const std::string& folder);

// Results of the stops.
// engine_terminate: that pid is not (or no longer) this engine.
constexpr int kEngineNotFound = platform::code(platform::Result::Failed);

// Stops the settings' engine when it runs: SIGTERM, up to grace for it to
// end, then SIGKILL, which the service records as the engine's result 765.
// The id of the engine that was stopped, 0 when none ran. ask is the
// SIGTERM's kind: TerminateFromConsole for the console's Stop.
int terminateIfRunning(const SettingsConfig& config, std::chrono::milliseconds grace = kEngineStopGrace,
                       platform::ProcessSignal ask = platform::ProcessSignal::Terminate);

// Ends the engine processId and what it started (its process group):
// SIGTERM to the group, up to grace for the engine to end, then SIGKILL to
// the group. 0 when it ended by itself, Result::Killed (765) when it was
// killed, kEngineNotFound when processId is not the settings' engine.
[[nodiscard]] int engine_terminate(const SettingsConfig& config, int processId,
                                   std::chrono::milliseconds grace = kEngineStopGrace);

// Results of the command runners besides platform::Result::Failed (-1).
constexpr int kExecNotRead = -2;     // its output could not be read
constexpr int kExecOverTime = -4;    // it ran past its time limit and was stopped

// Every engine the service starts and reads to its end (execCapture,
// execEngine) is one of the service's started engines while it runs. At the
// service's stop they are asked to end (SIGTERM to their process groups),
// given grace, then killed; an engine started after that is asked at once.
// The number killed; a killed run ends with platform::Result::Killed (765).
int stopStartedEngines(std::chrono::milliseconds grace = kEngineStopGrace);

// The nice value of an engine started with the INI priority: 1 below
// normal, 2 idle, any other value normal.
int niceForPriority(int32_t priority);

// Runs argv in folder at the nice value of priority. With waitForEnd it waits
// until the command and everything it started have ended (the pipe of their
// output closes) and output holds what they wrote; without, the command is
// left to run on its own (a session of its own, reaped by the service).
// 0, platform::Result::Failed or kExecNotRead.
[[nodiscard]] int ExecCommand(const std::vector<std::string>& argv, const std::string& folder, std::string& output,
                              bool waitForEnd, int32_t priority);

// Runs argv in folder and returns when its output pipe closes: the command
// and every process that still holds the pipe have ended. output holds the
// whole of its standard output and error, however long. 0, platform::Result::Failed
// or kExecNotRead; the command's own exit code is not looked at.
[[nodiscard]] int execCapture(const std::vector<std::string>& argv, const std::string& folder, std::string& output);

// How an engine run ended, as the service sees it. The exit status is one
// byte (platform/exit_status.h); code is the engine's whole result code,
// from the status or, where the status stands for many codes, from the
// job's "return code is N" line.
struct EngineEnd {
  int status = -1;         // the exit status; -1 when it ended by a signal
  int signal = 0;          // the signal that ended it
  int code = 0;            // the engine's result code, when codeKnown
  bool codeKnown = false;
};

// execCapture for an engine run, which also tells how it ended. It starts
// at the nice value of priority (niceForPriority). A run still going after
// limit (0: none) is stopped as engine_terminate stops one, and the result is
// kExecOverTime; a run the stop or the limit killed ends with code
// platform::Result::Killed.
[[nodiscard]] int execEngine(const std::vector<std::string>& argv, const std::string& folder, std::string& output,
                             EngineEnd& end, std::chrono::milliseconds limit = std::chrono::milliseconds(0),
                             int32_t priority = 0);

// Starts the engine with args on a detached thread of its own, which works
// on its own copy of config and lives until the engine's output closes; the
// output is dropped. config is private to the caller or the caller holds the
// settings lock. 0, or the error why the thread could not start.
[[nodiscard]] uint32_t engine_spawn(const SettingsConfig& config, const std::vector<std::string>& args);

// Waits until every spawn thread has ended or timeout passes; true when
// none runs. The service's stop does not wait (an engine run outlives it);
// tests do.
[[nodiscard]] bool waitEngineSpawns(std::chrono::milliseconds timeout);

// A pause that ends early once stopStartedEngines has been called: the
// service is stopping.
bool engineStopPause(int ms);

// The engine's self-upgrade "-upgrade" (unless INI blockupgrade), waited
// for at most upgradeLimit, then the backup "-upload" through engine_spawn.
// The result of engine_spawn; 0 also when the engine program is missing.
[[nodiscard]] int launchAutomaticBackup(const SettingsConfig& config, const EnginePause& pause = sleepPause,
                                        std::chrono::milliseconds upgradeLimit = kUpgradeCheckLimit);

// The scheduling loop's launch: launchAutomaticBackup on a thread of its own
// (counted with the spawn threads), on its own copy of config, so that the
// loop never waits for an engine. False when the previous one still runs or
// the thread could not start (logged).
[[nodiscard]] bool startAutomaticBackup(const SettingsConfig& config,
                                        std::chrono::milliseconds upgradeLimit = kUpgradeCheckLimit);
// An automatic backup's thread is still under way.
bool automaticBackupRuns();
// An engine the service started (or the thread starting one) still runs:
// also in the moment between a spawn and the process's appearance in the
// process list.
[[nodiscard]] bool engineSpawnsRunning();

}  // namespace vorn::service
