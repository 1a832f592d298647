/*
 * Tests how the public address is found: first the parser on fixed replies, then whole lookups
 * against a local HTTPS server. A lookup fetches a page, checks the server against the CA bundle
 * in the program folder and parses the reply. In the failures tested, the result is the same
 * unknown value.
 */
#include "engine/foundation/system/public_ip.h"

#include <gtest/gtest.h>

#include "https_test_server.h"
#include "support/test_support.h"

using namespace vorn;
using vorn::test::TempDir;

TEST(PublicIP, ReplyParsing) {
  // An empty address means that the reply must be refused.
  struct Case {
    std::string reply;
    std::string address;
  } cases[] = {
      {"ip: '203.0.113.7'", "203.0.113.7"},
      {"<html><body>Your address ip: '2001:db8::42' seen</body></html>\n", "2001:db8::42"},
      {"ip: '198.51.100.1\r\n'", "198.51.100.1"},       // cut at the line end
      {"ip: '198.51.100.1 (proxy)'", "198.51.100.1"},   // cut at the first blank
      {"ip: ''", ""},
      {"ip: 'not-an-address'", ""},
      {"ip: '<script>alert(1)</script>'", ""},
      {"ip: '999.1.1.1'", ""},
      {"ip: '203.0.113.7", ""},                          // no closing quote
      {"address: 203.0.113.7", ""},                      // no marker
      {"ip: '203.0.113.7'" + std::string(kPublicIPReplyLimit, ' '), ""},  // oversize
  };
  // The output on failure is cut to 60 characters because one reply is longer than the size limit.
  for (const auto& c : cases) EXPECT_EQ(c.address, parsePublicIPReply(c.reply)) << c.reply.substr(0, 60);
}

class PublicIPLookup : public ::testing::Test {
 protected:
  // The server and its pages are made once and shared, while the program folder and settings are
  // new for each test.
  static void SetUpTestSuite() {
    served_ = std::make_unique<vorn::test::ServedFolder>(std::map<std::string, std::string>{
        {"vornip.php", "<p>ip: '2001:db8::7'</p>\n"},
        {"junk.php", "ip: 'localhost'"},
        {"big.php", "ip: '203.0.113.9'" + std::string(100 * 1024, 'x')},
    });
  }
  static void TearDownTestSuite() { served_.reset(); }
  // A program folder whose CA bundle trusts the test server.
  void SetUp() override {
    settings_.config.path = folder_.path();
    settings_.config.baseName = "vorn";
    // The server's own certificate serves as the bundle, so it is the only one trusted.
    vorn::test::writeFile(folder_.file("vorn.crt"), vorn::test::readFile(served_->cert.certFile));
  }
  std::string lookup(const std::string& page) {
    // The starting text would show up if a lookup left the address untouched.
    std::string address = "unchanged";
    // Failed lookups return 0 as well, so a caller has to look at the address to recognise them.
    EXPECT_EQ(0, getPublicIP(settings_.config, address, served_->server->url(page)));
    return address;
  }

  static std::unique_ptr<vorn::test::ServedFolder> served_;
  TempDir folder_;
  Settings settings_;
};
std::unique_ptr<vorn::test::ServedFolder> PublicIPLookup::served_;

TEST_F(PublicIPLookup, VerifiedPageGivesTheAddress) { EXPECT_EQ("2001:db8::7", lookup("vornip.php")); }

TEST_F(PublicIPLookup, FailuresGiveUnknown) {
  EXPECT_EQ(kUnknownPublicIP, lookup("junk.php"));
  // The address in this page is valid, but 100 KiB of padding follow it.
  EXPECT_EQ(kUnknownPublicIP, lookup("big.php"));
  EXPECT_EQ(kUnknownPublicIP, lookup("missing.php"));
  // A server that the program folder's bundle does not vouch for.
  vorn::test::TestCertificate other = vorn::test::makeTestCertificate(folder_.path(), "other");
  // Replaces the bundle with an unrelated certificate; the page asked for next is the one that
  // succeeds in the test above.
  vorn::test::writeFile(folder_.file("vorn.crt"), vorn::test::readFile(other.certFile));
  EXPECT_EQ(kUnknownPublicIP, lookup("vornip.php"));
  // Plain HTTP is never used.
  std::string address;
  (void)getPublicIP(settings_.config, address,
                    "http://127.0.0.1:" + std::to_string(served_->server->port()) + "/vornip.php");
  EXPECT_EQ(kUnknownPublicIP, address);
}

TEST_F(PublicIPLookup, SwitchedOffAsksNobody) {
  // The page and certificate are good, so the unknown result comes from this switch alone.
  settings_.config.publicIPLookup = 0;
  EXPECT_EQ(kUnknownPublicIP, lookup("vornip.php"));
}
