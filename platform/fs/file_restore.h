// What a restore sets on the files and links it makes: symbolic links, the
// permission bits and the modify time. None of these follows a final link.
// And the file a restore writes before it takes its target's place.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/fs/folder_nofollow.h"
#include "platform/fs/owned_fd.h"

namespace platform {

// Makes a symbolic link at linkPath whose text is target (never resolved
// here). 0, or the Windows error (80, kErrorFileExists, when linkPath exists).
[[nodiscard]] uint32_t makeSymbolicLink(const std::string& target, const std::string& linkPath);
// The same in an open folder: the link is the entry name of folder.
[[nodiscard]] uint32_t makeSymbolicLinkIn(const OpenFolder& folder, const std::string& name, const std::string& target);
// Removes the entry name of the open folder (an empty folder, or anything
// else but a folder), a link itself when it is one. 0 or the Windows error.
[[nodiscard]] uint32_t removeEntryIn(const OpenFolder& folder, const std::string& name);
// Sets the permission bits (07777) of a file that is not a link. 0 or the
// Windows error.
[[nodiscard]] uint32_t setPermissionBits(const std::string& path, uint32_t mode);
// Sets the modify time (and the access time to the same instant) of path,
// a link itself when path is one. 0 or the Windows error.
[[nodiscard]] uint32_t setModifyTime(const std::string& path, int64_t seconds, int64_t nanoseconds);

// The file a restore writes before it takes its target's place; the target
// never shows a part-written file. Where the file system allows it, the file
// has no name while it is written (nothing is left behind by a crash) and is
// linked as the target once finished: one change of the target's folder,
// where a create and a rename made two, each of which the other threads
// making files in that folder wait for. When a file of the target's name is
// already there, or the system cannot make unnamed files, the file gets a
// temporary name beside the target and is renamed over it. Abandoned (by
// abandon or the destructor before commit), it is closed and removed.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Gives the temporary name beside a target.
  using TempNamer = std::function<std::string(const std::string& target)>;

  // Opens the file for target, readable by its owner only until the mode is
  // set. tempName, when given, makes the temporary name where one is needed
  // (tempPathBeside's otherwise): a caller that lists where its temporary
  // files go, so that those of a killed run can be found, names them. 0 or
  // the Windows error.
  [[nodiscard]] uint32_t open(const std::string& target, TempNamer tempName = {});
  // The same for a target in an open folder (the last step of target is
  // its name there; the whole names it in messages and to tempName): the
  // file, its temporary name and the target are made, linked, renamed and
  // removed relative to the folder, never by their paths, so that a link
  // swapped in on the way cannot lead them elsewhere. The folder must stay
  // open until the commit or the abandon.
  [[nodiscard]] uint32_t openIn(const OpenFolder& folder, const std::string& target, TempNamer tempName = {});
  // Writes all n bytes: true, or false after a failure (the last error says
  // why).
  [[nodiscard]] bool write(const void* bytes, size_t n);
  // Leaves the next n bytes a hole: they read as zeros and, where the file
  // system keeps holes, take no room. A file that ends in one gets its
  // length at the commit. true, or false after a failure (the last error
  // says why).
  [[nodiscard]] bool skip(size_t n);
  // The permission bits (07777) and the modify time (access time the same)
  // of the file. 0 or the Windows error.
  [[nodiscard]] uint32_t setMode(uint32_t mode);
  // The owner and group of the file (a change of owner clears the setuid
  // and setgid bits: the mode comes after it). 0 or the Windows error.
  [[nodiscard]] uint32_t setOwner(uint32_t uid, uint32_t gid);
  [[nodiscard]] uint32_t setModifyTime(int64_t seconds, int64_t nanoseconds);
  // Puts the file in the target's place and closes it. A file that replaces
  // one already there is flushed first, so that a crash leaves the old file
  // or the new one, and replaced is set (the caller flushes the folder); a
  // new file is not flushed. 0, or the Windows error with the target as it
  // was.
  [[nodiscard]] uint32_t commit(bool& replaced);
  void abandon();
  // The file's name for messages: its temporary name, or the target's.
  const std::string& name() const { return temp_.empty() ? target_ : temp_; }

 private:
  [[nodiscard]] uint32_t openUnnamedOrNamed(const std::string& unnamedFolder);
  [[nodiscard]] uint32_t nameBeside();
  void takeTempName();
  [[nodiscard]] uint32_t replaceTarget(bool& replaced);
  [[nodiscard]] uint32_t setLengthAfterHole();

  OwnedFd fd_;
  int folder_ = -100;  // the target's folder; AT_FDCWD (-100): the names are whole paths
  std::string target_;
  std::string at_;      // the target's name as folder_ takes it
  std::string temp_;    // empty while the file has no name
  std::string tempAt_;  // the temporary name as folder_ takes it
  TempNamer tempName_;
  bool holeAtEnd_ = false;  // the last bytes were skipped: the length is not yet set
};

}  // namespace platform
