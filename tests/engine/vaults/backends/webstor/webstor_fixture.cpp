#include "engine/vaults/backends/webstor/webstor_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

namespace vorn::test {

namespace {

std::string script(const char* name) { return std::string(VORN_FIXTURES) + "/webstor/" + name; }

// Reads the peer's first line ("<port> ...").
std::string firstLine(platform::ChildProcess& child) {
  std::string line, chunk;
  auto deadline = platform::deadlineAfter(kPatienceSeconds);
  while (line.find('\n') == std::string::npos &&
         platform::readChildOutput(child, chunk, deadline) == platform::ReadStatus::Data)
    line += chunk;
  return line;
}

}  // namespace

MotoPeer& MotoPeer::shared() {
  // Stopped with its server when the program ends.
  static MotoPeer peer;
  static bool started = [] {
    platform::SpawnRequest request;
    request.argv = {"python3", script("moto_peer.py")};
    if (platform::spawnChild(request, peer.child) != 0) return false;
    std::istringstream fields(firstLine(peer.child));
    fields >> peer.port >> peer.keyId >> peer.secret;
    return peer.port > 0;
  }();
  if (!started) ADD_FAILURE() << "moto_server did not start";
  return peer;
}

webstor::WsConnectionConfig MotoPeer::config() const {
  webstor::WsConnectionConfig c;
  c.accessKeyId = keyId;
  c.secretAccessKey = secret;
  c.host = "http://127.0.0.1";
  c.port = std::to_string(port);
  return c;
}

int MotoPeer::boto3(const char* verb, const std::string& bucket, const std::string& key,
                    const std::string& file) const {
  auto quoted = [](const std::string& s) { return "'" + s + "'"; };
  return runShell("python3 " + quoted(script("boto3_peer.py")) + " " + std::to_string(port) + " " +
                  quoted(keyId) + " " + quoted(secret) + " " + verb + " " + quoted(bucket) + " " +
                  quoted(key) + " " + quoted(file));
}

ScriptedPeer::ScriptedPeer(const std::string& certFile, const std::string& keyFile)
    : outsideFile_(dir_.file("outside.txt")), https_(!certFile.empty()) {
  writeFile(outsideFile_, "OUTSIDE-SECRET");
  platform::SpawnRequest request;
  request.argv = {"python3", script("scripted_peer.py")};
  if (https_) request.argv.insert(request.argv.end(), {certFile, keyFile});
  request.argv.push_back(outsideFile_);
  if (platform::spawnChild(request, child_) != 0) {
    ADD_FAILURE() << "python3 did not start";
    return;
  }
  port_ = std::atoi(firstLine(child_).c_str());
  if (port_ <= 0) ADD_FAILURE() << "the scripted peer gave no port";
}

webstor::WsConnectionConfig ScriptedPeer::config() const {
  webstor::WsConnectionConfig c;
  c.accessKeyId = "AKIDEXAMPLE";
  c.secretAccessKey = "secret";
  c.host = https_ ? "127.0.0.1" : "http://127.0.0.1";
  c.port = std::to_string(port_);
  return c;
}

std::string freshBucket(const char* stem) {
  static std::atomic<int> n{0};
  return std::string(stem) + "-" + std::to_string(n++);
}

}  // namespace vorn::test
