// The service's identity, fixed at every program start from the running
// program: service name, product name, value-store keys and file names.
#pragma once
#include <string>

#include "scheduler/service/service_state.h"

namespace vorn::service {

// The file name of path without its extension (cut when the fourth
// character from the end is '.'), e.g. "vorn_scheduler".
std::string serviceNameOf(const std::string& modulePath);
// The service name cut at its last '_' (all of it when it has none):
// "vorn_old_scheduler" names the product "vorn_old".
std::string productNameOf(const std::string& serviceName);

// Fills the identity for the program at modulePath living in folder.
void splitModulePath(ServiceIdentity& id, const std::string& modulePath, const std::string& folder);

// Processors + 4, at least 6 and at most 511.
int webServerWorkerCount(unsigned processors);

}  // namespace vorn::service
