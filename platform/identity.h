// Who and where this computer is.
#pragma once
#include <string>

namespace platform {

// The account the process runs under (getpwuid of the effective uid); empty
// when it cannot be found.
std::string userName();
// The host name (gethostname), without a domain part.
std::string hostName();
// The NIS/DNS domain (getdomainname, else the domain part of the FQDN); empty
// when the machine has none.
std::string domainName();
bool isRoot();

}  // namespace platform
