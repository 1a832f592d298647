/*
 * Checks a typed password against the account's shadow entry. The stored hash is looked up first,
 * and an empty result stands for every reason to refuse, so one test covers them all. The password
 * is then hashed with the stored hash as its setting, and the two strings are compared.
 */
#include "platform/standins/account_password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <shadow.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace platform {
namespace {

struct CryptArea {
  crypt_data data{};
  ~CryptArea() { OPENSSL_cleanse(&data, sizeof data); }
};

// The stored hash of the account; empty when there is none to check against.
std::string storedHash(const std::string& user) {
  spwd entry{};
  spwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getspnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return "";
  // Copied out before the wipe below, since sp_pwdp points into buffer.
  std::string hash = found->sp_pwdp ? found->sp_pwdp : "";
  OPENSSL_cleanse(buffer.data(), buffer.size());
  // "!" and "*" lock an account; an empty field would accept any password.
  if (hash.empty() || hash[0] == '!' || hash[0] == '*') return "";
  return hash;
}

}  // namespace

bool accountPasswordValid(std::string_view user, std::string_view password) {
  if (user.empty() || password.empty() || user.find('\0') != std::string_view::npos ||
      password.find('\0') != std::string_view::npos)
    return false;
  std::string hash = storedHash(std::string(user));
  if (hash.empty()) return false;
  std::string typed(password);
  auto area = std::make_unique<CryptArea>();
  const char* computed = crypt_r(typed.c_str(), hash.c_str(), &area->data);
  // The lengths must match first, because CRYPTO_memcmp reads hash.size() bytes from both sides;
  // crypt_r marks a failure with a null or a text starting with '*'.
  bool ok = computed != nullptr && computed[0] != '*' && std::strlen(computed) == hash.size() &&
            CRYPTO_memcmp(computed, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(typed.data(), typed.size());
  OPENSSL_cleanse(hash.data(), hash.size());
  return ok;
}

}  // namespace platform
