/*
 * Checks that the scheduling service's web console answers, over HTTPS and with the console
 * identified by its own key. The certificate file is turned into a public key pin, the pin goes
 * into the request, and the start of the reply decides the result. An empty pin is the signal,
 * passed from one step to the next, that the ordinary chain check must apply instead. The waiting
 * loop repeats the single probe and reads the certificate file afresh in each round.
 */
#include "engine/foundation/system/console_probe.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "engine/foundation/system/https_fetch.h"
#include "engine/foundation/text/text.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

constexpr std::string_view kStatusUp = "vorn_status_up";
constexpr size_t kReplyLimit = 32767;

}  // namespace

std::string consoleCertificatePath(const SettingsConfig& config) {
  return platform::joinPath(config.path, config.baseName + ".PEM");
}

std::string publicKeyPinOfCertificate(const std::string& pemFile) {
  std::string pem;
  if (pemFile.empty() || !platform::readWholeFile(pemFile, pem).ok()) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return {};
  // Skips the private key and any other block before the first certificate.
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                    X509_free);
  if (!cert) return {};
  // The key is borrowed from the certificate and must not be freed here; it stays valid only as
  // long as cert does.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  // With a null target the encoder only reports the length, which sizes the buffer for the second
  // call.
  int len = key ? i2d_PUBKEY(key, nullptr) : -1;
  if (len <= 0) return {};
  std::vector<unsigned char> der(static_cast<size_t>(len));
  // i2d_PUBKEY moves the pointer it is given past the bytes written, so it gets a copy and der
  // keeps its start.
  unsigned char* p = der.data();
  if (i2d_PUBKEY(key, &p) != len) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &digestLen, EVP_sha256(), nullptr) != 1) return {};
  // Base64 turns every 3 bytes, or part of them, into 4 characters, plus a closing NUL: 4 * 22 + 1
  // = 89 bytes for the largest digest. The 32 bytes of SHA-256 use 44 characters.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int b64Len = EVP_EncodeBlock(b64, digest, static_cast<int>(digestLen));
  return "sha256//" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(b64Len));
}

int probeWebConsole(const std::string& url, int port, int connectTimeoutSeconds,
                    const std::string& certificateFile) {
  HttpsFetch request;
  request.url = url;
  request.port = port;
  request.pinnedPublicKey = publicKeyPinOfCertificate(certificateFile);
  // The chain check is dropped only when a pin replaces it, so an unreadable certificate file
  // makes the probe stricter.
  request.verifyChain = request.pinnedPublicKey.empty();
  request.connectTimeoutSeconds = std::max(1, connectTimeoutSeconds);
  request.timeoutSeconds = request.connectTimeoutSeconds + 10;
  request.maxBytes = kReplyLimit;
  std::string reply;
  if (httpsGet(request, reply) != 0) return 1;
  return startsWithNoCase(reply, kStatusUp) ? 0 : 1;
}

bool waitForWebConsole(const std::string& url, int port, uint32_t seconds, const std::string& certificateFile) {
  bool up = false;
  for (uint32_t sum = 0; sum < seconds && !up;) {
    // The step is fixed by the total: with 5 seconds it is 2 and sum runs 0, 2, 4, so up to three
    // rounds are made. Time spent inside a probe is not counted.
    uint32_t step = std::min<uint32_t>(seconds, 2);
    up = probeWebConsole(url, port, static_cast<int>(step), certificateFile) == 0;
    std::this_thread::sleep_for(std::chrono::seconds(step));
    sum += step;
  }
  return up;
}

}  // namespace vorn
