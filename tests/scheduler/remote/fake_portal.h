// The scripted management portal: the portal recorder's process and records
// (portal/portal_recorder.h) around tests/fixtures/remote/portal.py, which
// answers each request with the next line of its script and keeps every
// body byte for byte. In "badcert" mode it presents a certificate from a CA
// that nobody trusts.
#pragma once
#include <string>
#include <vector>

#include "engine/control/portal/portal_recorder.h"

namespace vorn::test {

class FakePortal : public PortalRecorder {
 public:
  explicit FakePortal(const std::string& mode = "good") : PortalRecorder(mode, "remote/portal.py") {}

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port()); }
  // The replies, one per request in order; then the default.
  void script(const std::vector<std::string>& replies) const;
  void defaultReply(const std::string& reply) const { writeFile(file("default"), reply); }
  std::string body(int n) const { return readFile(file(std::to_string(n) + ".body")); }
};

// A check-in answer with the portal's check string and the given members.
std::string portalReply(const std::string& members = "");

}  // namespace vorn::test
