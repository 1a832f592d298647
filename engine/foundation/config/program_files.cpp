/*
 * Writes the legal texts and a copy of a CA bundle into the folder named by the settings. The
 * texts are compiled in and go out as UTF-16LE, while the bundle is copied byte for byte. Whether
 * the copy is up to date is decided by comparing digests of both files, read afresh on each call.
 * Checking the state and writing the bundle each make that comparison themselves, so neither needs
 * the other to run first.
 */
#include "engine/foundation/config/program_files.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"
#include "platform/errors.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// An edit to this text reaches LEGAL.TXT at the next writeLegalTexts call, but a LICENSE.TXT that
// already exists keeps the old wording.
constexpr std::string_view kLegalNotices = R"(vorn online backup - legal notices

NO WARRANTY
This software is provided "as is", without warranty of any kind, express or
implied, including but not limited to the warranties of merchantability,
fitness for a particular purpose and non-infringement. In no event shall the
authors or copyright holders be liable for any claim, damages or other
liability, whether in an action of contract, tort or otherwise, arising from,
out of or in connection with the software or the use of or other dealings in
the software. Keep more than one copy of data that matters to you, and test
that you can restore it.

OPEN-SOURCE COMPONENTS
This software uses the following libraries. Each is the work of its authors
and is used under its own licence; the full licence texts come with the
libraries (on Debian in /usr/share/doc/<package>/copyright).

OpenSSL - Copyright (c) 1998-2024 The OpenSSL Project Authors.
  Licensed under the Apache License, Version 2.0.
SQLite - written by D. Richard Hipp and others; dedicated to the public
  domain by its authors.
zlib - Copyright (c) 1995-2024 Jean-loup Gailly and Mark Adler.
  Licensed under the zlib licence.
libcurl - Copyright (c) Daniel Stenberg, <daniel@haxx.se>, and many
  contributors. Licensed under the curl licence (an MIT/X derivative).
libxml2 - Copyright (c) 1998-2012 Daniel Veillard and contributors.
  Licensed under the MIT licence.
cJSON - Copyright (c) 2009-2017 Dave Gamble and cJSON contributors.
  Licensed under the MIT licence.
Tcl (regular-expression engine) - Copyright (c) the Regents of the University
  of California, Sun Microsystems, Inc., Scriptics Corporation, ActiveState
  Corporation and other parties; regular-expression code Copyright (c) 1998,
  1999 Henry Spencer. Licensed under the Tcl/Tk licence (BSD style).
libzip - Copyright (c) 1999-2024 Dieter Baron and Thomas Klausner.
  Licensed under the 3-clause BSD licence.
)";

// The text refers to the notices "below", so it has to be written before them; its closing blank
// line separates the two.
constexpr std::string_view kEndUserAgreement = R"(vorn online backup - end-user agreement

This is a placeholder for the end-user agreement of the backup service. The
terms that apply to your use of the service are those you accepted when you
signed up with your service provider; ask your provider for them.

By installing or using this software you agree that it is provided under the
terms stated in the legal notices below, including the absence of any
warranty.

)";

constexpr const char* kLegalFile = "LEGAL.TXT";
constexpr const char* kLicenseFile = "LICENSE.TXT";

using Digest = std::array<unsigned char, 32>;

// SHA-256 of a file's content; false when it cannot be read.
bool fileDigest(const std::string& path, Digest& digest, std::string* content = nullptr) {
  std::string bytes;
  if (!platform::readWholeFile(path, bytes).ok()) return false;
  unsigned int len = 0;
  // EVP_Digest writes 32 bytes for SHA-256, exactly the size of Digest; another hash would need
  // that type changed with it.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) return false;
  // Moved out only after the hash is taken, so the caller gets the very bytes the digest describes
  // and need not read the file again.
  if (content) *content = std::move(bytes);
  return true;
}

}  // namespace

std::string_view legalNotices() { return kLegalNotices; }
std::string_view endUserAgreement() { return kEndUserAgreement; }

int writeUTF16File(std::string_view first, std::string_view second, const std::string& path) {
  std::string a, b;
  // Both texts are converted before anything is written, so an invalid second text leaves an
  // existing file as it was.
  if (int rc = utf8ToUtf16leBytes(first, a)) return rc;
  if (int rc = utf8ToUtf16leBytes(second, b)) return rc;
  // The byte-order mark stands once, in front of the first text; the second follows directly with
  // no mark or separator between them.
  std::string bytes = "\xFF\xFE" + a + b;
  return static_cast<int>(platform::writeFileAtomic(path, bytes).code);
}

int writeLegalTexts(const SettingsConfig& config) {
  if (int rc = writeUTF16File(kLegalNotices, {}, platform::joinPath(config.path, kLegalFile))) return rc;
  std::string license = platform::joinPath(config.path, kLicenseFile);
  // Only existence counts here: the content of a present LICENSE.TXT is not compared with the
  // current texts.
  if (platform::pathExists(license)) return 0;
  return writeUTF16File(kEndUserAgreement, kLegalNotices, license);
}

std::string caBundleSource() {
  const char* named = std::getenv("VORN_CA_SOURCE");
  // A variable that is set but empty counts as unset, so the system's bundle is used rather than
  // an empty path.
  return named != nullptr && *named != '\0' ? std::string(named) : std::string(kSystemCABundle);
}

std::string caBundlePath(const SettingsConfig& config) {
  return platform::joinPath(config.path, config.baseName + ".crt");
}

// Reads the whole file to measure it, so a length also proves that the content could be read. An
// empty bundle gives 0, distinct from the -1 of a failed read.
int64_t caBundleLength(const std::string& source) {
  std::string bytes;
  if (!platform::readWholeFile(source, bytes).ok()) return -1;
  return static_cast<int64_t>(bytes.size());
}

// The source is examined first, so an unreadable source is reported as such even when the copy is
// missing as well.
CaBundleState caBundleState(const SettingsConfig& config, const std::string& source) {
  Digest want{}, have{};
  if (!fileDigest(source, want)) return kCaBundleNoSource;
  std::string copy = caBundlePath(config);
  if (!platform::pathExists(copy)) return kCaBundleMissing;
  // A copy that exists but cannot be read counts as different, since nothing shows that it
  // matches.
  if (!fileDigest(copy, have) || have != want) return kCaBundleDiffers;
  return kCaBundleCurrent;
}

int writeCABundle(const SettingsConfig& config, const std::string& source) {
  Digest want{}, have{};
  std::string bytes;
  if (!fileDigest(source, want, &bytes)) return static_cast<int>(platform::getLastError());
  std::string copy = caBundlePath(config);
  if (!platform::pathExists(copy)) {
    // A missing copy and a differing one part ways only in the logged number; both go on to the
    // same write at the end.
    logMessage(nullptr, kLogDebug, "PEM:1    %s", copy.c_str());
  } else if (!fileDigest(copy, have) || have != want) {
    logMessage(nullptr, kLogDebug, "PEM:2    %s", copy.c_str());
  } else {
    return 0;
  }
  // Writes the bytes that were hashed above, so a source updated in the meantime cannot slip in
  // content that was never compared. That newer content is picked up by the next call.
  return static_cast<int>(platform::writeFileAtomic(copy, bytes).code);
}

}  // namespace vorn
