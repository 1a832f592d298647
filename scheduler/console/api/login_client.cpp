/*
 * Works out who sent a login and whether its body and headers let it count as an attempt; the
 * dispatcher's loginRow combines these answers with the login guard.
 */
#include "scheduler/console/api/login_client.h"

#include "platform/net/socket_peer.h"
#include "scheduler/console/pages/page_json.h"
#include "scheduler/console/common/web_helpers.h"
#include "scheduler/console/server/web_internal.h"

namespace vorn::console {

LoginClient loginClientOf(const WebServerConnection& conn, std::string_view address) {
  LoginClient client;
  client.uid = platform::loopbackPeerUid(conn.client.fd);
  // The prefixes keep the two sorts of key apart: root on this computer counts under "uid 0", a
  // remote client under "address " and its text.
  client.key = client.uid ? "uid " + std::to_string(*client.uid) : "address " + std::string(address);
  return client;
}

bool isAdministrator(const LoginClient& client) {
  // Without a uid the answer is false, so a client known only by its address never gets the free
  // token.
  return client.uid && (*client.uid == 0 || *client.uid == platform::effectiveUid());
}

bool loginOffersSecret(std::string_view body, const char* member) {
  const pages::JsonTree tree = pages::parseBody(body);
  const cJSON* item = cJSON_GetObjectItem(tree.get(), member);
  return cJSON_IsString(item) && item->valuestring && item->valuestring[0] != '\0';
}

bool loginFromForeignPage(const WebServerConnection& conn) {
  const char* origin = findRequestHeader(conn, "Origin");
  if (!origin) return false;
  std::string_view site(origin);
  const size_t scheme = site.find("://");
  if (scheme == std::string_view::npos) return true;  // "null" and the like: a page that hides where it is
  site.remove_prefix(scheme + 3);
  const char* host = findRequestHeader(conn, "Host");
  return !host || !iequalsAscii(site, host);
}

std::string lockedLoginReply(int64_t seconds) {
  return "{\"response\":\t\"FAIL\",\n\"locked\": " + std::to_string(seconds) + "}";
}

}  // namespace vorn::console
