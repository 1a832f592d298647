// The service's parameters in the value store "<base>.reg" that it shares
// with the engine. Under the service's keys:
//   SYSTEM\CurrentControlSet\Services\<service>            Description
//   SYSTEM\CurrentControlSet\Services\<service>\Reserved   Folder, Name, Cmd
//   SOFTWARE\<service>   LogFile, Debug, RMGR_enable, RMGR_ID, EventLog,
//                        TCPPort, Upgraded (set by the engine's upgrade,
//                        cleared by the scheduling loop; never written here)
// Folder, Name and Cmd describe the running program for the other programs;
// the running program's own identity always wins over stored ones.
#pragma once
#include <cstdint>
#include <string>

#include "scheduler/service/service_state.h"

namespace vorn::service {

// Reads LogFile, EventLog, TCPPort and the remote-management values into
// the record (a value that is absent or unreadable leaves the record's),
// writes the remote-management values back, and applies the log settings.
// A LogFile that is not an absolute path without ".." steps is not used.
void loadServiceParameters(ServiceState& state);

// Writes every value in the order above. 0, or 1 at the first failure, whose
// message ("ERROR, could not ...") is printed and logged; later values are
// then not written.
[[nodiscard]] int saveServiceParameters(ServiceState& state);

// Remote-management switch and identifier: loadRmgrSettings returns the
// switch and logs when it changed; saveRmgrSettings writes both.
uint32_t loadRmgrSettings(ServiceState& state);
void saveRmgrSettings(ServiceState& state);

// One DWORD under the software key: 0, or 1 when it could not be written.
[[nodiscard]] int writeServiceRegistryDword(ServiceState& state, uint32_t value, const std::string& valueName);
// One DWORD under the software key; false (value unchanged) when absent.
bool readServiceRegistryDword(ServiceState& state, const std::string& valueName, uint32_t& value);

}  // namespace vorn::service
