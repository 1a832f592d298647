// "-firewall", "-perf" and "-net" with the engine program on a program
// folder of its own; the connection tests go to listeners on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/keys/keychain.h"
#include "platform/fs/files.h"

namespace vorn::test {
namespace {

// A TCP listener on 127.0.0.1 (or ::1) that accepts into its backlog;
// closing it leaves a port that refuses.
class Listener {
 public:
  explicit Listener(bool ipv6 = false) {
    // Zeroed, so the port stays 0 and bind picks a free one; listeners that are open together, in
    // one test or in parallel runs, never ask for the same port.
    sockaddr_storage a{};
    socklen_t length;
    if (ipv6) {
      auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = in6addr_loopback;
      length = sizeof a6;
    } else {
      auto& a4 = reinterpret_cast<sockaddr_in&>(a);
      a4.sin_family = AF_INET;
      a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof a4;
    }
    fd_ = socket(a.ss_family, SOCK_STREAM, 0);
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&a), length));
    // Nothing here ever calls accept: the kernel completes the handshake for queued connections,
    // which is all a connection test needs to succeed.
    EXPECT_EQ(0, listen(fd_, 8));
    // Only after bind is the chosen port known. length goes in as the size of the address and
    // comes back as the size written.
    EXPECT_EQ(0, getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length));
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port : reinterpret_cast<sockaddr_in&>(a).sin_port);
  }
  ~Listener() { close(); }
  // May be called twice, since the destructor calls it again after a test has closed the listener
  // early. Resetting fd_ keeps that second call from closing a descriptor number that something
  // else has since been given. port_ is kept.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class Probes : public EngineFolder {
 protected:
  // Each call starts from fresh Settings that point at the test's folder and writes one entry, so
  // calls with different entry numbers add up. A failed ASSERT here leaves only this helper; the
  // calling test goes on.
  void portal(int entry, const std::string& host, int port) {
    Settings keys;
    keys.config.path = dir.path();
    keys.config.baseName = "vorn";
    ASSERT_EQ(0, write_portal(keys.config, keys.secrets, entry, 1, port, 1, host, 1, 1));
  }
  // One tab-separated line. The port tested is the fourth field, as the URL names none, and the
  // host is the one inside the URL.
  void payFile(int port) {
    writeFile(dir.file("vorn.pay"), "1\t0\t0\t" + std::to_string(port) + "\thttps://127.0.0.1/pay/here\r\n");
  }
};

// Four is three portal entries plus the pay file. The test compares it with the whole output, so a
// success line without debug=1 would also fail it.
constexpr const char* kAllPassed =
    "Congratulations, firewall test completed successfully (4 connection tests were performed).\n";

TEST_F(Probes, FirewallSummaryEndsInAFullStopOnlyWhenEveryConnectionWorks) {
  Listener a, b, c, v6(true);
  portal(0, "127.0.0.1", a.port());
  portal(1, "localhost", b.port());
  portal(2, "::1", v6.port());
  payFile(c.port());
  EngineExit exit = run({"-firewall", "0"});
  EXPECT_EQ(0, exit.status);
  EXPECT_EQ(kAllPassed, exit.output);

  // Only the entry for localhost loses its listener, which gives 1 failed and 3 succeeded out of
  // the same four.
  b.close();
  exit = run({"-firewall", "0"});
  // The expected text stops at the bracket because localhost may resolve to an IPv4 or an IPv6
  // address.
  EXPECT_NE(std::string::npos, exit.output.find("FAILED to reach [localhost] at IP [")) << exit.output;
  EXPECT_NE(std::string::npos, exit.output.find("\n1 connection test failed (3 connections succeeded).\n"))
      << exit.output;
  EXPECT_EQ("!\n", exit.output.substr(exit.output.size() - 2));
}

TEST_F(Probes, FirewallNamesThatDoNotResolveEmptyHostsAndPortZeroFail) {
  // A port that does answer, so the first two entries can fail only because of their host.
  Listener a;
  // A label of 64 characters is no host name: it fails before any lookup.
  portal(0, std::string(64, 'a') + ".example", a.port());
  portal(1, "", a.port());
  // Here port 0 is tried as it stands and reported as 0, with no default put in its place.
  portal(2, "127.0.0.1", 0);
  const EngineExit exit = run({"-firewall", "0"});
  EXPECT_NE(std::string::npos, exit.output.find("FAILED to DNS resolve [" + std::string(64, 'a') + ".example] to an"))
      << exit.output;
  EXPECT_NE(std::string::npos, exit.output.find("FAILED to DNS resolve [] to an")) << exit.output;
  EXPECT_NE(std::string::npos, exit.output.find("FAILED to reach [127.0.0.1] at IP [127.0.0.1] on TCP port 0"))
      << exit.output;
  EXPECT_NE(std::string::npos, exit.output.find("\n3 connection tests failed (0 connections succeeded).\n"))
      << exit.output;
}

// An S3 vault named with its scheme, as the S3 driver takes it, is tested at
// the bare host on its port (no registration host: S3 has none); a winsvc
// slot at its registration and data hosts, port 0 being 443. The summary
// of a failure names the programs, not Windows files.
TEST_F(Probes, FirewallTestsAnS3VaultAtItsBareHostAndNamesNoExeFiles) {
  Listener s3;
  Settings keys;
  keys.config.path = dir.path();
  keys.config.baseName = "vorn";
  ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, 1, 1, "Offsite", "http://127.0.0.1/", "AKIAEXAMPLE",
                                "s3-secret-Key-1", "", "1", s3.port(), 0));
  EngineExit exit = run({"-firewall", "0"});
  // A count of 1 shows that no second host was tried for this slot. The success summary keeps the
  // plural "tests" even for one, unlike the failure summary, which says "1 connection test
  // failed".
  EXPECT_EQ("Congratulations, firewall test completed successfully (1 connection tests were performed).\n",
            exit.output);
  s3.close();
  exit = run({"-firewall", "0"});
  EXPECT_NE(std::string::npos, exit.output.find("FAILED to reach [127.0.0.1] at IP [127.0.0.1] on TCP port")) << exit.output;
  EXPECT_NE(std::string::npos, exit.output.find("blocking the programs in '" + dir.path() + "'")) << exit.output;
  EXPECT_EQ(std::string::npos, exit.output.find(".EXE")) << exit.output;
}

// A portal entry's login ("user:password@host") is no part of the host that
// is tested, and never reaches the output, on success or failure.
TEST_F(Probes, FirewallTestsThePortalHostAloneAndNeverPrintsItsLogin) {
  Listener a, closed;
  // A port the system had just handed out and that is closed again before the run, so the
  // connection is refused.
  const int refused = closed.port();
  closed.close();
  portal(0, "portaluser:Pa55-word@127.0.0.1", a.port());
  portal(1, "other:Se-cret@w0rd@127.0.0.1", refused);
  // Success lines are printed only with debug on, and without them the check for a leaked login
  // would cover the failures alone.
  writeIni({"debug=1"});
  const EngineExit exit = run({"-firewall", "0"});
  EXPECT_NE(std::string::npos, exit.output.find("Successfully connected to [127.0.0.1] (127.0.0.1) on TCP port " +
                                                std::to_string(a.port())))
      << exit.output;
  EXPECT_NE(std::string::npos, exit.output.find("FAILED to reach [127.0.0.1] at IP [127.0.0.1] on TCP port " +
                                                std::to_string(refused)))
      << exit.output;
  for (const char* secret : {"portaluser", "Pa55-word", "other", "Se-cret", "w0rd"})
    EXPECT_EQ(std::string::npos, exit.output.find(secret)) << exit.output;
}

TEST_F(Probes, FirewallRuleIsAddedOnceAndDebugShowsEverySuccess) {
  Listener a;
  payFile(a.port());
  writeIni({"debug=1"});
  // The second run finds the rule file of the first and must not append to it.
  for (int i = 0; i < 2; ++i) {
    const EngineExit exit = run({"-firewall", "1"});
    EXPECT_NE(std::string::npos, exit.output.find("Successfully connected to [127.0.0.1] (127.0.0.1) on TCP port"))
        << exit.output;
  }
  const std::string rules = readFile(dir.file("vorn.firewall"));
  EXPECT_EQ(0u, rules.find("vorn Online Backup (TCP-Out)\tvorn Online Backup TCP outbound ports\tvorn Online "
                           "Backup\t" + dir.file("vorn") + "\tprotocol=6\tdirection=2\taction=1\tenabled=1\n"))
      << rules;
  // The first line break is also the last character, so there is exactly one rule. An empty file
  // would pass this too, both sides being npos, but the check above has already ruled that out.
  EXPECT_EQ(rules.find('\n'), rules.size() - 1) << rules;
}

TEST_F(Probes, PerfMeasuresBothFoldersAndLeavesNoTestFiles) {
  ASSERT_TRUE(platform::makeDirectory(dir.file("aux")).ok());
  ASSERT_TRUE(platform::makeDirectory(vaultFolder()).ok());
  // The auxiliary folder has to be switched on as well as named; the local vault needs no setting
  // here.
  writeIni({"doauxiliary=1", "auxiliary=" + dir.file("aux")});
  const EngineExit exit = run({"-perf"});
  EXPECT_EQ(0, exit.status);
  const std::string intro = "\nThis test does a 1Mb write then read, serially 100 times.\n\n";
  EXPECT_EQ(0u, exit.output.find(intro + "Auxiliary Vault\t" + dir.file("aux") + "\n\tUsing:\t" + dir.file("aux") +
                                 "/\n\tWrite:\t"))
      << exit.output;
  // First and last match coincide, so the introduction is not repeated for the second folder.
  EXPECT_EQ(exit.output.find(intro), exit.output.rfind(intro)) << "one introduction";
  EXPECT_NE(std::string::npos, exit.output.find("\n\nLocal Vault\t" + vaultFolder() + "\n")) << exit.output;
  // A minimum of zero would mean that no real rate was recorded. The leading space keeps a rate
  // such as 10.000 from matching.
  EXPECT_EQ(std::string::npos, exit.output.find(" 0.000 Mb/s min")) << exit.output;
  for (const std::string& folder : {dir.file("aux"), vaultFolder()}) {
    // Declared inside the loop, so each folder is judged by its own entries alone.
    std::vector<platform::DirEntry> left;
    ASSERT_TRUE(platform::listDirectory(folder, left).ok());
    for (const platform::DirEntry& entry : left) EXPECT_EQ(std::string::npos, entry.name.find("testperf")) << folder;
  }
}

TEST_F(Probes, NetFindsNoNetworkResourcesOnThisPlatform) {
  const EngineExit exit = run({"-net"});
  EXPECT_EQ(0, exit.status);
  // Finding nothing is a normal result: the status is 0 and the report still prints its counts,
  // both 0.
  EXPECT_NE(std::string::npos, exit.output.find("No servers were found\nThe buffer (bufptr) returned was NULL\n"
                                                "  entriesread: 0\n  totalentries: 0\n"))
      << exit.output;
}

}  // namespace
}  // namespace vorn::test
