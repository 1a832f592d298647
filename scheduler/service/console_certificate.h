// The web console's TLS identity: one PEM file "<product>.PEM" beside the
// program holding the private key (PKCS#8) and the certificate. It is made
// for this installation on first need (a new RSA key, a self-signed
// certificate for this computer's name), readable by its owner only, and kept
// across starts. A file that is already there is never replaced: an operator
// may have put a certificate of their own in its place.
#pragma once
#include <string>

#include "scheduler/service/service_state.h"

namespace vorn::service {

// Results of ensureCertificateFile.
constexpr int kCertificateReady = 0;
constexpr int kCertificateUnusable = 1;  // a file is there, but holds no matching key and certificate
constexpr int kCertificateNotMade = 2;   // none there, and none could be made

// True when the file holds a private key and a certificate that match
// (loaded as the console's TLS server will load them); why says what failed.
[[nodiscard]] bool certificateFileLoads(const std::string& path, std::string& why);

// Makes the file when it is missing; a file that is there is checked and
// left as it is. Failures are logged.
[[nodiscard]] int ensureCertificateFile(const ServiceIdentity& id);

// The console's files beside the program: the certificate file and the
// static-files folder WWW. Returns ensureCertificateFile's result.
[[nodiscard]] int refreshWebServerFiles(const ServiceIdentity& id);

}  // namespace vorn::service
