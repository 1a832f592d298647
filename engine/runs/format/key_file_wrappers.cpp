#include "engine/runs/format/key_file_wrappers.h"

#include <vector>

#include "engine/foundation/keys/secret_records.h"
#include "engine/runs/format/local_transforms.h"
#include "platform/fs/files.h"
#include "platform/result_codes.h"

namespace vorn {

int encryptFileWithUserKey(Settings& settings, const std::string& inPath, const std::string& outPath,
                           FileDigest* plainDigest, FileDigest* cipherDigest, bool progress,
                           const std::string& displayPath, int level, bool efs) {
  return LocalEncryptFile(settings.config, settings.secrets, settings.run, inPath, outPath, plainDigest, cipherDigest,
                          kKeyAccount, progress, displayPath, level, efs);
}

int decryptFileWithUserKey(Settings& settings, const std::string& inPath, const std::string& outPath,
                           FileDigest* cipherDigest, FileDigest* plainDigest, bool progress, bool efs,
                           const char* logTarget) {
  return LocalDecryptFile(settings.config, settings.secrets, settings.run, inPath, outPath, cipherDigest, plainDigest,
                          kKeyAccount, progress, efs, logTarget);
}

// The archives sealed here are stored whole: no digest of them is wanted.
int encryptFileWithAccountKey(Settings& settings, const std::string& inPath, const std::string& outPath, int level) {
  return LocalEncryptFile(settings.config, settings.secrets, settings.run, inPath, outPath, nullptr, nullptr,
                          kKeyBaseAccount, false, "Password file", level, false);
}

int decryptFileWithAccountKey(Settings& settings, const std::string& inPath, const std::string& outPath) {
  FileDigest cipher{}, plain{};
  return LocalDecryptFile(settings.config, settings.secrets, settings.run, inPath, outPath, &cipher, &plain,
                          kKeyBaseAccount, false, false, nullptr);
}

namespace {

// Counts the file only when it was written.
int cryptOneFile(Settings& settings, const std::string& source, const std::string& destination, bool decrypt,
                 uint64_t& counter) {
  FileDigest a{}, b{};
  const int rc = decrypt ? decryptFileWithUserKey(settings, source, destination, &a, &b, false, false, source.c_str())
                         : encryptFileWithUserKey(settings, source, destination, &a, &b, false, source,
                                                  settings.config.compression, false);
  if (rc == 0) ++counter;
  return rc;
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Every file under the folder source into the same tree under destination,
// adding to failures each file that failed and each folder that could not be
// listed.
void cryptTreeEntries(Settings& settings, const std::string& source, const std::string& destination, bool decrypt,
                      uint64_t& counter, int& failures) {
  const std::string from = withoutTrailingSlashes(source);
  const std::string to = withoutTrailingSlashes(destination);
  (void)createFolderPath(to);  // a missing folder fails each file written into it
  std::vector<platform::DirEntry> entries;
  if (!platform::listDirectory(from + "/", entries).ok()) {
    ++failures;
    return;
  }
  for (const auto& e : entries) {
    if (e.name.empty()) continue;  // the listing holds no "." or ".."; "notes." is a file like any other
    const std::string src = platform::joinPath(from, e.name);
    const std::string dst = platform::joinPath(to, e.name);
    if (e.info.isDir) {
      (void)createFolderPath(dst);  // a missing folder fails each file written into it
      cryptTreeEntries(settings, src, dst, decrypt, counter, failures);
    } else if (e.info.isRegular) {
      if (cryptOneFile(settings, src, dst, decrypt, counter) != 0) ++failures;
    }
  }
}

}  // namespace

int cryptFolderTree(Settings& settings, const std::string& source, const std::string& destination, bool decrypt,
                    uint64_t& counter, int* failedEntries) {
  int failures = 0;
  if (failedEntries != nullptr) *failedEntries = 0;
  if (source.empty() || destination.empty()) return kCryptTreeEmptyPath;
  // The source as named: a link given here is followed (entries inside the
  // tree never are). Anything but a file or a folder cannot be searched.
  const platform::FileInfo info = platform::statFollowingLinks(source);
  if (info.isRegular) return cryptOneFile(settings, source, destination, decrypt, counter);
  if (info.isDir)
    cryptTreeEntries(settings, source, destination, decrypt, counter, failures);
  else
    failures = 1;
  if (failedEntries != nullptr) *failedEntries = failures;
  return failures != 0 ? platform::code(platform::Result::Failed) : 0;
}

}  // namespace vorn
