// Who and where this computer is.
#pragma once
#include <string>

namespace platform {

// The account the process runs under (getpwuid of the effective uid); empty
// when it cannot be found.
[[nodiscard]] std::string userName();
// That account's home folder from the user database (not $HOME, which a
// service's environment may lack or a caller may set); empty when unknown.
[[nodiscard]] std::string homeFolder();
// The host name (gethostname), without a domain part.
[[nodiscard]] std::string hostName();
// The fully qualified name: the canonical name the resolver gives for the
// host name (gethostname as it stands when it gives none); empty when unknown.
[[nodiscard]] std::string fullHostName();
// The NIS/DNS domain (getdomainname, else the domain part of the FQDN); empty
// when the machine has none.
[[nodiscard]] std::string domainName();
[[nodiscard]] bool isRoot();

}  // namespace platform
