// The server's TLS: one server context from the installation's own key and
// certificate, TLS 1.2 and newer only, and the handshake of a connection,
// which must end before the request deadline.
#include <openssl/err.h>

#include <poll.h>

#include "scheduler/console/server/web_internal.h"
#include "scheduler/service/service_log.h"

namespace vorn::console {

namespace {

// TLS 1.2 suites: forward secrecy (ECDHE) with an AEAD cipher only; no static
// RSA key exchange and no CBC. TLS 1.3 suites are all of that kind.
constexpr const char* kCipherList = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL";

std::string sslErrorText(unsigned long code) {
  if (code == 0) return "";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

// The context is stored in ctx.serverTls before it is set up, so the result, not the presence of a
// context, tells whether the setup succeeded.
bool setSslOption(WebServerContext& ctx) {
  ctx.serverTls.reset(SSL_CTX_new(TLS_server_method()));
  if (!ctx.serverTls) {
    reportError(nullptr, "SSL_CTX_new error: %s", sslErrorText(ERR_get_error()).c_str());
    return false;
  }
  SSL_CTX* tls = ctx.serverTls.get();
  const std::string path = ctx.options[kSslCertificate].value_or("");
  // One PEM file supplies both the certificate chain and the key. The certificate goes first, so
  // that OpenSSL can check the key against it as it loads. An empty option skips both.
  if (!path.empty() && (SSL_CTX_use_certificate_chain_file(tls, path.c_str()) != 1 ||
                        SSL_CTX_use_PrivateKey_file(tls, path.c_str(), SSL_FILETYPE_PEM) != 1)) {
    reportError(nullptr, "%s: cannot open %s: %s", "set_ssl_option", path.c_str(), sslErrorText(ERR_get_error()).c_str());
    return false;
  }
  const std::string chain = ctx.options[kSslChainFile].value_or("");
  if (SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION) != 1) {
    reportError(nullptr, "%s: cannot secure protocol %s: %s", "set_ssl_option", chain.c_str(),
                sslErrorText(ERR_get_error()).c_str());
    return false;
  }
  // This call governs TLS 1.2 and older; OpenSSL keeps the TLS 1.3 suites in a separate list,
  // which stays at its default.
  if (SSL_CTX_set_cipher_list(tls, kCipherList) != 1) {
    reportError(nullptr, "%s: cannot secure ciphers %s: %s", "set_ssl_option", chain.c_str(),
                sslErrorText(ERR_get_error()).c_str());
    return false;
  }
  SSL_CTX_set_options(tls, SSL_OP_NO_RENEGOTIATION);
  ERR_clear_error();
  return true;
}

// Runs the handshake in short steps: SSL_accept, then a wait of at most one slice for the
// direction it asked for, then the stop flag again. This relies on a non-blocking socket; on a
// blocking one SSL_accept would wait by itself, past both the stop and the deadline.
bool sslize(WebServerConnection& conn) {
  conn.ssl.reset(SSL_new(conn.ctx->serverTls.get()));
  if (!conn.ssl) {
    service::webServerDebugLog("*** CHECK-SSL (b): SSL_new() failed", 1);
    return false;
  }
  if (SSL_set_fd(conn.ssl.get(), conn.client.fd) != 1) {
    service::webServerDebugLog("*** CHECK-SSL (c): SSL_set_fd() failed", 1);
    return false;
  }
  SSL_set_accept_state(conn.ssl.get());
  for (;;) {
    if (serverStopping(*conn.ctx)) return false;
    // SSL_get_error also looks at this thread's error queue, so an entry left by earlier work
    // could make a mere "want read" look like a failure.
    ERR_clear_error();
    const int rc = SSL_accept(conn.ssl.get());
    if (rc == 1) return true;
    const int error = SSL_get_error(conn.ssl.get(), rc);
    short events = 0;
    if (error == SSL_ERROR_WANT_READ) events = POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    // Neither direction is wanted, so the handshake is over. Only a protocol error is logged; a
    // peer that just hangs up ends here silently.
    if (events == 0) {
      const unsigned long code = ERR_peek_error();
      if (error == SSL_ERROR_SSL)
        service::printServiceLog(service::kSvcWarning,
                                 "Client connection reject/drop (not SSL?) during: SSL_accept() %s (OpenSSL error:%lu "
                                 "[%s]) (msdn: %lu) %d (IP: %s) (user: %s)\n",
                                 "", code, sslErrorText(code).c_str(), 0ul, rc, conn.address.c_str(), "");
      ERR_clear_error();
      return false;
    }
    // Checked after each unfinished step, so a handshake can overrun the deadline by about one
    // wait slice.
    if (Clock::now() >= conn.deadline) {
      service::printServiceLog(service::kSvcInfo, "Client connection timeout: SSL_accept() did not end in time (IP: %s)\n",
                               conn.address.c_str());
      return false;
    }
    pollfd p{conn.client.fd, events, 0};
    // The result is not needed: after readiness, a timeout or a signal alike, the next SSL_accept
    // finds out where the handshake stands.
    poll(&p, 1, kWaitSliceMs);
  }
}

}  // namespace vorn::console
