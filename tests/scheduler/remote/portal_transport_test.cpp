// The portal transport against the scripted portal on loopback: verified
// TLS with the CA bundle beside the programs, the URL's own port, bodies from
// memory and from a file, bounded tries and replies that must fit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "scheduler/remote/fake_portal.h"
#include "scheduler/remote/portal_transport.h"

namespace vorn::remote {
namespace {

using test::FakePortal;
using test::portalReply;

RmgrTransport transportFor(const FakePortal& portal) {
  RmgrTransport t;
  t.caFile = portal.caFile();
  t.retryPause = std::chrono::milliseconds(10);
  t.connectTimeoutSeconds = 10;
  t.timeoutSeconds = 30;
  return t;
}

TEST(PortalTransport, PostsAFormAndAFileAndReadsTheReplies) {
  FakePortal portal;
  portal.script({portalReply("\"n\":1"), portalReply("\"n\":2")});
  std::string reply;
  ASSERT_EQ(0, rmgmt_portal_post(transportFor(portal), portal.base() + "/rm/", "a=1&b=20", false, reply));
  EXPECT_EQ(portalReply("\"n\":1"), reply);
  test::TempDir dir;
  const std::string document = "{\n\t\"x\":\"\\u0000 bytes \xc3\xa9\"\n}\n";
  test::writeFile(dir.file("doc.json"), document);
  ASSERT_EQ(0, rmgmt_portal_post(transportFor(portal), portal.base() + "/rmj/7/", dir.file("doc.json"), true, reply));
  EXPECT_EQ(portalReply("\"n\":2"), reply);
  ASSERT_EQ(2, portal.count());
  EXPECT_EQ("/rm/", portal.request(1)["path"]);
  EXPECT_EQ("a=1&b=20", portal.body(1));
  EXPECT_EQ("/rmj/7/", portal.request(2)["path"]);
  EXPECT_EQ(document, portal.body(2));
}

TEST(PortalTransport, AnotherCAFailsEveryPostAndVerificationStaysOn) {
  FakePortal portal("badcert");
  std::string reply;
  for (int round = 1; round <= 2; ++round) {
    EXPECT_EQ(60, rmgmt_portal_post(transportFor(portal), portal.base() + "/rm/", "a=1", false, reply)) << round;
    EXPECT_EQ("", reply);
  }
  // Both rounds reached the server and neither sent a request over it.
  EXPECT_EQ(2, portal.connections());
  EXPECT_EQ(0, portal.count());
}

TEST(PortalTransport, AMissingCABundleFailsThePost) {
  FakePortal portal;
  RmgrTransport t = transportFor(portal);
  t.caFile = t.caFile + ".missing";
  std::string reply;
  EXPECT_EQ(77, rmgmt_portal_post(t, portal.base() + "/rm/", "a=1", false, reply));
  EXPECT_EQ(0, portal.count());
}

TEST(PortalTransport, ADroppedAnswerIsTriedOnceMore) {
  FakePortal portal;
  portal.script({"DROP", portalReply(), "DROP", "DROP"});
  std::string reply;
  EXPECT_EQ(0, rmgmt_portal_post(transportFor(portal), portal.base() + "/rm/", "a=1", false, reply));
  EXPECT_EQ(portalReply(), reply);
  EXPECT_EQ(52, rmgmt_portal_post(transportFor(portal), portal.base() + "/rm/", "a=2", false, reply));
  EXPECT_EQ(4, portal.count());
}

TEST(PortalTransport, AReplyThatDoesNotFitFailsWhole) {
  FakePortal portal;
  portal.script({"BIG"});
  std::string reply = "stale";
  EXPECT_EQ(23, rmgmt_portal_post(transportFor(portal), portal.base() + "/rm/", "a=1", false, reply));
  EXPECT_EQ("", reply);
}

TEST(PortalTransport, OnlyHttpsIsSpoken) {
  std::string reply;
  RmgrTransport t;
  EXPECT_EQ(1, rmgmt_portal_post(t, "http://127.0.0.1:9/rm/", "a=1", false, reply));
}

// The service's stop ends a post whose portal never answers, and no other
// try follows: libcurl reports the transfer aborted, long before its time-out.
TEST(PortalTransport, TheServiceStopEndsAPostUnderWay) {
  FakePortal portal;
  portal.script({"HANG", "HANG"});
  RmgrTransport t = transportFor(portal);
  std::atomic<bool> stop{false};
  t.stopped = [&stop] { return stop.load(); };
  // The stop comes once the post has reached the portal, however slow the
  // machine is to get it there.
  std::thread stopper([&stop, &portal] {
    for (int i = 0; i < 6000 && portal.count() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
  });
  std::string reply;
  EXPECT_EQ(42, rmgmt_portal_post(t, portal.base() + "/rm/", "a=1", false, reply));
  stopper.join();
  EXPECT_EQ(1, portal.count());
}

}  // namespace
}  // namespace vorn::remote
