/*
 * Tells whether input comes from a terminal, and reads it with a wait that a stop signal can break
 * off through a wake descriptor.
 */
#include "platform/process/stdin_facts.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "platform/process/signals.h"

namespace platform {

bool standardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

long readStandardInput(char* buffer, size_t size) {
  const int wake = stopSignalWakeDescriptor();
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, wake >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno != EINTR) return -1;
    // Checked before the read, so a stop wins over input that is ready at the same moment, which
    // stays unread.
    if (wake >= 0 && (fds[1].revents & POLLIN)) return kStandardInputStopped;
    if (ready <= 0) continue;  // interrupted by another signal: wait again
    const ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

}  // namespace platform
