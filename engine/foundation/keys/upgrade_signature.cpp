/*
 * Checks a package held in memory against a detached signature, using a PEM public key read afresh
 * from disk on each call; each failing step fills why and returns false.
 */
#include "engine/foundation/keys/upgrade_signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "platform/fs/files.h"

namespace vorn {

bool verify_package_signature(const SettingsConfig& config, const std::string& package, const std::string& signature,
                              std::string& why) {
  if (config.upgradekey.empty()) {
    why = "no upgrade public key is configured (INI upgradekey)";
    return false;
  }
  std::string pem;
  if (!platform::readWholeFile(config.upgradekey, pem, 64 * 1024).ok()) {
    why = "the upgrade public key [" + config.upgradekey + "] cannot be read";
    return false;
  }
  // The BIO reads from pem's own memory without copying it, so pem must stay alive and unchanged
  // while the BIO is in use.
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    why = "the upgrade public key [" + config.upgradekey + "] is not an Ed25519 public key";
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named and the whole package goes in with one
  // call. Comparing with 1 matters, because OpenSSL may report errors as negative values.
  const bool verified =
      context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(package.data()), package.size()) == 1;
  if (!verified) why = "the signature does not verify against the upgrade public key";
  return verified;
}

}  // namespace vorn
