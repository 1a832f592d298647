// The console's key and certificate file: made once per installation,
// private to its owner, loadable by OpenSSL as a TLS server identity, and
// never replaced once it is there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "scheduler/service/console_certificate.h"
#include "scheduler/service/service_fixture.h"

namespace vorn::test {
namespace {

using ConsoleCertificate = ServiceFolder;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Serves one TLS handshake with the file's key and certificate on a port of
// 127.0.0.1 while `openssl s_client` connects to it, verifying the
// certificate against the same file. True when s_client verified it.
bool handshakeVerifies(const std::string& pemPath, std::string& clientOutput) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), pemPath.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), pemPath.c_str(), SSL_FILETYPE_PEM) != 1)
    return false;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listener);
    return false;
  }
  std::thread server([&] {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return;
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      SSL_write(ssl, "hello\n", 6);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
  });
  const int rc = runShell("openssl s_client -connect 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                              " -CAfile " + shellQuote(pemPath) +
                              " -verify_return_error -verify_hostname localhost </dev/null 2>&1",
                          &clientOutput);
  server.join();
  close(listener);
  return rc == 0 && clientOutput.find("Verify return code: 0 (ok)") != std::string::npos;
}

TEST_F(ConsoleCertificate, IsMadeOnceAndServesAVerifiedHandshake) {
  ASSERT_EQ(0, run({"-?"}).status);
  const std::string pem = dir.file("vorn.PEM");
  struct stat st{};
  ASSERT_EQ(0, stat(pem.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  const std::string first = readFile(pem);
  EXPECT_EQ(1u, count(first, "-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(1u, count(first, "-----BEGIN CERTIFICATE-----"));
  std::string why;
  EXPECT_TRUE(service::certificateFileLoads(pem, why)) << why;

  std::string client;
  EXPECT_TRUE(handshakeVerifies(pem, client)) << client;

  runConsoleBriefly();
  EXPECT_EQ(first, readFile(pem)) << "kept across starts";
}

TEST_F(ConsoleCertificate, TwoInstallationsGetKeysOfTheirOwn) {
  TempDir other;
  writeFile(other.file("vorn_scheduler"), readFile(builtProgram("vorn_scheduler")));
  chmod(other.file("vorn_scheduler").c_str(), 0755);
  run({"-?"});
  ASSERT_EQ(0, runShell("VORN_EVENTLOG_FILE=" + shellQuote(other.file("events.log")) + " " +
                        shellQuote(other.file("vorn_scheduler")) + " -? >/dev/null"));
  EXPECT_NE(readFile(dir.file("vorn.PEM")), readFile(other.file("vorn.PEM")));
}

TEST_F(ConsoleCertificate, AnOperatorsFileIsNeverReplaced) {
  const std::string pem = dir.file("vorn.PEM");
  const std::string operatorsFile = "-----BEGIN CERTIFICATE-----\nnot one of ours\n-----END CERTIFICATE-----\n";
  writeFile(pem, operatorsFile);
  runConsoleBriefly();
  EXPECT_EQ(operatorsFile, readFile(pem));
  EXPECT_NE(std::string::npos, log().find("holds no matching key and certificate"));
  std::string why;
  EXPECT_FALSE(service::certificateFileLoads(pem, why));
}

}  // namespace
}  // namespace vorn::test
