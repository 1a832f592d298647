// The one way a libcurl handle of the programs is pointed at its peer: the
// protocols it may speak, the TLS check of the peer, the trust anchors and
// the time limits. Every transfer (portals, winsvc and S3 vaults, mail, the
// upgrade and the short lookups) sets its handle up here and adds only what
// its own exchange needs (a login, a body, callbacks), so no caller can leave
// the peer check out by forgetting an option.
#pragma once
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace vorn {

// How long a transfer may move no byte at all before it is ended
// (CURLE_OPERATION_TIMEDOUT, which its caller may try again): a peer that
// stopped answering costs minutes, not a whole transfer time-out of hours.
// Ten minutes; the environment variable VORN_TRANSFER_STALL_S, read once,
// may shorten it (tests of the engine program), never lengthen it.
std::chrono::seconds transferStallTime();

struct CurlTransport {
  // Empty: the caller sets the URL itself.
  std::string url;
  // The schemes the transfer and any redirect may use ("https", "http",
  // "smtp,smtps"): a URL of another scheme fails with
  // CURLE_UNSUPPORTED_PROTOCOL (1).
  const char* protocols = "https";
  long port = 0;  // 0 (or less): the URL's own
  // Trust anchors (PEM); empty: the system's bundle.
  std::string caFile;
  // A pinned public key ("sha256//<base64>"). With a pin the key alone
  // identifies the server, so the chain and name checks may be left out
  // (verifyChain false) for a self-signed certificate; without a pin they are
  // always made, whatever verifyChain says.
  std::string pinnedPublicKey;
  bool verifyChain = true;
  // Zero: no limit of the caller's (libcurl's own connect limit stays).
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds timeout{0};
  // No byte moved for this long ends the transfer; zero: no such limit.
  std::chrono::seconds stallTimeout = transferStallTime();
  // A run's stop flag: once it is raised, the transfer is broken off
  // within a second (CURLE_ABORTED_BY_CALLBACK), also one that waits on a
  // silent peer. Null: the transfer runs to its end or its limits. The
  // flag must outlive the transfer.
  const std::atomic<int32_t>* stop = nullptr;
  // CURL_ERROR_SIZE bytes that take libcurl's text of a failure; may be null.
  char* errorBuffer = nullptr;
};

// Sets the transport options on the handle. CURLE_OK, or the result of the
// first option libcurl refused (the handle must then not be used: a refused
// trust anchor would leave the check weaker than asked).
[[nodiscard]] CURLcode setCurlTransport(CURL* c, const CurlTransport& transport);

// Holds libcurl's global state for the object's life: the state is
// reference-counted (thread-safe since libcurl 7.84), so every user of
// libcurl outside the program's own start-up keeps one while it works.
struct CurlGlobal {
  CurlGlobal();
  ~CurlGlobal();
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  int rc;  // 0, or the libcurl result of the initialisation
};

// Whether a libcurl result (a CURLcode) may pass when the request is tried
// again: no name, no connection, a time-out, a broken TLS set-up or a
// transfer cut short. Every other result would come back the same.
bool curlTransient(int code);

}  // namespace vorn
