// AWS Signature Version 4 of one S3 request: the signed headers are host,
// x-amz-content-sha256 and x-amz-date, so the body's digest (or the
// UNSIGNED-PAYLOAD marker of a streamed body) is bound to the request.
#include <openssl/evp.h>

#include <ctime>

#include "engine/foundation/keys/digests.h"
#include "engine/foundation/config/secure_wipe.h"
#include "engine/vaults/backends/webstor/ws_internal.h"

namespace vorn::webstor {

namespace {

using MacKey = WipedBuffer<32>;

// HMAC-SHA256 of the text under the key; the result replaces out.
void hmacSha256(const void* key, size_t keyLength, std::string_view text, MacKey& out) {
  // The output length is checked as well as the return value, so a result of another size is never
  // used as a key.
  size_t length = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key, keyLength,
                 reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(),
                 out.size(), &length) ||
      length != out.size())
    throw WsException("The request could not be signed.");
}

}  // namespace

// Serves both for request bodies and for the canonical request that signatureV4Authorization
// hashes.
std::string payloadDigest(const void* data, size_t size) {
  Digest d{};
  if (!sha256DigestLong(data, size, d)) throw WsException("The request could not be signed.");
  return digestToHex(d);
}

std::string uriEncode(std::string_view text, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Bytes are read as unsigned so that the shift below gives an index of 0 to 15 for values above
  // 127 too. The two UTF-8 bytes C3 A9 become %C3%A9, and a blank becomes %20.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string amzDateNow() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  // The service checks the signature against UTC, so local time must not be used here.
  gmtime_r(&now, &t);
  // The text takes 16 characters and its terminator.
  char text[20];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &t);
  return text;
}

std::string signatureV4Authorization(const SignInput& in) {
  // For 20300131T120000Z the day is 20300131, and the scope becomes
  // 20300131/us-east-1/s3/aws4_request when that region is used.
  std::string day(in.amzDate.substr(0, 8));
  std::string scope = day + "/" + std::string(in.region) + "/s3/aws4_request";
  // The service rebuilds this text from the request it receives, so each byte counts. The header
  // names are in alphabetical order, and their values must equal those prepareRequest sends. The
  // empty line closes the header block.
  std::string canonical = std::string(in.verb) + "\n" + std::string(in.canonicalUri) + "\n" +
                          std::string(in.canonicalQuery) + "\nhost:" + std::string(in.host) +
                          "\nx-amz-content-sha256:" + std::string(in.payloadHash) +
                          "\nx-amz-date:" + std::string(in.amzDate) +
                          "\n\nhost;x-amz-content-sha256;x-amz-date\n" + std::string(in.payloadHash);
  std::string toSign = "AWS4-HMAC-SHA256\n" + std::string(in.amzDate) + "\n" + scope + "\n" +
                       payloadDigest(canonical.data(), canonical.size());

  std::string secret = "AWS4" + std::string(in.secretAccessKey);
  MacKey dateKey, regionKey, serviceKey, signingKey, signature;
  // Each step keys the next: secret, day, region, service and terminator. The order is fixed by
  // the standard, and the last key signs toSign.
  hmacSha256(secret.data(), secret.size(), day, dateKey);
  secureWipe(secret);
  hmacSha256(dateKey.data(), dateKey.size(), in.region, regionKey);
  hmacSha256(regionKey.data(), regionKey.size(), "s3", serviceKey);
  hmacSha256(serviceKey.data(), serviceKey.size(), "aws4_request", signingKey);
  hmacSha256(signingKey.data(), signingKey.size(), toSign, signature);
  return "AWS4-HMAC-SHA256 Credential=" + std::string(in.accessKeyId) + "/" + scope +
         ", SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" +
         digestToHex(signature.bytes);
}

}  // namespace vorn::webstor
