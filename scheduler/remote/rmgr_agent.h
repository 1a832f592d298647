// The remote-management agent: on a thread of its own it checks in with the
// management portal (INI rmgrportal) every poll interval, posting the
// engine's state and the machine's identity to "<portal>/rm/", and carries
// out the one command a reply may hold: stop the engine, restart the
// service, run the engine with allowed arguments, send a catalogue tree, a
// catalogue search or a computer tree to "<portal>/rmj/<id>/", rebuild the
// databases (through the engine's own -reform) or start a restore. A reply
// that asks for a callback makes the agent act at once and exchange again.
//
// The portal is known by its certificate: every exchange is verified TLS
// against the CA bundle beside the programs. The check string of a reply
// is part of the exchange's format only.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/result_codes.h"
#include "engine/foundation/config/settings.h"
#include "scheduler/remote/rmgr_header.h"
#include "scheduler/service/service_state.h"

namespace vorn::remote {

// The portal's fixed check text, the same on both sides.
constexpr const char* kRmgrCheckString = "VRNRMGT";

enum RmgrCommand : int {
  kRmgrNoOp = 0,
  kRmgrEngineStop = 1,
  kRmgrServiceRestart = 2,
  kRmgrCmdline = 3,
  kRmgrFsdbTree = 4,
  kRmgrCptrTree = 5,
  kRmgrFsdbSearch = 6,
  kRmgrReformDbs = 7,
  kRmgrRstrData = 8,
};

constexpr int32_t kRmgrDefaultPollSeconds = 30;
constexpr int kRmgrMaxArgs = 16;
constexpr size_t kRmgrMaxCommandText = 1023;
constexpr size_t kRmgrMaxArgText = 32766;
// Posts in a row that may fail before a round that was asked for a callback
// gives up; the next round comes after the poll interval.
constexpr int kRmgrMaxFailedPosts = 3;

// rmmgr results.
constexpr int kRmgrRoundDone = 0;

// The agent's state for one service and the waits that tests shorten.
struct RmgrAgent {
  int32_t pollSeconds = kRmgrDefaultPollSeconds;
  bool firstStart = true;    // the thread's first start waits firstStartWait
  bool firstCheckin = true;  // the first check-in sends the stored agent id
  std::chrono::milliseconds firstStartWait{15000};
  std::chrono::milliseconds settingsWait{30000};
  std::chrono::milliseconds pollSecond{1000};  // one second of the poll interval
  std::chrono::milliseconds postRetryPause{60000};
  // SERVICERESTART: ends the process with exit code 0 so that systemd
  // starts the service again (Restart= of its unit).
  std::function<void()> restartService;
};

// The name of a command text, and the command of a name (kRmgrNoOp for
// one that is not a command).
const char* rmgrCommandText(RmgrCommand command);
RmgrCommand rmgrCommandOf(const std::string& text);

// The status of one exchange, and the copy of the service's configuration
// its commands use (taken under the settings lock).
SettingsConfig rmgrHeaderData(service::ServiceState& state, const RmgrAgent& agent, RmgrHeader& header,
                              int32_t agentId);

// One round: a check-in, the reply's command, and further exchanges while
// the portal asks for a callback. kRmgrRoundDone, or platform::Result::Exception after
// an exception.
[[nodiscard]] int rmmgr(service::ServiceState& state, RmgrAgent& agent);

// The agent thread: waits 15 s on its first start, reads the registry
// values, waits 30 s, then runs one round per poll interval while remote
// management is enabled and the product is set up. Ends when the service's
// stop event is set.
void checkPortalThread(service::ServiceState& state, RmgrAgent& agent);

// The thread procedure for the service's start: the service's agent, which
// its state keeps.
void runRemoteManagement(service::ServiceState& state);

}  // namespace vorn::remote
