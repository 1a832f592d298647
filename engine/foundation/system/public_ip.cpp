/*
 * Asks a web page for the computer's public address and accepts only a reply that parses as one.
 * getPublicIP puts the fallback text in place first and overwrites it only after both the transfer
 * and parsePublicIPReply have succeeded, so each early return leaves a printable value.
 */
#include "engine/foundation/system/public_ip.h"

#include "engine/foundation/system/https_fetch.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/program_files.h"
#include "platform/fs/files.h"
#include "platform/host/host.h"

namespace vorn {

std::string parsePublicIPReply(std::string_view reply) {
  static constexpr std::string_view kMarker = "ip: '";
  if (reply.size() > kPublicIPReplyLimit) return {};
  size_t start = reply.find(kMarker);
  if (start == std::string_view::npos) return {};
  start += kMarker.size();
  size_t end = reply.find('\'', start);
  if (end == std::string_view::npos) return {};
  std::string_view value = reply.substr(start, end - start);
  // Without a blank find_first_of gives npos, and substr then keeps the whole value.
  value = value.substr(0, value.find_first_of(" \t\r\n"));
  std::string address(value);
  return platform::isIpAddress(address) ? address : std::string();
}

int getPublicIP(const SettingsConfig& config, std::string& address, const std::string& url) {
  address = kUnknownPublicIP;
  if (!config.publicIPLookup) return 0;
  HttpsFetch request;
  request.url = url;
  request.maxBytes = kPublicIPReplyLimit;
  request.connectTimeoutSeconds = 10;
  request.timeoutSeconds = 20;
  std::string bundle = caBundlePath(config);
  // When the bundle is not on disk caFile stays empty, which makes the transfer use the system's
  // trust anchors.
  if (platform::pathExists(bundle)) request.caFile = bundle;
  std::string reply;
  int rc = httpsGet(request, reply);
  std::string found = rc == 0 ? parsePublicIPReply(reply) : std::string();
  if (found.empty()) {
    logMessage(nullptr, kLogDebug, "public address lookup gave no address (transfer result %d)", rc);
    return 0;
  }
  address = found;
  return 0;
}

}  // namespace vorn
