/*
 * Both public functions run through one helper and differ only in the direction flag, so they
 * share the same checks, key size and zero IV.
 */
#include "engine/foundation/keys/aes_buffer.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace vorn {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

int cbcInPlace(const uint8_t* key, uint8_t* data, size_t length, int encrypt) {
  // The upper bound is there because EVP_CipherUpdate takes the length as an int.
  if (length % kAesBlockBytes != 0 || length > static_cast<size_t>(INT_MAX) || !key) return -1;
  if (length == 0) return 0;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  static const uint8_t kZeroIv[kAesBlockBytes] = {};
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, kZeroIv, encrypt) != 1) return -1;
  // With padding on, enciphering would add a block and deciphering would hold one back, so the
  // output could not match length.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int out = 0;
  if (EVP_CipherUpdate(ctx.get(), data, &out, data, static_cast<int>(length)) != 1 ||
      static_cast<size_t>(out) != length) {
    return -1;
  }
  return 0;
}

}  // namespace

int aes_encrypt_buffer(const uint8_t* key, uint8_t* data, size_t length) { return cbcInPlace(key, data, length, 1); }

int aes_decrypt_buffer(const uint8_t* key, uint8_t* data, size_t length) { return cbcInPlace(key, data, length, 0); }

}  // namespace vorn
