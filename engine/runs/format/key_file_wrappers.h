// The key wrappers through which the engine encrypts and decrypts files: the
// user's key (every block of a backup and a restore) and the account key
// (the password and catalogue archives of the vaults), and the encryption of
// a whole folder tree.
#pragma once
#include <cstdint>
#include <string>

#include "engine/foundation/config/settings.h"
#include "engine/runs/format/vorns3_aes.h"

namespace vorn {

constexpr int kCryptTreeEmptyPath = -1001;

[[nodiscard]] int encryptFileWithUserKey(Settings& settings, const std::string& inPath, const std::string& outPath,
                                         FileDigest* plainDigest, FileDigest* cipherDigest, bool progress,
                                         const std::string& displayPath, int level, bool efs);
[[nodiscard]] int decryptFileWithUserKey(Settings& settings, const std::string& inPath, const std::string& outPath,
                                         FileDigest* cipherDigest, FileDigest* plainDigest, bool progress, bool efs,
                                         const char* logTarget);
[[nodiscard]] int encryptFileWithAccountKey(Settings& settings, const std::string& inPath, const std::string& outPath,
                                            int level);
[[nodiscard]] int decryptFileWithAccountKey(Settings& settings, const std::string& inPath, const std::string& outPath);

// Encrypts (decrypt false, at INI compression) or decrypts every file under
// source into the same tree under destination, counting the files written
// in counter. 0 when every file was written; kCryptTreeEmptyPath when either
// path is empty; for a single file, the wrapper's result; else
// platform::Result::Failed, with failedEntries (when given) receiving the
// number of files that failed and folders that could not be listed (a
// source that is neither file nor folder counts as one). A source named
// through a symbolic link is what the link names; links and special files
// inside the tree are skipped. It never stops at a failed file.
[[nodiscard]] int cryptFolderTree(Settings& settings, const std::string& source, const std::string& destination,
                                  bool decrypt, uint64_t& counter, int* failedEntries = nullptr);

}  // namespace vorn
