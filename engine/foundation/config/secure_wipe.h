// Wiping key material and deciphered secrets before their memory is released.
#pragma once
#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn {

// Zeroes memory in a way the compiler may not drop as a dead store.
inline void secureWipe(void* p, size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}
inline void secureWipe(std::string& s) {
  secureWipe(s.data(), s.size());
  s.clear();
}
inline void secureWipe(std::vector<uint8_t>& v) {
  secureWipe(v.data(), v.size());
  v.clear();
}

// A fixed-size buffer of key material or plain secret text, wiped when it
// goes out of scope.
template <size_t N>
struct WipedBuffer {
  std::array<uint8_t, N> bytes{};
  WipedBuffer() = default;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { secureWipe(bytes.data(), N); }
  uint8_t* data() { return bytes.data(); }
  const uint8_t* data() const { return bytes.data(); }
  static constexpr size_t size() { return N; }
  uint8_t& operator[](size_t i) { return bytes[i]; }
  const uint8_t& operator[](size_t i) const { return bytes[i]; }
};

}  // namespace vorn
