// "-net": what the engine can see of the network. Linux has no network
// browsing of Windows shares and servers, so the walk finds no resource
// and the server listing takes its "none found" path.
#pragma once
#include <string>
#include <vector>

#include "engine/foundation/config/settings.h"

namespace vorn {

// Walks one level of the network below the container (empty: the top);
// 1 (go on). Nothing is found here, so nothing is printed.
int EnumerateFunc(const std::string& container);

// Prints the servers of the domain; 0.
int list_servers();

[[nodiscard]] int option_net(Settings& s, const std::vector<std::string>& args);

}  // namespace vorn
