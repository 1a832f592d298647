/*
 * Downloads upgrade packages over HTTPS, verifies their signatures and unpacks them.
 * download_and_unzip first compares the server's time and length with those remembered for the URL
 * in the run state, then saves the package, fetches its signature, verifies the saved bytes and
 * only then unpacks. Unpacking checks every entry name before it removes or writes anything. The
 * remembered header is stored last, so a failure at any step leaves the package due for another
 * try.
 */
#include "platform/result_codes.h"
#include "engine/control/upgrade/upgrade_package.h"

#include <zip.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>

#include "engine/foundation/config/paths.h"
#include "engine/foundation/config/program_files.h"
#include "engine/foundation/keys/upgrade_signature.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/system/https_fetch.h"
#include "engine/foundation/config/own_files.h"
#include "platform/fs/files.h"
#include "platform/process/program.h"

namespace vorn {

namespace {

// The built-in download server, used while INI upgradeserver is empty.
constexpr const char* kDownloadServer = "download.vorn.example";
// No package or entry is larger: a reply beyond it fails the transfer.
constexpr size_t kPackageCap = size_t{512} << 20;
constexpr long kConnectTimeout = 30;
// Both limits are in seconds: half a minute to connect, and one hour for the transfer.
constexpr long kTransferTimeout = 60 * 60;
// The file type bits of a Unix mode in a ZIP entry's external attributes.
constexpr uint32_t kUnixTypeMask = 0170000, kUnixLink = 0120000, kUnixDirectory = 0040000;
constexpr uint8_t kZipOsUnix = 3;

HttpsFetch requestFor(const Settings& s, const std::string& url, size_t cap) {
  HttpsFetch request;
  request.url = url;
  request.caFile = upgradeTrustAnchors(s);
  request.connectTimeoutSeconds = kConnectTimeout;
  request.timeoutSeconds = kTransferTimeout;
  request.maxBytes = cap;
  request.requireStatus200 = true;
  return request;
}

// "time: <ctime> size: <length>", or empty when the server gives no usable
// time or length (the download then goes ahead).
std::string headerText(const Settings& s, const std::string& url) {
  HttpsHead head;
  if (httpsHead(requestFor(s, url, 0), head) != 0 || head.status != 200) return {};
  if (head.fileTime < 0 || head.contentLength <= 0) return {};
  const std::time_t when = static_cast<std::time_t>(head.fileTime);
  char stamp[64] = {};
  if (ctime_r(&when, stamp) == nullptr) return {};
  char text[160];
  // The text is only compared for equality, so the line break that ctime_r leaves in the stamp
  // does no harm. Changing the format would make remembered headers differ and cause one more
  // download.
  std::snprintf(text, sizeof text, "time: %s size: %0.0f", stamp, static_cast<double>(head.contentLength));
  return text;
}

int fetchInto(const Settings& s, const std::string& url, size_t cap, std::string& body, std::string& error) {
  const int rc = httpsGet(requestFor(s, url, cap), body);
  if (rc == 0) return 0;
  error = "Error (1) encountered in retrieving " + url + ".  transfer failed (" + std::to_string(rc) + ").";
  return kPackageTransferFailed;
}

std::string targetPath(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

using ZipArchive = std::unique_ptr<zip_t, void (*)(zip_t*)>;
// Gives zip_discard the deleter's signature, so each return path releases the archive without
// writing to it.
void discardArchive(zip_t* z) { zip_discard(z); }

// The entry's name as a path below the target, or empty when it may not be
// unpacked: absolute, with "..", or a link.
std::string safeEntryName(zip_t* z, zip_uint64_t index, bool& isFolder) {
  const char* raw = zip_get_name(z, index, ZIP_FL_ENC_GUESS);
  if (raw == nullptr) return {};
  std::string name = raw;
  // Noted before the slashes are stripped: "docs/" becomes the name "docs" with isFolder set. A
  // name of slashes alone becomes empty and is refused.
  isFolder = !name.empty() && name.back() == '/';
  while (!name.empty() && name.back() == '/') name.pop_back();
  // A backslash separates folders on Windows, so a name holding one is refused rather than
  // translated.
  if (name.empty() || name.find('\\') != std::string::npos || !platform::isSafeRelativePath(name)) return {};
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  // Without the attributes a link could not be ruled out, so the entry is refused.
  if (zip_file_get_external_attributes(z, index, 0, &system, &attributes) != 0) return {};
  if (system == kZipOsUnix) {
    // The Unix mode sits in the upper 16 bits. A link with mode 0120777 masks to 0120000 and is
    // refused; a regular file with 0100644 masks to 0100000 and passes.
    const uint32_t type = (attributes >> 16) & kUnixTypeMask;
    if (type == kUnixLink) return {};
    if (type == kUnixDirectory) isFolder = true;
  }
  return name;
}

// Each folder on the way to path below root exists as a real folder (made
// when missing); a link on the way would lead the write elsewhere.
bool makeParents(const std::string& root, const std::string& relative) {
  // For "a/b/c.txt" this checks or makes root/a and then root/a/b. The part after the last slash
  // is not looked at, which is why the caller adds a slash to a folder's name.
  size_t slash = 0;
  while ((slash = relative.find('/', slash)) != std::string::npos) {
    const std::string folder = platform::joinPath(root, relative.substr(0, slash++));
    const platform::FileInfo info = platform::statPath(folder);
    if (info.exists && (!info.isDir || info.isLink)) return false;
    if (!info.exists && !platform::makeDirectory(folder).ok()) return false;
  }
  return true;
}

int writeEntry(zip_t* z, zip_uint64_t index, const std::string& root, const std::string& name, bool isFolder) {
  if (!makeParents(root, isFolder ? name + "/" : name)) return kUnzipWriteFailed;
  if (isFolder) return kUnzipDone;
  zip_stat_t st;
  // The size must be known and within the cap before a buffer of that size is allocated.
  if (zip_stat_index(z, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 || st.size > kPackageCap)
    return kUnzipUnsafeEntry;
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(z, index, 0), zip_fclose);
  if (!file) return kUnzipUnsafeEntry;
  std::string bytes(static_cast<size_t>(st.size), '\0');
  // A short read or a read error refuses the entry, so no partly filled buffer is written.
  if (zip_fread(file.get(), bytes.data(), st.size) != static_cast<zip_int64_t>(st.size)) return kUnzipUnsafeEntry;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  zip_file_get_external_attributes(z, index, 0, &system, &attributes);
  // Only the question of whether anyone may execute the file is taken from the archive: 0100744
  // gives 0755 and 0100640 gives 0644. Special bits such as setuid are dropped.
  const uint32_t mode = system == kZipOsUnix && (attributes >> 16) & 0111 ? 0755 : 0644;
  const std::string path = platform::joinPath(root, name);
  // makeParents covers the folders on the way but not the last part, so a link at the file's own
  // place is caught here.
  if (platform::statPath(path).isLink) return kUnzipWriteFailed;
  return platform::writeFileAtomic(path, bytes, mode).ok() ? kUnzipDone : kUnzipWriteFailed;
}

// An entry whose name passed safeEntryName, with its index for reading the content in the second
// pass.
struct CheckedEntry {
  zip_uint64_t index;
  std::string name;
  bool isFolder;
};

// Works in two passes. The first collects and checks all names, so one bad entry ends the call
// before existing files are touched; the second writes in archive order.
int unzipChecked(const std::string& archive, const std::string& folder, bool replaceTops) {
  int error = 0;
  ZipArchive z(zip_open(archive.c_str(), ZIP_RDONLY, &error), discardArchive);
  if (!z) return kUnzipNoArchive;
  if (!platform::statPath(folder).isDir) (void)createDirectoryPath(folder);  // checked on the next line
  if (!platform::statPath(folder).isDir) return kUnzipNoTarget;
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  if (count <= 0) return kUnzipEmpty;
  std::vector<CheckedEntry> entries;
  std::set<std::string> tops;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    bool isFolder = false;
    std::string name = safeEntryName(z.get(), i, isFolder);
    if (name.empty()) {
      const char* raw = zip_get_name(z.get(), i, ZIP_FL_ENC_GUESS);
      std::printf("UNZIP refused [%s]: the entry would leave the target folder\n", raw ? raw : "?");
      return kUnzipUnsafeEntry;
    }
    // The first path part: "64_bit/Linux/vorn" gives "64_bit", and a name without a slash is taken
    // whole. The set keeps each once.
    tops.insert(name.substr(0, name.find('/')));
    entries.push_back({i, std::move(name), isFolder});
  }
  if (replaceTops)
    for (const std::string& top : tops) (void)platform::removeTree(platform::joinPath(folder, top));  // leftovers only
  // Stops at the first failure and leaves the entries already written in place.
  for (const CheckedEntry& e : entries)
    if (int rc = writeEntry(z.get(), e.index, folder, e.name, e.isFolder); rc != kUnzipDone) return rc;
  return kUnzipDone;
}

}  // namespace

// Falls back to caBundleSource when the configured bundle file does not exist.
std::string upgradeTrustAnchors(const Settings& settings) {
  const std::string bundle = caBundlePath(settings.config);
  return platform::pathExists(bundle) ? bundle : caBundleSource();
}

std::string upgradeUrl(const SettingsConfig& config, const std::string& name) {
  return "https://" +
         (config.upgradeserver.empty() ? std::string(kDownloadServer) : config.upgradeserver) + "/" +
         name;
}

int download_file(Settings& settings, const std::string& folder, const std::string& name, const std::string& url,
                  std::string& error) {
  try {
    const std::string target = targetPath(folder, name);
    // An earlier package goes first, so a failed transfer cannot leave it to be taken for the new
    // one.
    removeOwnFile(target);
    std::string body;
    if (int rc = fetchInto(settings, url, kPackageCap, body, error); rc != 0) return rc;
    if (!platform::writeFileAtomic(target, body).ok()) {
      error = "Error (2) encountered in retrieving " + url + ".";
      return kPackageNoTransfer;
    }
    return 0;
  } catch (...) {
    // Exceptions, such as running out of memory for a large body, end here as a result code and do
    // not reach the caller.
    error = "Error (-707) encountered in retrieving " + url + ".  Exception encountered.";
    return platform::code(platform::Result::Exception);
  }
}

int download_and_unzip(Settings& settings, const std::string& folder, const std::string& name,
                       const std::string& url, std::string& error) {
  try {
    const std::string header = headerText(settings, url);
    RunState::UpgradePackagesTaken& taken = settings.run.upgradePackagesTaken;
    {
      // The lock covers only the look at the map, not the long transfer. An unknown URL gets an
      // empty entry there, which cannot equal a header that is not empty.
      std::lock_guard<std::mutex> lock(taken.lock);
      if (!header.empty() && header == taken.headers[url]) return kPackageUnchanged;
    }
    if (int rc = download_file(settings, folder, name, url, error); rc != 0) return rc;
    const std::string target = targetPath(folder, name);
    // why carries the verdict: it must be empty after the chain below for the package to be
    // unpacked, so each failing branch fills it.
    std::string package, signature, why;
    if (fetchInto(settings, url + kSignatureSuffix, kSignatureCap, signature, error) != 0) {
      why = "the package has no signature";
    } else if (!platform::readWholeFile(target, package, kPackageCap).ok()) {
      // The saved file is read back, so the signature is checked against what is on disk.
      why = "the downloaded package cannot be read";
    } else if (verify_package_signature(settings.config, package, signature, why)) {
      why.clear();
    }
    if (!why.empty()) {
      error = "Upgrade package " + url + " refused: " + why + ".";
      logMessage(nullptr, kLogWarning, "%s", error.c_str());
      return kPackageRefused;
    }
    if (unzip_archive(target, folder, true) != kUnzipDone) {
      error = "Upgrade package " + url + " could not be unpacked.";
      return kPackageUnpackFailed;
    }
    // Only a package that was taken whole is remembered: a failed one is
    // fetched again at the next check.
    std::lock_guard<std::mutex> lock(taken.lock);
    // Without a usable header nothing is remembered, and the package is downloaded again at the
    // next check.
    if (!header.empty()) taken.headers[url] = header;
    return kPackageUnpacked;
  } catch (...) {
    error = "Error (-707) encountered in retrieving " + url + ".  Exception encountered.";
    return platform::code(platform::Result::Exception);
  }
}

// The line printed shows 1 for success and the result code for failure, while the caller gets the
// code in both cases.
int unzip_archive(const std::string& archive, const std::string& folder, bool replaceTops) {
  const int rc = unzipChecked(archive, folder, replaceTops);
  if (rc == kUnzipDone)
    std::printf("UNZIP done [%d]\n", 1);
  else
    std::printf("UNZIP fail [%d]\n", rc);
  std::fflush(stdout);
  return rc;
}

int unzip_command(const std::string& archive, const std::string& folder) {
  // Existing top folders are kept: the target may be the program folder, where removing them could
  // delete installed files that the archive does not hold.
  return unzip_archive(archive, folder, false);
}

}  // namespace vorn
