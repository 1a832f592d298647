/*
 * Makes hard links and reads the text of symbolic links, turning names into the system's bytes on
 * the way in and back into text on the way out.
 */
#include "platform/fs/file_link.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/errors.h"
#include "platform/fs/file_names.h"

namespace platform {

uint32_t linkPath(const std::string& existing, const std::string& newPath) {
  if (::link(nameBytes(existing).c_str(), nameBytes(newPath).c_str()) == 0) return 0;
  return setLastErrorFromErrno(errno);
}

uint32_t readSymbolicLink(const std::string& path, std::string& target) {
  target.clear();
  const std::string bytes = nameBytes(path);
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::readlink(bytes.c_str(), buffer.data(), buffer.size());
    if (n < 0) return setLastErrorFromErrno(errno);
    // readlink cuts a long text without an error, so only a count below the buffer size proves it
    // whole: 4096 bytes in a 4096-byte buffer are read again with 8192.
    if (static_cast<size_t>(n) < buffer.size()) {
      target = nameText(std::string_view(buffer.data(), static_cast<size_t>(n)));
      return 0;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform
