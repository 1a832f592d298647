// The web portal's records as a portal receives them: the recorder on
// loopback stands in for the portal.
#include <gtest/gtest.h>

#include <regex>

#include "engine/foundation/foundation_test_helpers.h"
#include "engine/control/portal/portal_fixture.h"
#include "engine/vaults/slots/vault_slots.h"

using namespace vorn;
using vorn::test::PortalRecorder;
using vorn::test::formHex;

namespace {

constexpr uint64_t kLargeSessionId = 9223372036854775816ULL;  // 2^63 + 8
constexpr const char* kShiftedSessionId = "2305843009213693954";

StatusRecord connection(const std::string& stage) {
  StatusRecord r;
  r.send = true;
  r.recordType = "Connection";
  r.sessionId = kLargeSessionId;
  r.version = "26.12.01";
  r.stage = stage;
  r.t_files = 12;
  return r;
}

class WebPortal : public vorn::test::PortalTest {
 protected:
  PortalRecorder recorder;
  void SetUp() override {
    PortalTest::SetUp();
    aim(0, recorder, 0);
  }
};

TEST_F(WebPortal, FirstPostCreatesTheConnectionAndLaterChangesArePatches) {
  StatusRecord first = connection("Scanning");
  ASSERT_EQ(0, vorn_web_portal_status(s, first, false, false));
  ASSERT_EQ(1, recorder.count());
  auto post = recorder.request(1);
  EXPECT_EQ("POST", post["method"]);
  EXPECT_EQ("/connection/", post["path"]);
  EXPECT_EQ("1", post["form.tran_ver"]);
  EXPECT_TRUE(std::regex_match(post["form.password"], std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(kShiftedSessionId, post["form.session_id"]);
  EXPECT_EQ(formHex("Other"), post["form.tran_type"]);
  EXPECT_EQ(formHex("pc-one@example.com"), post["form.actual_cpu"]);
  EXPECT_EQ(formHex("acme"), post["form.org"]);
  EXPECT_EQ("20", post["form.email"]);  // an empty value is a blank
  EXPECT_EQ(formHex("Scanning"), post["form.stage"]);
  EXPECT_EQ("12", post["form.t_files"]);
  EXPECT_EQ("18446744073709551615", post["form.xfer_t_files"]);
  EXPECT_EQ(0u, post.count("form.errors"));  // zero fields of the first record are not sent
  EXPECT_EQ(0u, post.count("form.GUITCP"));
  EXPECT_EQ("0", post["form.tran_id"]);
  EXPECT_TRUE(std::regex_match(post["form.client_date"], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  EXPECT_EQ(0u, post.count("header.authorization"));  // no built-in login

  StatusRecord second = connection("Scanning");
  second.errors = 3;
  ASSERT_EQ(0, vorn_web_portal_status(s, second, true, false));
  ASSERT_EQ(2, recorder.count());
  auto patch = recorder.request(2);
  EXPECT_EQ("PATCH", patch["method"]);
  EXPECT_EQ(std::string("/connection/") + kShiftedSessionId + "/", patch["path"]);
  EXPECT_EQ("3", patch["form.errors"]);
  EXPECT_EQ(kShiftedSessionId, patch["form.session_id"]);
  EXPECT_EQ("1", patch["form.tran_id"]);
  // Only what changed since the first post, and the common fields.
  for (const char* unchanged : {"form.stage", "form.t_files", "form.tran_type", "form.org"})
    EXPECT_EQ(0u, patch.count(unchanged)) << unchanged;
}

// Two runs in one process (a test binary, the service's checks) each create
// their own Connection record and count their own transactions: what the
// portal was last told belongs to the run, not to the process.
TEST_F(WebPortal, EachRunCreatesItsOwnConnectionAndCountsItsOwnTransactions) {
  Settings other;
  other.config = s.config;
  other.secrets = s.secrets;
  other.run.portal_ready.store(true);
  const struct {
    Settings* run;
    const char* method;
    const char* tranId;
  } posts[] = {{&s, "POST", "0"}, {&s, "PATCH", "1"}, {&other, "POST", "0"}, {&other, "PATCH", "1"}, {&s, "PATCH", "2"}};
  for (size_t i = 0; i < std::size(posts); ++i) {
    StatusRecord record = connection("Scanning");
    record.errors = i;  // a change, so that every record is sent
    ASSERT_EQ(0, vorn_web_portal_status(*posts[i].run, record, true, false));
    ASSERT_EQ(static_cast<int>(i + 1), recorder.count());
    auto got = recorder.request(static_cast<int>(i + 1));
    EXPECT_EQ(posts[i].method, got["method"]) << "post " << i;
    EXPECT_EQ(posts[i].tranId, got["form.tran_id"]) << "post " << i;
  }
}

TEST_F(WebPortal, EachKindOfRecordGoesToItsPathAndNetworkRecordsNever) {
  StatusRecord first = connection("Begin");
  ASSERT_EQ(0, vorn_web_portal_status(s, first, false, false));
  StatusRecord message;
  message.send = true;
  message.recordType = "Message";
  message.m_type = "Error";
  message.message = "could not read";
  message.file_name = "/data/a b";
  message.msdn = 5;
  ASSERT_EQ(0, vorn_web_portal_status(s, message, true, false));
  StatusRecord network = message;
  network.recordType = "network";
  ASSERT_EQ(0, vorn_web_portal_status(s, network, true, false));
  StatusRecord wdi = message;
  wdi.recordType = "WDI";
  ASSERT_EQ(0, vorn_web_portal_status(s, wdi, true, false));
  ASSERT_EQ(3, recorder.count());
  auto m = recorder.request(2);
  EXPECT_EQ("/message/", m["path"]);
  EXPECT_EQ(formHex("Error"), m["form.m_type"]);
  EXPECT_EQ(formHex("could not read"), m["form.message"]);
  EXPECT_EQ(formHex("/data/a b"), m["form.file_name"]);
  EXPECT_EQ("5", m["form.msdn"]);
  EXPECT_EQ("1", m["form.tran_id"]);
  auto w = recorder.request(3);
  EXPECT_EQ("/", w["path"]);
  EXPECT_EQ(0u, w.count("form.m_type"));
  EXPECT_EQ("2", w["form.tran_id"]);
}

TEST_F(WebPortal, LoginTravelsAsBasicAuthAndNoFormTokenOrLoginIsLogged) {
  aim(0, recorder, 0, 2, "portaluser:Pa55-word@");
  std::string token;
  const std::string logged = vorn::test::captureOutput([&] {
    StatusRecord first = connection("Scanning");
    EXPECT_EQ(0, vorn_web_portal_status(s, first, false, false));
    token = recorder.request(1)["form.password"];
  });
  ASSERT_EQ(1, recorder.count());
  // "portaluser:Pa55-word" in base64.
  EXPECT_EQ("Basic cG9ydGFsdXNlcjpQYTU1LXdvcmQ=", recorder.request(1)["header.authorization"]);
  EXPECT_NE(std::string::npos, logged.find("FIRST_POST"));
  EXPECT_EQ(std::string::npos, logged.find("Pa55-word"));
  EXPECT_EQ(std::string::npos, logged.find("portaluser"));
  EXPECT_EQ(std::string::npos, logged.find(token));
  EXPECT_EQ(std::string::npos, logged.find("tran_ver="));
}

// Every form carries the identity token: a web portal entry over plain HTTP
// receives nothing, with a line naming the setting to change.
TEST_F(WebPortal, PlainHttpEntryReceivesNeitherTokenNorLogin) {
  PortalRecorder plain("plain");
  aim(0, plain, 0, 1, "portaluser:Pa55-word@");
  const std::string logged = vorn::test::captureOutput([&] {
    StatusRecord first = connection("Scanning");
    ASSERT_EQ(0, vorn_web_portal_status(s, first, false, false));
    StatusRecord second = connection("Copying");
    ASSERT_EQ(0, vorn_web_portal_status(s, second, true, false));
  });
  EXPECT_EQ(0, plain.connections());
  EXPECT_NE(std::string::npos, logged.find("Set the entry's protocol to 2 (https) with -pwp")) << logged;
  EXPECT_EQ(logged.find("protocol to 2"), logged.rfind("protocol to 2")) << "said once per entry";
  EXPECT_EQ(std::string::npos, logged.find("Pa55-word"));
}

TEST_F(WebPortal, HostThatIsNotAPlainNameReceivesNothing) {
  aim(0, recorder, 0, 2);
  ASSERT_EQ(0, encipherSecret(s.config, s.secrets.portalHost[0], "127.0.0.1/evil?x=", true, "portal host"));
  StatusRecord first = connection("Scanning");
  ASSERT_EQ(0, vorn_web_portal_status(s, first, false, false));
  EXPECT_EQ(0, recorder.connections());
}

TEST_F(WebPortal, WithoutWebPortalEntriesTheTransactionsStillCount) {
  s.config.portalVersion[0] = 1;  // a legacy portal only
  StatusRecord first = connection("Scanning");
  ASSERT_EQ(0, vorn_web_portal_status(s, first, false, false));
  s.config.portalVersion[0] = 0;
  StatusRecord second = connection("Copying");
  ASSERT_EQ(0, vorn_web_portal_status(s, second, true, false));
  ASSERT_EQ(1, recorder.count());
  EXPECT_EQ("1", recorder.request(1)["form.tran_id"]);
  EXPECT_EQ("PATCH", recorder.request(1)["method"]);
}

TEST_F(WebPortal, NothingIsPostedBeforeThePortalIsReady) {
  s.run.portal_ready.store(false);
  StatusRecord first = connection("Scanning");
  ASSERT_EQ(0, vorn_web_portal_status(s, first, false, false));
  EXPECT_EQ(0, recorder.connections());
}

// The first post's mask of storage methods has the bit of each slot's
// method: the local folder's, an S3 slot's by its service (no host: the
// global Amazon one), winsvc's, the legacy server's, the one of unknown
// codes. A vault record names the bucket of an S3 slot alone.
TEST_F(WebPortal, EachSlotsMethodGoesToTheMaskAndOnlyS3NamesABucket) {
  s.config.dolocal = 1;
  s.config.rmethod[1] = VDB_S3;
  s.config.rmethod[2] = VDB_WINSVC;
  s.config.rmethod[3] = VDB_VORN;
  s.config.rmethod[4] = 9;
  StatusRecord first = connection("Begin");
  ASSERT_EQ(0, vorn_web_portal_status(s, first, false, false));
  const uint64_t mask = 1 | 1ULL << 5 | 1ULL << 4 | 1ULL << 2 | 1ULL << 62;
  EXPECT_EQ(std::to_string(mask), recorder.request(1)["form.backends"]);
  for (int slot : {1, 2}) {
    StatusRecord vault;
    vault.send = true;
    vault.recordType = "Storage";
    vault.index = slot;
    ASSERT_EQ(0, vorn_web_portal_status(s, vault, true, false));
  }
  ASSERT_EQ(3, recorder.count());
  auto s3 = recorder.request(2), winsvc = recorder.request(3);
  EXPECT_EQ("/vault/", s3["path"]);
  EXPECT_EQ("1", s3["form.method"]);
  EXPECT_EQ(1u, s3.count("form.bucket"));
  EXPECT_NE(formHex(""), s3["form.bucket"]);
  EXPECT_EQ("5", winsvc["form.method"]);
  EXPECT_EQ(0u, winsvc.count("form.bucket"));
}

}  // namespace
