#include "engine/foundation/system/console_probe.h"

#include <gtest/gtest.h>

#include "https_test_server.h"
#include "support/test_support.h"

using namespace vorn;
using vorn::test::TempDir;

class ConsoleProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    served_ = std::make_unique<vorn::test::ServedFolder>(std::map<std::string, std::string>{
        {"vorn_webserver_status", "VORN_STATUS_UP since 12:00"},
        {"other_status", "vorn_status_down"},
    });
  }
  static void TearDownTestSuite() { served_.reset(); }
  static const vorn::test::TestCertificate& cert() { return served_->cert; }
  static int port() { return served_->server->port(); }
  int probe(const std::string& certificate, const std::string& path = "vorn_webserver_status") {
    return probeWebConsole("https://127.0.0.1/" + path, port(), 2, certificate);
  }

  static std::unique_ptr<vorn::test::ServedFolder> served_;
  TempDir dir_;
};
std::unique_ptr<vorn::test::ServedFolder> ConsoleProbe::served_;

TEST_F(ConsoleProbe, ConsoleCertificateFileFindsThePinnedKey) {
  Settings settings;
  // The folder and base name together must lead to the server's combined certificate file.
  settings.config.path = served_->dir.path();
  settings.config.baseName = "server";
  EXPECT_EQ(cert().combinedFile, consoleCertificatePath(settings.config));
  // The same pin that curl's documentation derives with the openssl tool.
  std::string expected;
  // Takes the public key out of the certificate, hashes its DER form with SHA-256 and encodes that
  // in base64; the newline openssl adds is not part of the pin.
  vorn::test::runShell("openssl x509 -in '" + cert().certFile +
                           "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary"
                           " | openssl enc -base64",
                       &expected);
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ("sha256//" + expected, publicKeyPinOfCertificate(cert().combinedFile));
  EXPECT_EQ("", publicKeyPinOfCertificate(dir_.file("missing.PEM")));
}

TEST_F(ConsoleProbe, UpOnlyForTheConsolesOwnKeyAndStatusText) {
  EXPECT_EQ(0, probe(cert().combinedFile));  // upper case still counts
  // The key matches here, so the page's text alone decides.
  EXPECT_EQ(1, probe(cert().combinedFile, "other_status"));
  EXPECT_EQ(1, probe(cert().combinedFile, "missing"));
  // Another key on that port is not our console.
  vorn::test::TestCertificate other = vorn::test::makeTestCertificate(dir_.path(), "other");
  EXPECT_EQ(1, probe(other.combinedFile));
  // Without the certificate file, the self-signed console is not trusted.
  EXPECT_EQ(1, probe(""));
  // Nothing listens on port 1.
  EXPECT_EQ(1, probeWebConsole(kConsoleStatusURL, 1, 1, cert().combinedFile));
}

TEST_F(ConsoleProbe, WaitSucceedsOnFirstAnswerAndNeedsTime) {
  // The server is up, yet with no time allowed the wait fails.
  EXPECT_FALSE(waitForWebConsole(kConsoleStatusURL, port(), 0, cert().combinedFile));
  EXPECT_TRUE(waitForWebConsole(kConsoleStatusURL, port(), 1, cert().combinedFile));
}
