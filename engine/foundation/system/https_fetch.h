// One small HTTPS GET with libcurl: HTTPS only, the peer verified, the reply
// capped in size and the whole transfer limited in time. For the short
// lookups of the engine (the public address, the console's liveness).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/foundation/system/curl_setup.h"

namespace vorn {

struct HttpsFetch {
  std::string url;
  long port = 0;  // 0: the URL's own
  // Trust anchors (PEM); empty: the system's bundle.
  std::string caFile;
  // A pinned public key ("sha256//<base64>"). With a pin the key alone
  // identifies the server, so the chain and name checks may be left out
  // (verifyChain false) for a self-signed certificate; without a pin they are
  // always made.
  std::string pinnedPublicKey;
  bool verifyChain = true;
  long connectTimeoutSeconds = 10;
  long timeoutSeconds = 30;
  // A reply longer than this fails the transfer.
  size_t maxBytes = 4096;
  // Only a reply with HTTP status 200 is taken; any other fails with
  // CURLE_HTTP_RETURNED_ERROR (22).
  bool requireStatus200 = false;
  // When set, polled during the transfer: true breaks it off (the result is
  // then CURLE_ABORTED_BY_CALLBACK, 42). For a caller whose run is stopping.
  std::function<bool()> abandon;
};

// 0 with the reply's body, or the libcurl result (23, a write error, when
// the reply was too long; 1 when the URL is not HTTPS). On a failure,
// failure (when given) receives libcurl's words for it and, when the peer's
// certificate failed its check, the check's verify result.
[[nodiscard]] int httpsGet(const HttpsFetch& request, std::string& body, std::string* failure = nullptr);

// Is the libcurl result a peer certificate that failed its check (an
// unknown issuer, an expired certificate, another name, a key that is not
// the pinned one)?
bool curlCertificateFailure(int code);

// What a header request (HEAD) says of a file: its time (seconds since the
// epoch, -1 when the server gives none) and its length (-1 when unknown).
struct HttpsHead {
  int64_t fileTime = -1;
  int64_t contentLength = -1;
  long status = 0;
};
// 0 with the facts, or the libcurl result. Only the request's URL, port,
// trust anchors and time limits are used.
[[nodiscard]] int httpsHead(const HttpsFetch& request, HttpsHead& head);

}  // namespace vorn
