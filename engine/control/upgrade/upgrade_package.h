// The packages of the self-upgrade and the "-unzip" tool: download over
// verified HTTPS, the detached Ed25519 signature checked against the
// upgrade public key of the settings, and unpacking that never writes
// outside its target folder.
//
// A package is taken only when the server answered 200 (an error page is
// never a package) and its signature, fetched from the package's URL with
// ".sig" appended, verifies; only then is anything unpacked.
#pragma once
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

// Results of download_and_unzip and download_file; platform::Result::Exception
// when an exception was trapped.
enum PackageResult : int {
  kPackageUnpacked = 1,         // downloaded, verified and unpacked
  kPackageUnchanged = 0,        // the server offers what this run already took
  kPackageNoTransfer = -1,      // no transfer could be set up
  kPackageTransferFailed = -2,  // the transfer or the HTTP status failed
  kPackageRefused = -3,         // no key, no signature, or a signature that does not verify
  kPackageUnpackFailed = -4,    // the archive could not be unpacked whole
};

// Results of unzip_archive (printed as "UNZIP fail [n]").
enum UnzipResult : int {
  kUnzipDone = 0,
  kUnzipNoArchive = 2,    // the archive cannot be opened
  kUnzipNoTarget = 3,     // the target folder cannot be made
  kUnzipUnsafeEntry = 4,  // an entry is absolute, holds "..", is a link, or cannot be read
  kUnzipEmpty = 5,        // no entries
  kUnzipWriteFailed = 6,  // an entry could not be written
};

// The program folder's CA bundle, or while there is none the one it is made
// from: the download server is verified like every other peer.
std::string upgradeTrustAnchors(const Settings& settings);

// "https://<download server>/<name>".
std::string upgradeUrl(const SettingsConfig& config, const std::string& name);

// Downloads url into <folder>/<name> when its header differs from the one
// this run last took, checks its signature and unpacks it into folder.
// What the archive's top-level names already hold in the folder is removed
// first, so that only this package's files are there to be swapped in.
[[nodiscard]] int download_and_unzip(Settings& settings, const std::string& folder, const std::string& name,
                                     const std::string& url, std::string& error);

// The same download into <folder>/<name>, without the header check, the
// signature or the unpacking.
[[nodiscard]] int download_file(Settings& settings, const std::string& folder, const std::string& name,
                                const std::string& url, std::string& error);

// Unpacks archive into folder after checking every entry; nothing is
// written when any entry is unsafe. Prints "UNZIP done [1]" or
// "UNZIP fail [n]".
[[nodiscard]] int unzip_archive(const std::string& archive, const std::string& folder, bool replaceTops = false);

// "-unzip zipfile [folder]": the archive relative to the program folder, the
// folder by default the program folder.
[[nodiscard]] int unzip_command(const std::string& archive, const std::string& folder);

}  // namespace vorn
