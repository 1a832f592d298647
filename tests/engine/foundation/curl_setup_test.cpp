// The one transport set-up of every libcurl transfer, against a real HTTPS
// server on 127.0.0.1: the peer is trusted only through the given anchors or
// a pinned key, its name is checked, and no other scheme is spoken.
#include "engine/foundation/system/curl_setup.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/foundation/system/console_probe.h"
#include "https_test_server.h"
#include "support/test_support.h"

using namespace vorn;

namespace {

// libcurl takes a return value other than the bytes it handed over as a write error and aborts the
// transfer. The data has no terminating zero, so it is appended by length.
size_t keep(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One server and a second, unrelated certificate are shared by the tests; each fetch makes its own
// curl handle, so no connection or option carries over.
class CurlSetup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    served_ = std::make_unique<vorn::test::ServedFolder>(std::map<std::string, std::string>{{"page", "served"}});
    other_ = std::make_unique<vorn::test::TestCertificate>(vorn::test::makeTestCertificate(served_->dir.path(), "other"));
  }
  static void TearDownTestSuite() {
    // The second certificate's files lie in the served folder, so it is released before that
    // folder's owner.
    other_.reset();
    served_.reset();
  }
  static std::string url(const std::string& host) {
    return "https://" + host + ":" + std::to_string(served_->server->port()) + "/page";
  }

  // The transfer with the set-up; connectTo sends a name the certificate
  // does not hold to the test server.
  static CURLcode fetch(const CurlTransport& transport, std::string& body, const std::string& connectTo = "") {
    // Declared first so that it is destroyed last: libcurl's global state has to outlive the
    // handle.
    CurlGlobal global;
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    // A refused set-up comes back as the result, and no transfer is tried.
    if (const CURLcode rc = setCurlTransport(curl.get(), transport); rc != CURLE_OK) return rc;
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> route(
        connectTo.empty() ? nullptr : curl_slist_append(nullptr, connectTo.c_str()), curl_slist_free_all);
    // libcurl keeps the pointer and does not copy the list, so route must live until the transfer
    // is over. Null means no rerouting.
    curl_easy_setopt(curl.get(), CURLOPT_CONNECT_TO, route.get());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    return curl_easy_perform(curl.get());
  }

  static std::unique_ptr<vorn::test::ServedFolder> served_;
  static std::unique_ptr<vorn::test::TestCertificate> other_;
};
std::unique_ptr<vorn::test::ServedFolder> CurlSetup::served_;
std::unique_ptr<vorn::test::TestCertificate> CurlSetup::other_;

TEST_F(CurlSetup, ThePeerIsTrustedOnlyThroughItsAnchorsOrItsPinnedKey) {
  const std::string ours = served_->cert.certFile, theirs = other_->certFile;
  const std::string ourPin = publicKeyPinOfCertificate(served_->cert.combinedFile);
  const std::string theirPin = publicKeyPinOfCertificate(other_->combinedFile);
  // An empty pin would silently turn the pinned cases below into unpinned ones.
  ASSERT_FALSE(ourPin.empty());
  const std::string port = std::to_string(served_->server->port());
  const std::string elsewhere = "vorn-peer.test:" + port + ":127.0.0.1:" + port;
  struct Case {
    const char* what;
    std::string url, caFile, pin;
    // False drops the chain check only together with a pin: with the wrong anchors and no pin the
    // peer is still refused, and with its own pin it is accepted. A wrong pin fails even when the
    // anchors are right.
    bool verifyChain;
    std::string connectTo;
    CURLcode expected;
  } cases[] = {
      {"anchored", url("127.0.0.1"), ours, "", true, "", CURLE_OK},
      {"another anchor", url("127.0.0.1"), theirs, "", true, "", CURLE_PEER_FAILED_VERIFICATION},
      {"unchecked chain without a pin", url("127.0.0.1"), theirs, "", false, "", CURLE_PEER_FAILED_VERIFICATION},
      {"name not in the certificate", url("vorn-peer.test"), ours, "", true, elsewhere, CURLE_PEER_FAILED_VERIFICATION},
      {"pinned key, chain unchecked", url("127.0.0.1"), theirs, ourPin, false, "", CURLE_OK},
      {"another pinned key", url("127.0.0.1"), ours, theirPin, false, "", CURLE_SSL_PINNEDPUBKEYNOTMATCH},
      {"another pinned key, chain checked", url("127.0.0.1"), ours, theirPin, true, "", CURLE_SSL_PINNEDPUBKEYNOTMATCH},
      {"plain HTTP", "http://127.0.0.1:" + port + "/page", ours, "", true, "", CURLE_UNSUPPORTED_PROTOCOL},
  };
  for (const Case& c : cases) {
    CurlTransport transport;
    transport.url = c.url;
    transport.caFile = c.caFile;
    transport.pinnedPublicKey = c.pin;
    transport.verifyChain = c.verifyChain;
    // A timeout would return a code other than the expected one, so both limits leave a slow
    // machine plenty of time.
    transport.connectTimeout = std::chrono::seconds(20);
    transport.timeout = std::chrono::seconds(60);
    std::string body;
    EXPECT_EQ(c.expected, fetch(transport, body, c.connectTo)) << c.what;
    // A refused peer must not deliver a single byte of the page.
    EXPECT_EQ(c.expected == CURLE_OK ? "served" : "", body) << c.what;
  }
}

TEST_F(CurlSetup, TheErrorBufferTakesTheFailureAndTheGivenPortWins) {
  // libcurl requires a buffer of at least CURL_ERROR_SIZE bytes, and it must stay valid while the
  // transfers use it.
  char errorText[CURL_ERROR_SIZE] = {};
  CurlTransport transport;
  // The URL names port 1, where nothing listens; the set-up's port is used.
  transport.url = "https://127.0.0.1:1/page";
  transport.port = served_->server->port();
  transport.caFile = other_->certFile;
  transport.errorBuffer = errorText;
  std::string body;
  // A verification failure, rather than a failed connection, shows that the server was reached and
  // port 1 was not used.
  EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, fetch(transport, body));
  EXPECT_NE(std::string(errorText).find("certificate"), std::string::npos) << errorText;
  transport.caFile = served_->cert.certFile;
  EXPECT_EQ(CURLE_OK, fetch(transport, body));
  // The first fetch failed before any data came, so the text is the second one's alone.
  EXPECT_EQ("served", body);
}

TEST(CurlSetupRefusal, AnOptionLibcurlRefusesIsReturned) {
  CurlGlobal global;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  CurlTransport transport;
  transport.url = "https://127.0.0.1/";
  // A scheme libcurl does not know makes it refuse the option; the set-up has to pass that on
  // rather than go ahead with other protocols allowed.
  transport.protocols = "no-such-scheme";
  EXPECT_NE(CURLE_OK, setCurlTransport(curl.get(), transport));
}

}  // namespace
