// The check of an account's password: the Linux stand-in for a logon test.
#pragma once
#include <string_view>

namespace platform {

// True when the local account exists, is not locked and the password is its
// own (the shadow entry's hash, computed again and compared in constant
// time). Needs the rights to read the shadow file; false without them.
[[nodiscard]] bool accountPasswordValid(std::string_view user, std::string_view password);

}  // namespace platform
