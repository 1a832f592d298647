/*
 * Starts one Ceph cluster through shell scripts on the first call of shared() and hands every
 * later caller the same object. The scripts learn the folder and ports from variables set in front
 * of each command, and the start script's output supplies the endpoint and keys that list and get
 * pass on to a Python helper. Callers check failure first, since those fields are filled only
 * after a successful start.
 */
#include "engine/vaults/backends/s3/ceph/ceph_peer.h"

#include <unistd.h>

#include <sstream>

namespace vorn::test {

namespace {

std::string peerScript(const char* name) { return std::string(VORN_SOURCE_DIR) + "/tests/peers/ceph/" + name; }
std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

// The trailing blank lets a command follow directly, so the variables hold for that command alone.
std::string CephPeer::environment() const {
  return "CEPH_DIR=" + quoted(cephDir) + " MON_PORT=" + std::to_string(monPort) +
         " OSD_PORT_MIN=" + std::to_string(osdPortMin) + " RGW_PORT=" + std::to_string(rgwPort) + " ";
}

CephPeer& CephPeer::shared() {
  static CephPeer peer;
  static bool tried = false;
  // A failed start is remembered too: later callers get the same failure text without another
  // wait.
  if (tried) return peer;
  tried = true;
  // Ports of this program alone, so that clusters of programs running side by
  // side stay apart: 102 ports from a base picked by the process id, below
  // the range the system hands out to outgoing connections. A port taken
  // anyway moves the cluster to the next base.
  peer.cephDir = peer.dir.file("ceph");
  std::string out;
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    // Process id 1234 gives 24, so base 22640; the next attempt gives 61, so 26710. The highest
    // base is 31990.
    const int base = 20000 + static_cast<int>((::getpid() + attempt * 37) % 110) * 110;
    peer.monPort = base;
    peer.rgwPort = base + 1;
    peer.osdPortMin = base + 2;
    out.clear();
    started = runShell(peer.environment() + "bash " + quoted(peerScript("start.sh")) + " 2>&1", &out) == 0;
    // Must run before the ports change, because stop.sh gets those of the failed attempt.
    if (!started) runShell(peer.environment() + "bash " + quoted(peerScript("stop.sh")) + " >/dev/null 2>&1");
  }
  if (!started) {
    peer.failure = "the Ceph cluster did not start:\n" + out;
    return peer;
  }
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Matches only at the start of a line: "export S3_ACCESS_KEY=abc" yields "abc", other output
    // yields an empty string and is passed over.
    auto value = [&](const char* name) {
      const std::string key = std::string("export ") + name + "=";
      return line.rfind(key, 0) == 0 ? line.substr(key.size()) : std::string();
    };
    if (!value("S3_ENDPOINT").empty()) peer.endpoint = value("S3_ENDPOINT");
    if (!value("S3_ACCESS_KEY").empty()) peer.accessKey = value("S3_ACCESS_KEY");
    if (!value("S3_SECRET_KEY").empty()) peer.secretKey = value("S3_SECRET_KEY");
  }
  if (peer.endpoint.empty() || peer.accessKey.empty() || peer.secretKey.empty())
    peer.failure = "the Ceph cluster gave no S3 endpoint:\n" + out;
  return peer;
}

CephPeer::~CephPeer() {
  // The members still exist while this body runs, so stop.sh gets the folder and ports last used.
  if (!cephDir.empty()) runShell(environment() + "bash " + quoted(peerScript("stop.sh")) + " >/dev/null 2>&1");
}

int CephPeer::list(const std::string& bucket, const std::string& prefix, std::string& out) const {
  return runShell("python3 " + quoted(std::string(VORN_FIXTURES) + "/s3vault/s3_objects.py") + " " +
                      quoted(endpoint) + " " + quoted(accessKey) + " " + quoted(secretKey) + " list " +
                      quoted(bucket) + " " + quoted(prefix),
                  &out);
}

int CephPeer::get(const std::string& bucket, const std::string& key, const std::string& file) const {
  return runShell("python3 " + quoted(std::string(VORN_FIXTURES) + "/s3vault/s3_objects.py") + " " +
                  quoted(endpoint) + " " + quoted(accessKey) + " " + quoted(secretKey) + " get " + quoted(bucket) +
                  " " + quoted(key) + " " + quoted(file));
}

int CephPeer::gateway(const char* verb) const {
  return runShell(environment() + "bash " + quoted(peerScript("gateway.sh")) + " " + verb);
}

}  // namespace vorn::test
