// The detached Ed25519 signatures of what this installation takes from
// outside: self-upgrade packages and the files placed in a vault's upgrade
// folder. Every one is checked against the public key in the PEM file that
// INI upgradekey names; with no key nothing verifies.
#pragma once
#include <cstddef>
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

// The signature of <name> is the file or object <name>.sig beside it.
inline constexpr const char* kSignatureSuffix = ".sig";
// No Ed25519 signature, in any wrapping, comes near this size.
inline constexpr size_t kSignatureCap = 4096;

// Does the detached Ed25519 signature of the package verify against the key
// of INI upgradekey? why says what failed.
[[nodiscard]] bool verify_package_signature(const SettingsConfig& config, const std::string& package,
                                            const std::string& signature, std::string& why);

}  // namespace vorn
