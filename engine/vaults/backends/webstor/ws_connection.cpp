// The connection: its base URL, host, region and credentials, and the one
// libcurl handle its requests share.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "engine/foundation/config/secure_wipe.h"
#include "engine/foundation/text/text.h"
#include "engine/vaults/backends/webstor/ws_internal.h"

namespace vorn::webstor {

namespace {

// Builds a connection's state from its configuration: the host is stripped of its scheme and
// checked, then joined with the port into the host header and the base URL. The region is taken
// from the host name unless the configuration gives one. Bad input throws from the constructor, so
// no half-built connection exists. The rest serves requests: an upload body read from memory and
// the rules for bucket names.
constexpr const char* kAmazonHost = "s3.amazonaws.com";
constexpr const char* kAmazonDomain = ".amazonaws.com";

// True for an empty string too, which lets a configuration leave the port out.
bool allDigits(const std::string& s) {
  for (char ch : s)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  return true;
}

// "https://" is the default; only a host that says "http://" goes plain.
std::string hostWithoutScheme(const std::string& configured, bool& isHttps) {
  std::string host = configured;
  isHttps = true;
  if (startsWithNoCase(host, "http://")) {
    isHttps = false;
    host.erase(0, 7);
  } else if (startsWithNoCase(host, "https://")) {
    host.erase(0, 8);
  }
  while (!host.empty() && host.back() == '/') host.pop_back();
  // A host of nothing but a scheme or slashes also falls back to the default, and keeps the scheme
  // it named.
  return host.empty() ? kAmazonHost : host;
}

bool looksLikeIPv4(const std::string& name) {
  int dots = 0;
  for (char ch : name) {
    if (ch == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  }
  return dots == 3;
}

}  // namespace

// The secret is wiped here because the string's own destructor would free its memory without
// clearing it.
ConnectionState::~ConnectionState() { secureWipe(secretAccessKey); }

WsConnection::WsConnection(const WsConnectionConfig& config) : state_(std::make_unique<ConnectionState>()) {
  ConnectionState& c = *state_;
  c.curl.reset(curl_easy_init());
  if (!c.curl) throw std::bad_alloc();
  std::string host = hostWithoutScheme(config.host, c.isHttps);
  // These characters would start a path, query, fragment or user part in the base URL and so
  // change where requests go. The test runs before the keys are copied.
  if (host.find_first_of("/?#@ ") != std::string::npos || !allDigits(config.port))
    throw WsException("The S3 host or port is not valid.");
  c.accessKeyId = config.accessKeyId;
  c.secretAccessKey = config.secretAccessKey;
  c.storageType = config.storageType;
  c.caFile = config.caFile;
  c.sessionTouch = config.sessionTouch;
  c.stop = config.stop;
  c.uploadSpeedCapKiB = config.uploadSpeedCapKiB;
  c.hostHeader = config.port.empty() ? host : host + ":" + config.port;
  c.baseUrl = (c.isHttps ? "https://" : "http://") + c.hostHeader +
              (c.storageType == WST_WALRUS ? "/services/Walrus/" : "/");
  // The search starts after "s3-": "s3-eu-west-1.amazonaws.com" has the domain at 12, so the 9
  // characters from 3 give "eu-west-1".
  if (c.storageType == WST_AMAZON_S3 && host.rfind("s3-", 0) == 0) {
    size_t end = host.find(kAmazonDomain, 3);
    if (end != std::string::npos) c.region = host.substr(3, end - 3);
  }
  // Comes last so that a configured region wins over the one in the host name.
  if (!config.region.empty()) c.region = config.region;
}

WsConnection::~WsConnection() = default;

const std::string& WsConnection::baseUrl() const { return state_->baseUrl; }
const std::string& WsConnection::region() const { return state_->region; }
const WsReplyError& WsConnection::lastReplyError() const { return state_->lastError; }

// Hands out the next part of the buffer and 0 at its end: 10 bytes asked for in fours go out as 4,
// 4, 2, then 0.
size_t WsPutRequestBufferUploader::onUpload(void* buffer, size_t size) {
  if (size_ == 0 || offset_ >= size_) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(size_ - offset_, size));
  std::memcpy(buffer, data_ + offset_, n);
  offset_ += n;
  return n;
}

bool isValidBucketName(const std::string& name) {
  if (name.size() < 3 || name.size() > 63) return false;
  for (char ch : name)
    if (!(std::islower(static_cast<unsigned char>(ch)) || std::isdigit(static_cast<unsigned char>(ch)) ||
          ch == '.' || ch == '-'))
      return false;
  auto alnum = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; };
  // Upper case is already refused above, so this leaves a lower-case letter or digit at both ends.
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  if (name.find("..") != std::string::npos || looksLikeIPv4(name)) return false;
  for (const char* prefix : {"xn--", "sthree-", "amzn-s3-demo-"})
    if (name.rfind(prefix, 0) == 0) return false;
  // The length test keeps the subtraction from wrapping when the name is shorter than the suffix.
  for (std::string_view suffix : {"-s3alias", "--ol-s3", ".mrap", "--x-s3"})
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return false;
  return true;
}

void requireValidBucket(const std::string& bucket) {
  if (!isValidBucketName(bucket)) throw WsException("The bucket name is not valid.");
}

}  // namespace vorn::webstor
