// The S3 operations against replies a real service gives only now and then
// (the fault peer), with either client: retries end, and what ran out of
// retries is reported as a failure.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "engine/vaults/backends/s3/s3vault_fixture.h"

namespace vorn::test {
namespace {

class S3Faults : public S3VaultTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    S3VaultTest::SetUp();
    settings.config.experimental = GetParam();
    ASSERT_GT(peer.port(), 0);
    s3Slot(1, peer.port(), "AKIDEXAMPLE", "secret");
  }

  FaultPeer peer;
};

// A reply that breaks off part-way is tried again, and the file holds the
// object alone: nothing of the broken try stays in front of it.
TEST_P(S3Faults, ARetriedDownloadLeavesOnlyTheObject) {
  const std::string content = noise(200000, 5);
  writeFile(cache + "/in", content);
  ASSERT_EQ(0, vault_upload(settings, 1, 1, cache + "/in", "acct/cutbody", "cutbody"));
  ASSERT_EQ(0, vault_download(settings, 1, 1, cache + "/out", "acct/cutbody", "cutbody"));
  EXPECT_EQ(content, readFile(cache + "/out"));
}

// Trouble that outlasts the tries is reported by every operation; a listing
// keeps what it held before, and never loops on a page that names no next
// one.
TEST_P(S3Faults, TroubleThatOutlastsTheTriesIsReported) {
  writeFile(cache + "/in", "data");
  EXPECT_EQ(VAULT_RC_RETRY, vault_upload(settings, 1, 1, cache + "/in", "busy/obj", "obj"));
  EXPECT_EQ(VAULT_RC_RETRY, vault_download(settings, 1, 1, cache + "/out", "busy/obj", "obj"));
  EXPECT_FALSE(platform::pathExists(cache + "/out"));
  EXPECT_NE(0, vault_delete(settings, 1, "busy/obj"));
  for (const char* prefix : {"busy", "endless", "samepage"}) {
    VaultListing listing;
    ASSERT_EQ(0, vault_listing_add(listing, "kept", 1));
    EXPECT_EQ(VAULT_RC_QUERY_INCOMPLETE, vault_query(settings, 1, 1, listing, prefix)) << prefix;
    EXPECT_EQ(std::vector<std::string>{"kept"}, listing.names) << prefix;
  }
}

// A slot whose throughput test fails is left out of the run; the run goes on
// (no fatal error) with the others.
TEST_P(S3Faults, AFailedThroughputTestDropsTheSlotOnly) {
  settings.config.remotePaths[kRpMeta] = "getrefused/meta";
  EXPECT_EQ(0, vault_initialise(settings, 1));
  EXPECT_NE(0, vault_bandwidth(settings, 1));
  EXPECT_EQ(0, settings.run.mbpsDown[1]);
  EXPECT_EQ(1, vault_test_slots(settings, false));
  EXPECT_FALSE(vault_slot_in_use(settings, 1));
  EXPECT_EQ(0, settings.run.fatalFlag.load());

  settings.config.remotePaths[kRpMeta] = "acct/meta";
  settings.run.droppedSlots = 0;
  EXPECT_EQ(0, vault_test_slots(settings, false));
  EXPECT_GT(settings.run.mbpsUp[1], 0);
  EXPECT_GT(settings.run.mbpsDown[1], 0);
}

// A refusal the same request would meet again (no access, no such bucket)
// fails the webstor client's operation at its first reply.
TEST_P(S3Faults, ARefusalIsNotTriedAgain) {
  if (GetParam() != 391) GTEST_SKIP() << "the webstor client's rule";
  writeFile(cache + "/in", "data");
  for (const std::string folder : {"denied", "nobucket"}) {
    SCOPED_TRACE(folder);
    const std::string name = folder + "/obj";
    const int upload = vault_upload(settings, 1, 1, cache + "/in", name, "obj");
    EXPECT_NE(0, upload);
    EXPECT_NE(VAULT_RC_RETRY, upload);
    EXPECT_EQ(1, peer.requests(name));
    EXPECT_NE(0, vault_download(settings, 1, 1, cache + "/out", name, "obj"));
    EXPECT_FALSE(platform::pathExists(cache + "/out"));
    EXPECT_EQ(2, peer.requests(name));
    EXPECT_NE(0, vault_delete(settings, 1, name));
    EXPECT_EQ(3, peer.requests(name));
  }
}

// The webstor client tries trouble that may pass a bounded number of times.
TEST_P(S3Faults, TriesOfTroubleAreBounded) {
  if (GetParam() != 391) GTEST_SKIP() << "the webstor client's bound";
  writeFile(cache + "/in", "data");
  EXPECT_EQ(VAULT_RC_RETRY, vault_upload(settings, 1, 1, cache + "/in", "busy/bounded", "obj"));
  EXPECT_EQ(kS3WsTries, peer.requests("busy/bounded"));
  EXPECT_NE(0, vault_delete(settings, 1, "busy/bounded"));
  EXPECT_EQ(2 * kS3WsTries, peer.requests("busy/bounded"));
}

INSTANTIATE_TEST_SUITE_P(Clients, S3Faults, ::testing::Values(0, 391));



// A host whose service cannot be reached: every connection on its port of
// 127.0.0.1 is closed at once, and counted.
class ClosingListener {
 public:
  ClosingListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd waiting{fd_, POLLIN, 0};
        if (poll(&waiting, 1, 50) <= 0) continue;
        const int connection = accept(fd_, nullptr, nullptr);
        if (connection < 0) continue;
        ++accepted_;
        close(connection);
      }
    });
  }
  ~ClosingListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class S3Unreachable : public S3VaultTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    S3VaultTest::SetUp();
    settings.config.experimental = GetParam();
    ASSERT_GT(host.port(), 0);
    s3Slot(1, host.port(), "AKIDEXAMPLE", "secret");
  }

  ClosingListener host;
};

// The start-up check of a slot whose host cannot be reached drops it for the
// run, also while remote backups are off (the slot is still active, and
// other operations use it), and the set-up's failure is kept: every later
// operation of the slot fails at once with it, without a request.
TEST_P(S3Unreachable, AFailedSetUpIsKeptForTheRun) {
  settings.config.doremote = 0;
  EXPECT_EQ(1, vault_test_slots(settings, false));
  EXPECT_FALSE(vault_slot_in_use(settings, 1));
  const int tries = host.accepted();
  EXPECT_GT(tries, 0);
  const int failure = s3_credentials(settings, 0, 1, kVaultRetryBudget);
  EXPECT_NE(0, failure);

  writeFile(cache + "/in", "data");
  writeFile(cache + "/out", "an older file");
  VaultListing listing;
  EXPECT_EQ(failure, vault_upload(settings, 1, 1, cache + "/in", "acct/obj", "obj"));
  EXPECT_EQ(failure, s3_download(settings, 1, cache + "/out", "acct/obj", 1, kVaultRetryBudget));
  EXPECT_NE(0, vault_download(settings, 1, 1, cache + "/out", "acct/obj", "obj"));
  EXPECT_FALSE(platform::pathExists(cache + "/out"));
  EXPECT_EQ(failure, vault_delete(settings, 1, "acct/obj"));
  EXPECT_EQ(failure, vault_query(settings, 1, 1, listing, "acct"));
  EXPECT_EQ(0u, listing.count());
  EXPECT_EQ(tries, host.accepted());
}

INSTANTIATE_TEST_SUITE_P(Clients, S3Unreachable, ::testing::Values(0, 391));

}  // namespace
}  // namespace vorn::test
