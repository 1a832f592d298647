// Whether the product has been set up on this computer: its INI file exists
// and the set-up wizard is not running (its marker file is absent). The
// scheduling loop and the remote-management agent ask before they act.
#pragma once
#include <string>

namespace vorn::service {

constexpr const char* kWizardMarkerFile = "wizard_processing.txt";

// For the running program's folder and base name (its own path, cut as the
// service's identity cuts it).
bool isConfigured();
// For the program folder and base name given. Only file attributes are
// read; a file that cannot be seen counts as missing.
bool isConfiguredIn(const std::string& folder, const std::string& baseName);

}  // namespace vorn::service
