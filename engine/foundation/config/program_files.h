// The engine's own files in the program folder: the legal notices
// "LEGAL.TXT", the end-user agreement "LICENSE.TXT", and the CA bundle
// "<base>.crt" against which the programs' TLS clients verify their servers.
//
// The CA bundle is a copy of the system's trusted bundle (Debian's
// ca-certificates), so it follows the system's updates. The copy is replaced
// when its content differs from the system's (SHA-256 of both), never judged
// by size, and always written atomically.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/config/settings.h"

namespace vorn {

// The texts the program carries (UTF-8, LF line ends).
std::string_view legalNotices();
std::string_view endUserAgreement();

// Writes the texts (second may be empty) as UTF-16LE with a byte-order mark,
// line ends untouched, replacing the file atomically. 0 or the Windows error
// (1113 when a text is not valid UTF-8).
[[nodiscard]] int writeUTF16File(std::string_view first, std::string_view second, const std::string& path);

// Writes "LEGAL.TXT" on every call, and "LICENSE.TXT" (the agreement followed
// by the notices) only when it does not exist, so that the user's copy is
// kept. Returns the result of the "LICENSE.TXT" step (0 when it existed), or
// the error of "LEGAL.TXT" when that failed.
[[nodiscard]] int writeLegalTexts(const SettingsConfig& config);

constexpr const char* kSystemCABundle = "/etc/ssl/certs/ca-certificates.crt";

// The bundle the program folder's copy follows: the system's, unless the
// environment variable VORN_CA_SOURCE names another (a test's own CA, so
// that its servers are verified like any other, never unchecked).
std::string caBundleSource();

// "<program folder>/<base>.crt".
std::string caBundlePath(const SettingsConfig& config);

// The size in bytes of the source bundle; -1 when it cannot be read.
[[nodiscard]] int64_t caBundleLength(const std::string& source = caBundleSource());

enum CaBundleState : int {
  kCaBundleCurrent = 0,   // same content as the source
  kCaBundleMissing = 1,   // no copy in the program folder
  kCaBundleDiffers = 2,   // content differs from the source
  kCaBundleNoSource = -1, // the source cannot be read
};
CaBundleState caBundleState(const SettingsConfig& config, const std::string& source = caBundleSource());

// Brings the program folder's copy in line with the source: nothing when the
// content is the same, else logs "PEM:1    %s" (missing) or "PEM:2    %s"
// (differs) at Debug level and replaces it atomically. Returns 0 or the
// Windows error (2 when the source is missing; the copy is then left as it is).
[[nodiscard]] int writeCABundle(const SettingsConfig& config, const std::string& source = caBundleSource());

}  // namespace vorn
