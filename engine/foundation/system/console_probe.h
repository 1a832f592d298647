// The engine's check that the scheduling service's web console answers: an
// HTTPS GET of its liveness request, counted as up when the reply begins
// with "vorn_status_up" (in any case).
//
// The console serves a self-signed certificate, which no chain or host-name
// check can vouch for. The probe does not switch checking off for it:
// given the console's own certificate file (its key and certificate, beside
// the programs), it pins the public key of the file's first certificate, so
// only that console counts as up. Without a readable certificate file the
// full chain and host-name checks against the system's trusted bundle apply,
// which a self-signed console fails: it then counts as not up.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

constexpr const char* kConsoleStatusURL = "https://127.0.0.1/vorn_webserver_status";

// "<program folder>/<base>.PEM", the console's certificate file.
std::string consoleCertificatePath(const SettingsConfig& config);

// The libcurl pin ("sha256//<base64 of the SHA-256 of the public key>") of
// the first certificate in a PEM file; empty when there is none.
std::string publicKeyPinOfCertificate(const std::string& pemFile);

// One probe: 0 when the console answered with its status text, else 1.
[[nodiscard]] int probeWebConsole(const std::string& url, int port, int connectTimeoutSeconds,
                    const std::string& certificateFile);

// Probes until one succeeds or the seconds are used up: each round probes
// with a connect time-out of min(seconds, 2), sleeps that long and counts it.
// With 0 seconds nothing is probed and the result is false.
[[nodiscard]] bool waitForWebConsole(const std::string& url, int port, uint32_t seconds,
                                     const std::string& certificateFile);

}  // namespace vorn
