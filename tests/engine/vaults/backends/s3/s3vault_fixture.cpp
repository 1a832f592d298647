#include "engine/vaults/backends/s3/s3vault_fixture.h"

namespace vorn::test {

FaultPeer::FaultPeer(const std::string& serviceFault) {
  platform::SpawnRequest request;
  request.argv = {"python3", std::string(VORN_FIXTURES) + "/s3vault/s3_fault_peer.py"};
  if (!serviceFault.empty()) request.argv.push_back(serviceFault);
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

namespace {

// A control request to the peer: 0 with its body in out.
int ask(int port, const std::string& path, std::string& out) {
  return runShell("curl -sf http://127.0.0.1:" + std::to_string(port) + "/" + path, &out);
}

}  // namespace

int FaultPeer::requests(const std::string& key) const {
  std::string out;
  if (ask(port_, "_count/" + key, out) != 0) return -1;
  return std::atoi(out.c_str());
}

bool FaultPeer::fault(const std::string& name) const {
  std::string out;
  return ask(port_, "_fault/" + name, out) == 0;
}

int FaultPeer::hung() const {
  std::string out;
  if (ask(port_, "_hung/", out) != 0) return -1;
  return std::atoi(out.c_str());
}

bool FaultPeer::lose(int n) const {
  std::string out;
  return ask(port_, "_lose/" + std::to_string(n), out) == 0;
}

}  // namespace vorn::test
