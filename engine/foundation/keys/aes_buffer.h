// AES-256-CBC over small records in memory: zero initialisation vector, no
// padding, enciphered in place. The key chain's secret records and the
// winsvc request arguments use these; the encrypted file format has its own
// chaining (engine/runs/format/vorns3_aes.h).
#pragma once
#include <cstddef>
#include <cstdint>

namespace vorn {

constexpr size_t kAesKeyBytes = 32;
constexpr size_t kAesBlockBytes = 16;

// key: the first 32 bytes are the AES-256 key. length must be a multiple of
// 16. Returns 0, or -1 when the length is not a multiple of 16 (data
// untouched) or the cipher failed.
[[nodiscard]] int aes_encrypt_buffer(const uint8_t* key, uint8_t* data, size_t length);
[[nodiscard]] int aes_decrypt_buffer(const uint8_t* key, uint8_t* data, size_t length);

}  // namespace vorn
