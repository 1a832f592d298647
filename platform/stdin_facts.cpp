/*
 * Asks isatty about the standard input descriptor and takes only 1 as yes.
 */
#include "platform/stdin_facts.h"

#include <unistd.h>

namespace platform {

bool standardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace platform
