#include "engine/vaults/backends/s3/s3vault_fixture.h"

namespace vorn::test {

FaultPeer::FaultPeer() {
  platform::SpawnRequest request;
  request.argv = {"python3", std::string(VORN_FIXTURES) + "/s3vault/s3_fault_peer.py"};
  if (platform::spawnChild(request, child_) != 0) {
    ADD_FAILURE() << "python3 did not start";
    return;
  }
  std::string line, chunk;
  auto deadline = platform::deadlineAfter(kPatienceSeconds);
  while (line.find('\n') == std::string::npos &&
         platform::readChildOutput(child_, chunk, deadline) == platform::ReadStatus::Data)
    line += chunk;
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) ADD_FAILURE() << "the fault peer gave no port";
}

int FaultPeer::requests(const std::string& key) const {
  std::string out;
  if (runShell("curl -s http://127.0.0.1:" + std::to_string(port_) + "/_count/" + key, &out) != 0) return -1;
  return std::atoi(out.c_str());
}

}  // namespace vorn::test
