// What a file layer call that concerns one path gives back: the Windows
// error number, the errno it was mapped from and the path, so that a
// caller's error line can say which file failed and why from the result
// alone, without the thread's last error or the path at hand again.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// No conversion to a number or a truth value: a caller asks ok(), or takes
// code to pass the Windows number on. A success carries an empty path, and
// so costs no allocation.
struct [[nodiscard]] FileResult {
  uint32_t code = 0;  // the Windows error number (errors.h); 0 on success
  int sysError = 0;   // the errno behind code; 0 on success and when the layer named the failure itself
  std::string path;   // the path the failed call concerns; empty on success

  [[nodiscard]] bool ok() const { return code == 0; }
  // "[path] (error N)": how an error line names the file and the failure,
  // after the words that say what could not be done.
  [[nodiscard]] std::string describe() const;
};

}  // namespace platform
