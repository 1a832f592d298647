// The backup engine's program entry.
#include "engine/control/engine_main.h"

int main(int argc, char** argv) { return vorn::engine_wmain(argc, argv); }
