/*
 * Writes the portal's script one reply per line, so no reply may contain a line break, and builds
 * check-in answers around the check string.
 */
#include "scheduler/remote/fake_portal.h"

namespace vorn::test {

void FakePortal::script(const std::vector<std::string>& replies) const {
  std::string text;
  for (const std::string& r : replies) text += r + "\n";
  writeFile(file("script"), text);
}

std::string portalReply(const std::string& members) {
  return "{\"checkstring\":\"VRNRMGT\"" + (members.empty() ? "" : "," + members) + "}";
}

}  // namespace vorn::test
