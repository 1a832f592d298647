// Folders: creation with parents, deletion of trees and of the files in one
// folder. Paths are native POSIX paths; results are Windows error numbers
// (platform/errors.h), which the callers test.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace vorn {

// A path that exists but is not a folder (ERROR_DIRECTORY). A plain "already
// exists" would let a file standing where a folder belongs pass as a folder.
constexpr uint32_t kErrorNotAFolder = platform::kErrorDirectory;

// Creates the folder and its missing parents (parents with parentMode, the
// folder itself with mode). 0 when created, or when the path is the root "/"; 183 when the
// folder already exists (a link to a folder counts as one); 267 when
// something else stands there; otherwise the error of the creation (3 when a
// parent cannot be made, 206 for a name or path too long). The result is also
// left as the thread's last error.
[[nodiscard]] uint32_t createDirectoryPath(const std::string& path, uint32_t mode = 0755, uint32_t parentMode = 0755);

// Deletes the folder and everything in it. Links inside are removed as links;
// their targets are never touched. 0, or the error that stopped it (the rest
// stays in place).
[[nodiscard]] uint32_t deleteDirectoryTree(const std::string& folder);

// Deletes every entry directly in the folder that is not a folder, except the
// one named keep.
void deleteFilesInFolder(const std::string& folder, std::string_view keep = {});

// The absolute path that the system reaches for path, whether or not it
// exists yet: the real path (links followed) of its longest existing part,
// then the missing names one by one, "." dropped and ".." taking off the
// last name, as creating the missing folders would. Empty when the current
// folder cannot be resolved for a relative path.
std::string canonicalPath(const std::string& path);

// Does the folder equal the other path or hold it at any depth? Both are
// canonical paths; an empty one holds and is held by nothing.
bool folderHolds(const std::string& folder, const std::string& other);

// The folder as an absolute path: an absolute one as it is, a relative one
// joined to base. An empty folder, or a relative one without a base, stays
// as it is.
std::string absoluteFolder(const std::string& folder, const std::string& base);

// Can the engine use the folder for one of its folder keys (cache, logs,
// vault, an image destination)? It must be absolute (a relative one would
// mean another folder to each run), not under /proc, /sys or /dev (nothing
// can be stored there; every run would fail), and a folder that exists or
// can be made: its longest existing part, links followed, is a folder. An
// empty folder is the key's default and is usable.
bool usableFolder(const std::string& folder);
constexpr const char* kUsableFolderText = "an absolute folder that exists or can be made, not under /proc, /sys or /dev";

// Removes trailing slashes, keeping a lone "/". Windows UNC names have no
// POSIX counterpart, so nothing else changes.
std::string folderNormalForm(std::string folder);

// Does the text hold a C0 control character or DEL? A path from outside
// with one is refused: a line break in it would become a line of its own in
// every list file the path is written to.
bool hasControlCharacter(std::string_view text);

// A path from outside that may be used: absolute, no ".." step, and no
// control character (a line break would become a line of its own in the
// list and selection files the path is written to).
bool isPlainAbsolutePath(const std::string& path);

}  // namespace vorn
