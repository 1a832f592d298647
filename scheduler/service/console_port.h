// The web console's TCP port: INI GUITCP when set, else the port kept in the
// value store (TCPPort), else the first of 3443, 4443, 5443, ... that is free.
#pragma once
#include <string>

#include "scheduler/service/service_state.h"

namespace vorn::service {

constexpr int kFirstConsolePort = 3443;
constexpr int kConsolePortStep = 1000;
constexpr int kConsolePortLimit = 65535;

// Results of testTcpPort.
constexpr int kPortFree = 0;
constexpr int kPortInUse = 1;
constexpr int kPortNoSocket = -4;

// Is the port taken on this computer? Taken when a connection to it on
// 127.0.0.1 succeeds, or when it cannot be bound on every address (a
// listener on one address only, or a port held without listening). message:
// "Port %d appears to be available.", "Port %d is being used!" or "Error
// encountered testing port %d".
[[nodiscard]] int testTcpPort(std::string& message, int port);

// The first free port from `from` on, in steps of 1000, below 65535; 0 when
// none is free. Each taken port logs "TCPport %d in use, will try +1000".
[[nodiscard]] int firstFreeConsolePort(int from);

// Chooses the console port at service start and keeps it in the record
// (params.tcpPort) and in the settings' GUITCP, marked as the service's own
// (GUITCPFromService), so no write of the INI file keeps it: a port another
// program takes later is passed over at the next start. The INI's own GUITCP is used
// as set, without a probe. Otherwise the search starts at the stored TCPPort
// (3443 when there is none), so a stored port that another program took
// since is passed over. With no free port the console port is 0 and the log
// says why the console cannot be served. Returns the port.
int chooseConsolePort(ServiceState& state);

}  // namespace vorn::service
