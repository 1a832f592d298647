/*
 * Edits digest-authentication password files by rewriting them: the old file is read whole, the
 * lines of other users and domains are copied in their order, and the one changed line is
 * replaced, dropped or appended before the result is stored.
 */
#include "scheduler/console/server/web_password.h"

#include <openssl/evp.h>

#include <sstream>

#include "platform/fs/files.h"

namespace vorn::console {

std::string md5HexOf(std::initializer_list<std::string_view> texts) {
  std::string joined;
  for (std::string_view t : texts) joined += t;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_md5(), nullptr) != 1) return "";
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

bool editPasswordFile(const std::string& path, const std::string& domain, const std::string& user,
                      const std::string& password) {
  // A colon or line break inside a field would shift the fields or split the line.
  if (user.empty() || user.find(':') != std::string::npos || domain.find(':') != std::string::npos ||
      user.find('\n') != std::string::npos || domain.find('\n') != std::string::npos)
    return false;
  std::string old;
  // A file that exists but cannot be read ends the edit; going on would lose all the other users'
  // lines.
  if (platform::pathExists(path) && !platform::readWholeFile(path, old).ok()) return false;
  std::istringstream lines(old);
  std::string line, result;
  bool found = false;
  const std::string newLine = user + ":" + domain + ":" + md5HexOf({user, ":", domain, ":", password}) + "\n";
  while (std::getline(lines, line)) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    // For "ann:vorn.local:..." the colons are at 3 and 14, so the domain's length is 14 - 3 - 1 =
    // 10. A line with fewer than two colons never matches and is kept.
    const bool mine = second != std::string::npos && line.compare(0, first, user) == 0 && first == user.size() &&
                      line.compare(first + 1, second - first - 1, domain) == 0 && second - first - 1 == domain.size();
    if (!mine) {
      result += line + "\n";
    } else if (!password.empty() && !found) {
      // Only the first match is replaced; later ones are dropped, so duplicates shrink to one
      // line.
      result += newLine;
    }
    found = found || mine;
  }
  if (!found && !password.empty()) result += newLine;
  return platform::writeFileAtomic(path, result, 0600).ok();
}

}  // namespace vorn::console
