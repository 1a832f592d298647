#pragma once

namespace vorn {

// The program entry: runs one operation chosen by the first argument and
// returns its result, which becomes the process exit code.
int engine_wmain(int argc, char** argv);

}  // namespace vorn
