/*
 * Makes fresh temporary file names and a one-line text that identifies this computer.
 */
#include "scheduler/service/service_helpers.h"

#include <time.h>

#include "engine/foundation/setup/read_ini.h"
#include "engine/foundation/text/printf_text.h"
#include "platform/fs/files.h"

namespace vorn::service {

namespace {

unsigned long long millisecondsSinceBoot() {
  // Nanoseconds are cut to whole milliseconds: 12 s and 345678901 ns give 12345.
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<unsigned long long>(t.tv_sec) * 1000 + static_cast<unsigned long long>(t.tv_nsec) / 1000000;
}

}  // namespace

std::string makeUniqueTempName(ServiceState& state, const std::string& folder, const std::string& stem) {
  unsigned long long counter = 0;
  {
    // The lock covers the increment alone; deleting the file needs no lock because the number is
    // already this call's own.
    std::lock_guard<std::mutex> guard(state.engineStateLock);
    counter = ++state.tempNameCounter;
  }
  const std::string path =
      platform::joinPath(folder, textf("%s_%llx_%llu.tmp", stem.c_str(), counter, millisecondsSinceBoot()));
  // The name is new (counter and time), and its creator replaces whatever
  // might stay there.
  (void)platform::removeFile(path);
  return path;
}

std::string getDomainComputerText() {
  SettingsConfig config;
  discoverComputerAndDomain(config);
  // A failed name query drops the domain too, even if one was found.
  if (config.computer == "query_failed") return "default, default";
  return config.domain + ", " + config.computer;
}

}  // namespace vorn::service
