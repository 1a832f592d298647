// Password files of the server's digest authentication: one line per user,
// "user:domain:HA1", where HA1 is the MD5 digest of "user:domain:password"
// in lower-case hexadecimal. No password is stored.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

namespace vorn::console {

// 32 lower-case hexadecimal digits of the MD5 digest of the texts joined.
std::string md5HexOf(std::initializer_list<std::string_view> texts);

// Sets the user's line for the domain (an empty password removes it); the
// file is made when missing and replaced whole (temporary file, flush,
// rename), readable by its owner only. False when it cannot be written.
[[nodiscard]] bool editPasswordFile(const std::string& path, const std::string& domain, const std::string& user,
                                    const std::string& password);

}  // namespace vorn::console
