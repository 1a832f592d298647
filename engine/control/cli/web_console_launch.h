// "-gui": opens the scheduling service's web console in the browser, or a
// page that explains that the service is not running.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

// The download server's page for a computer whose service does not run.
inline constexpr const char* kNoServicePage = "https://download.vorn.example/no-service.html";

struct ConsoleWait {
  int serviceChecks = 30;                     // looks for the running service,
  std::chrono::milliseconds checkInterval{1000};  // this far apart
  uint32_t probeSeconds = 30;                 // time for each console address to answer
};

// The console's port: INI GUITCP, else the service's registry value TCPPort,
// else 443.
int webConsolePort(const SettingsConfig& config);

// The page to open: https://<host>:<port>/ of the first console address that
// answers (this computer's host name, then 127.0.0.1), else kNoServicePage.
std::string webConsolePage(Settings& s, const ConsoleWait& wait);

// Hands the page to the desktop's opener (xdg-open); where there is none,
// prints it for the person to open. 0 either way.
int openPage(Settings& s, const std::string& page);

}  // namespace vorn
