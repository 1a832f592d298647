// Who is logging in to the console. A client on this computer is known by
// the account that owns its socket; any other client only by its address.
// The login guard counts failures for each client, and the free console
// token of an unlocked console goes only to the administrator's accounts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::console {

struct WebServerConnection;

struct LoginClient {
  std::optional<uint32_t> uid;  // the account of a client on this computer, when found
  std::string key;              // what the login guard counts its failures under
};

// The client of the connection: the owner of its socket when it came over
// loopback and its socket is found, else its address alone.
LoginClient loginClientOf(const WebServerConnection& conn, std::string_view address);

// True for root and for the service's own account: the accounts that could
// read the key chain and the settings anyway.
bool isAdministrator(const LoginClient& client);

// True when the login body carries a non-empty text in member (the name
// matched ignoring case): an empty or missing secret is the page asking
// whether it needs one, which is no failed attempt.
bool loginOffersSecret(std::string_view body, const char* member);

// True when a web page of another site sent the login: its "Origin" names
// another host and port than its "Host". Browsers send Origin with every
// post, also the blind ones a foreign page may make; other clients send none.
bool loginFromForeignPage(const WebServerConnection& conn);

// The reply to a login while the client's logins are locked.
std::string lockedLoginReply(int64_t seconds);

}  // namespace vorn::console
