// How the file layer reports a failed call: the Windows number set as the
// thread's last error and returned. Used inside platform/ only.
#pragma once
#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/errors.h"
#include "platform/fs/file_result.h"

namespace platform {

// The failure errno names.
inline uint32_t fail() { return setLastErrorFromErrno(errno); }
// A failure the layer names itself.
inline uint32_t failWith(uint32_t code) {
  setLastError(code);
  return code;
}
// A failure the layer names itself, for the call that concerns path.
inline FileResult failWithAt(uint32_t code, const std::string& path) {
  setLastError(code);
  return {code, 0, path};
}

// The failure errno names, for the call that concerns path: errno is taken
// at once, before a clean-up call can change it.
inline FileResult failAt(const std::string& path) {
  const int err = errno;
  return {setLastErrorFromErrno(err), err, path};
}

}  // namespace platform
