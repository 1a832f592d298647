// Small helpers that several parts of the service share.
#pragma once
#include <string>

#include "scheduler/service/service_state.h"

namespace vorn::service {

// "<folder>/<stem>_<counter in hex>_<ms since boot>.tmp", with any file of
// that name deleted. The counter, raised under the engine-state lock, keeps
// names made in the same millisecond apart; the clock keeps them apart across
// restarts. Stems in use: "jsn" and "rst".
std::string makeUniqueTempName(ServiceState& state, const std::string& folder, const std::string& stem);

// "<domain>, <computer>": this computer's DNS domain (its workgroup stand-in
// "WORKGROUP" when it has none) and name; "default, default" when the name
// cannot be read.
std::string getDomainComputerText();

}  // namespace vorn::service
