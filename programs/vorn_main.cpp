// The backup engine's program entry.
#include "engine/control/main/engine_main.h"
#include "platform/process/signals.h"

int main(int argc, char** argv) {
  // Before anything else: a stop in the first moments waits for the
  // engine's handlers, which take it as they take a later one.
  (void)platform::holdStopSignals();
  return vorn::engine_wmain(argc, argv);
}
