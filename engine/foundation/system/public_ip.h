// The computer's public address, as the lookup page sees it.
//
// The page answers with a text holding "ip: '<address>'". The address is
// fetched over HTTPS with the peer verified (against the program folder's CA
// bundle when it is there), the reply is capped in size, and only a text that
// reads as an IPv4 or IPv6 address is taken. The lookup is optional
// (Settings::publicIPLookup). Whatever goes wrong, the address is "?.?.?.?"
// and the run goes on unchanged.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "engine/foundation/config/settings.h"

namespace vorn {

constexpr const char* kUnknownPublicIP = "?.?.?.?";
// The maker's lookup page. The host is a reserved placeholder name until the
// real one is configured, so the lookup fails harmlessly ("?.?.?.?").
constexpr const char* kPublicIPLookupURL = "https://ip.vorn.example/vornip.php";
// A longer reply is not the lookup page's.
constexpr size_t kPublicIPReplyLimit = 4096;

// The address in a reply: the text between "ip: '" and the next "'", cut at
// its first blank, tab, CR or LF. Empty when there is none, when the reply is
// longer than the limit, or when the text is not an IPv4 or IPv6 address.
std::string parsePublicIPReply(std::string_view reply);

// Sets address to the public address, or to "?.?.?.?" when the lookup is
// off or fails. Returns 0.
[[nodiscard]] int getPublicIP(const SettingsConfig& config, std::string& address,
                              const std::string& url = kPublicIPLookupURL);

}  // namespace vorn
