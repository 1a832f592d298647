/*
 * Answers who the process runs as and what the machine is called, from the user database, the
 * kernel's names and the resolver. Account lookups share one helper and go by the effective uid,
 * so they agree with isRoot. The name functions ask anew on each call, and fullHostName may wait
 * on the resolver.
 */
#include "platform/host/identity.h"

#include <netdb.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace platform {

namespace {

// One field of the effective user's entry in the user database.
std::string ownEntryField(char* passwd::*field) {
  long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may give -1 for "no fixed limit", hence the fallback size. The entry's strings live in
  // this buffer, so the field is returned as a std::string copy.
  std::vector<char> buf(sz > 0 ? static_cast<size_t>(sz) : 16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res || !(res->*field)) return {};
  return res->*field;
}

}  // namespace

std::string userName() { return ownEntryField(&passwd::pw_name); }

std::string homeFolder() { return ownEntryField(&passwd::pw_dir); }

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string h = buf;
  auto dot = h.find('.');
  if (dot != std::string::npos) h.resize(dot);
  return h;
}

std::string fullHostName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return host;
  const std::string name = found->ai_canonname && found->ai_canonname[0] ? found->ai_canonname : host;
  freeaddrinfo(found);
  return name;
}

std::string domainName() {
  char buf[256] = {};
  if (getdomainname(buf, sizeof buf - 1) == 0 && buf[0] && std::strcmp(buf, "(none)") != 0) return buf;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return {};
  // Cuts at the first dot: "web.example.org" gives "example.org".
  const char* dot = std::strchr(host, '.');
  return dot ? std::string(dot + 1) : std::string();
}

bool isRoot() { return geteuid() == 0; }

}  // namespace platform
