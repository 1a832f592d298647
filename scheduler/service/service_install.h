// Installation and control of the service as a systemd unit
// "<service name>.service": "-i" writes and enables it, "-s" starts it, "-e"
// stops it, "-u" removes it. systemctl is the one named by VORN_SYSTEMCTL,
// else the first on PATH; the unit folder is /etc/systemd/system unless
// VORN_SYSTEMD_UNIT_DIR names another. Messages go to standard output.
#pragma once
#include <string>
#include <vector>

#include "scheduler/service/service_state.h"

namespace vorn::service {

// "<unit folder>/<service name>.service".
std::string unitFilePath(const ServiceIdentity& id);

// The unit's text: the program as ExecStart, the account as User=, started
// again 60 s after its process ends, after the network is up. A service stop
// ends only the service's own process: an engine run it started goes on.
std::string serviceUnitText(const ServiceIdentity& id, const std::string& user);

// True when the account may stand in User=: a plain Linux user name known to
// this computer.
bool usableServiceAccount(const std::string& user);

// "-i [<user>]" (args are the arguments after the option): writes and
// enables the unit. No password is taken: systemd starts the service as the
// account without one, and a password on a command line would be readable
// by every user. 0 when installed.
[[nodiscard]] int installService(ServiceState& state, const std::vector<std::string>& args);
// The checks of installService before it changes anything: the arguments,
// the account and the program's path. 0 when they pass; otherwise the
// refusal has been printed.
[[nodiscard]] int checkInstallRequest(const ServiceState& state, const std::vector<std::string>& args);
[[nodiscard]] int startTheService(ServiceState& state);
[[nodiscard]] int stopTheService(ServiceState& state);
[[nodiscard]] int removeTheService(ServiceState& state);

}  // namespace vorn::service
