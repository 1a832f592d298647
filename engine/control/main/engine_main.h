#pragma once

namespace vorn {

// The program entry: libcurl's global state around engine_main, the process
// pools closed afterwards, the registry value "Upgraded" when the self-upgrade
// replaced the scheduling service. Returns the exit status of engine_main's
// result (platform/exit_status.h).
[[nodiscard]] int engine_wmain(int argc, char** argv);

// One run: the start-up, the operation chosen by the first argument and the
// argument count, the ending. Returns the run's result.
[[nodiscard]] int engine_main(int argc, char** argv);

// libcurl's global initialisation under the libcurl lock; curl's result.
[[nodiscard]] int curl_init_locked(long flags);

}  // namespace vorn
