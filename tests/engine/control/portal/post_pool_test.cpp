// The post pool and the transport against the recorder: certificate
// failures, retries, threads and the pool's life.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <memory>
#include <thread>

#include "platform/host/host.h"
#include "engine/control/portal/portal_fixture.h"
#include "engine/vaults/slots/vault_slots.h"

using namespace vorn;
using vorn::test::PortalRecorder;
using vorn::test::readFile;
using vorn::test::writeFile;

namespace {

class PostPool : public vorn::test::PortalTest {
 protected:
  PostRequest request(const PortalRecorder& at, bool https, bool patch = false) {
    writeFile(dir.file("vorn.crt"), readFile(at.caFile()));
    PostRequest r;
    r.url = std::string(https ? "https" : "http") + "://127.0.0.1/connection/";
    r.port = at.port();
    r.https = https;
    r.patch = patch;
    r.form = "tran_ver=1";
    r.caFile = dir.file("vorn.crt");
    r.writers = sharedPortalWriters(s);
    return r;
  }
  void post(const PortalRecorder& at, bool wait) {
    writeFile(dir.file("vorn.crt"), readFile(at.caFile()));
    http_post_async(s, "https://127.0.0.1/message/", "tran_ver=1", at.port(), true, false, false, "", "", 0, wait);
  }
};

TEST(PostPoolSize, FollowsTheProcessorCount) {
  const struct {
    unsigned processors;
    bool winsvc;
    int slots;
  } cases[] = {{4, false, 13}, {4, true, 7}, {40, false, 16}, {40, true, 16}, {1, false, 4}, {0, false, 2}, {0, true, 2}};
  for (const auto& c : cases)
    EXPECT_EQ(c.slots, post_pool_size_for(c.processors, c.winsvc)) << c.processors << " " << c.winsvc;
}

TEST_F(PostPool, BadCertificateDisablesTheEntryAndTheNextRequestIsSkipped) {
  PortalRecorder rogue("badcert");
  EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, http_post_or_patch(request(rogue, true)));
  EXPECT_EQ(1, rogue.connections());  // one attempt: a certificate failure is not retried
  EXPECT_FALSE(portal_enabled(s, 0));
  EXPECT_TRUE(portal_enabled(s, 1));
  EXPECT_EQ(-1, http_post_or_patch(request(rogue, true)));
  EXPECT_EQ(1, rogue.connections());
  // Plain http to the same entry is still tried (and fails on a TLS server).
  EXPECT_NE(0, http_post_or_patch(request(rogue, false)));
  EXPECT_GE(rogue.connections(), 2);
  EXPECT_EQ(0, rogue.count());
}

// The portals a certificate failure disabled are the run's: another run in
// the process still posts to the same entry.
TEST_F(PostPool, ACertificateFailureDisablesTheEntryForItsRunOnly) {
  PortalRecorder rogue("badcert");
  EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, http_post_or_patch(request(rogue, true)));
  Settings other;
  EXPECT_FALSE(portal_enabled(s, 0));
  EXPECT_TRUE(portal_enabled(other, 0));
  PortalRecorder good;
  PostRequest r = request(good, true);
  r.writers = sharedPortalWriters(other);
  EXPECT_EQ(0, http_post_or_patch(r));
  EXPECT_EQ(1, good.count());
}

// A queued post holds what it needs of its run: the run's record may be gone
// before the job disables the entry after its certificate failure.
TEST_F(PostPool, AQueuedPostOutlivesItsRunsRecord) {
  PortalRecorder rogue("badcert");
  writeFile(dir.file("vorn.crt"), readFile(rogue.caFile()));
  auto run = std::make_unique<Settings>();
  run->config.baseName = "vorn";
  run->config.path = dir.path();
  run->config.threads = 1;
  http_post_async(*run, "https://127.0.0.1/message/", "tran_ver=1", rogue.port(), true, false, false, "", "", 0, false);
  run.reset();
  close_post_threads(false);
  EXPECT_EQ(1, rogue.connections());
  EXPECT_EQ(0, rogue.count());
}

TEST_F(PostPool, PatchVerifiesThePeerToo) {
  PortalRecorder rogue("badcert");
  EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, http_post_or_patch(request(rogue, true, true)));
  PortalRecorder good;
  PostRequest patch = request(good, true, true);
  patch.portalIndex = 1;  // entry 0 is disabled now
  EXPECT_EQ(0, http_post_or_patch(patch));
  EXPECT_EQ("PATCH", good.request(1)["method"]);
}

TEST_F(PostPool, TimedOutRequestIsTriedTwice) {
  PortalRecorder slow;
  slow.behave("delay=4\n");
  PortalTimings t;
  t.connectTimeout = std::chrono::seconds(1);
  t.transferTimeout = std::chrono::seconds(1);
  t.retryPause = std::chrono::milliseconds(10);
  portal_set_timings(s, t);
  EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, http_post_or_patch(request(slow, true)));
  EXPECT_EQ(2, slow.count());
}

TEST_F(PostPool, RefusedAnswerIsTriedTwiceAndAnErrorStatusOnce) {
  PortalRecorder refusing;
  refusing.behave("drop=1\n");
  PortalTimings t;
  t.retryPause = std::chrono::milliseconds(10);
  portal_set_timings(s, t);
  EXPECT_EQ(CURLE_GOT_NOTHING, http_post_or_patch(request(refusing, true)));
  EXPECT_EQ(2, refusing.count());
  PortalRecorder failing;
  failing.behave("status=500\nreply=broken\n");
  EXPECT_EQ(0, http_post_or_patch(request(failing, true)));  // the portal's reply is not interpreted
  EXPECT_EQ(1, failing.count());
}

TEST_F(PostPool, WithoutThreadsEveryRequestRunsOnTheCallingThread) {
  PortalRecorder recorder;
  s.config.threads = 0;
  post(recorder, false);
  EXPECT_EQ(1, recorder.count());
  EXPECT_EQ(0u, post_pool_threads_started());
}

TEST_F(PostPool, QueuedRequestsRunOnWorkersAndCloseWaitsForThem) {
  PortalRecorder recorder;
  recorder.behave("delay=0.3\n");
  for (int i = 0; i < 3; ++i) post(recorder, false);
  EXPECT_EQ(3u, post_pool_threads_started());
  close_post_threads(false);
  EXPECT_EQ(3, recorder.count());
  EXPECT_EQ(post_pool_size_for(platform::usableProcessors(), false), post_pool_size());
}

// A backup slot in use whose server takes the posts too (winsvc) makes the
// smaller pool; an S3 slot, or a winsvc slot that takes no backups, does not.
TEST_F(PostPool, ABackupSlotWhoseServerTakesThePostsMakesTheSmallerPool) {
  const struct {
    const char* what;
    uint16_t method;
    uint32_t flags;
    bool smaller;
  } cases[] = {
      {"winsvc backup slot", VDB_WINSVC, kVaultFlagBackup, true},
      {"S3 backup slot", VDB_S3, kVaultFlagBackup, false},
      {"winsvc slot without backups", VDB_WINSVC, 0, false},
  };
  PortalRecorder recorder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s.config.rmethod[2] = c.method;
    s.config.rflags[2] = c.flags;
    s.config.rindices = 1u << 1;
    post(recorder, false);
    EXPECT_EQ(post_pool_size_for(platform::usableProcessors(), c.smaller), post_pool_size());
    close_post_threads(true);
  }
}

TEST_F(PostPool, CloseThenPostMakesANewPool) {
  PortalRecorder recorder;
  post(recorder, false);
  close_post_threads(true);
  EXPECT_EQ(0, post_pool_size());
  EXPECT_EQ(1, recorder.count());
  post(recorder, false);
  EXPECT_GT(post_pool_size(), 0);
  close_post_threads(true);
  EXPECT_EQ(2, recorder.count());
}

}  // namespace
