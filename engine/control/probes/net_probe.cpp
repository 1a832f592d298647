/*
 * Prints the two sections of the network report under their headings; no call here queries the
 * network.
 */
#include "engine/control/probes/net_probe.h"

#include <cstdio>

#include "engine/control/args/arguments.h"

namespace vorn {

int EnumerateFunc(const std::string&) { return 1; }

int list_servers() {
  // Both counts are constants, so the listing is the same on every run.
  const unsigned entriesRead = 0, totalEntries = 0;
  std::printf("No servers were found\n");
  std::printf("The buffer (bufptr) returned was NULL\n");
  std::printf("  entriesread: %u\n", entriesRead);
  std::printf("  totalentries: %u\n", totalEntries);
  return 0;
}

int option_net(Settings&, const std::vector<std::string>&) {
  std::printf("Network resources (disk shares, walked from the top of the network):\n\n");
  EnumerateFunc("");
  std::printf("\n\nServers of the domain:\n\n");
  list_servers();
  // Flushed here so that a reader on a pipe gets the whole report now.
  std::fflush(stdout);
  return kResultUnchanged;
}

}  // namespace vorn
