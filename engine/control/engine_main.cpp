/*
 * Prints a usage line or a not-available notice and returns 1 in both cases.
 */
#include "engine/control/engine_main.h"

#include <cstdio>

namespace vorn {

int engine_wmain(int argc, char** argv) {
  (void)argv;
  if (argc < 2) {
    std::printf("usage: vorn <operation> [arguments]\n");
    return 1;
  }
  std::printf("-1 operation not available yet\n");
  return 1;
}

}  // namespace vorn
