/*
 * Looks up one text value and reduces each outcome to 0 or 1. A missing key is also reported on
 * standard output, while a missing value or one of another type fails silently.
 */
#include "engine/foundation/config/registry_string.h"

#include <cstdio>

#include "platform/errors.h"
#include "platform/standins/registry.h"

namespace vorn {

int readRegistryString(std::string& value, RegistryRoot root, const std::string& subKey,
                       const std::string& valueName) {
  // Cleared before the first test, so a caller sees an empty text after a failure, not an earlier
  // value.
  value.clear();
  if (!platform::regKeyExists(subKey)) {
    long openResult = platform::kErrorFileNotFound;
    // No open call is made here, so the file-not-found code is set by hand and fills both numbers
    // of the printed line.
    platform::setLastError(platform::kErrorFileNotFound);
    long lastError = platform::getLastError();
    const char* format =
        root == RegistryRoot::CurrentUser
            ? "ERROR retrieving registry key [HKEY_CURRENT_USER\\%s\\%s], msdn error code:%ld, RegOpenKeyEx() return code:%ld\n"
        : root == RegistryRoot::LocalMachine
            ? "ERROR retrieving registry key [HKEY_LOCAL_MACHINE\\%s\\%s], msdn error code:%ld, RegOpenKeyEx() return code:%ld\n"
            : "ERROR retrieving registry key [%s\\%s], msdn error code:%ld, RegOpenKeyEx() return code:%ld\n";
    std::printf(format, subKey.c_str(), valueName.c_str(), lastError, openResult);
    std::fflush(stdout);
    return 1;
  }
  platform::RegValue v;
  if (platform::regGetValue(subKey, valueName, v) != 0 || v.type != platform::RegType::Sz) return 1;
  value = v.text;
  return 0;
}

}  // namespace vorn
