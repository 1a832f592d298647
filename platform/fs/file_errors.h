// How the file layer reports a failed call: the Windows number set as the
// thread's last error and returned. Used inside platform/ only.
#pragma once
#include <cerrno>
#include <cstdint>

#include "platform/errors.h"

namespace platform {

// The failure errno names.
inline uint32_t fail() { return setLastErrorFromErrno(errno); }
// A failure the layer names itself.
inline uint32_t failWith(uint32_t code) {
  setLastError(code);
  return code;
}

}  // namespace platform
