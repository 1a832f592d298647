// An open file: the stand-in for a Windows file handle. Reads and writes move
// the whole amount asked for unless the file ends or the call fails (short
// transfers of the system are continued), and every failure leaves the
// Windows error number in the thread's last error.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fs/files.h"
#include "platform/fs/owned_fd.h"

namespace platform {

enum class OpenMode {
  kRead,          // existing file, read only
  kReadWrite,     // existing file, read and write
  kCreateAlways,  // create or truncate, write only
  kCreateNew,     // create, failing when the file exists, write only
};

class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept = default;
  FileHandle& operator=(FileHandle&& other) noexcept = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Opens path; created files get the given permission bits. 0 or the
  // Windows error.
  [[nodiscard]] uint32_t open(const std::string& path, OpenMode mode, uint32_t createMode = 0600);
  // Opens an existing file for reading to back it up: a symbolic link as
  // the last step of the path is not followed, and a FIFO or a device does
  // not hold the open waiting for a writer. Only a regular file stays open.
  // 0 with facts (fstat of the open file); kErrorCantAccessFile when the
  // path names a link (facts.isLink) or something else than a regular file
  // (facts as fstat read them), nothing of it read; else the open's error.
  [[nodiscard]] uint32_t openToBackUp(const std::string& path, FileInfo& facts);
  // The same open of the entry `name` of a folder, made through a descriptor
  // of the folder, which must be the folder given by device and inode (the
  // folder at folderPath, its last step not followed if it is a link): a
  // folder swapped in on the way or a link cannot lead the open elsewhere.
  // kErrorCantAccessFile with facts.isDir and the fstat of the folder found
  // when it is another folder or no folder; otherwise as openToBackUp.
  [[nodiscard]] uint32_t openToBackUpIn(const std::string& folderPath, uint64_t folderDevice, uint64_t folderInode,
                                        const std::string& name, FileInfo& facts);
  [[nodiscard]] bool valid() const { return fd_.isOpen(); }
  // fstat of the open file: false when it cannot be read (the last error
  // says why).
  [[nodiscard]] bool facts(FileInfo& out) const;
  // 0 or the Windows error of close(2) (a delayed write error shows here).
  [[nodiscard]] uint32_t close();

  // Reads up to n bytes; returns the count (less than n only at the end of
  // the file) or -1 after a failure.
  [[nodiscard]] int64_t read(void* buffer, size_t n);
  // Writes all n bytes: true, or false after a failure (the last error says
  // why; a full disk gives 112).
  [[nodiscard]] bool write(const void* buffer, size_t n);
  // Writes all n bytes at offset without moving the file position.
  [[nodiscard]] bool writeAt(const void* buffer, size_t n, uint64_t offset);
  [[nodiscard]] bool seek(uint64_t offset);
  // Size of the open file; false when it cannot be read.
  [[nodiscard]] bool size(uint64_t& out) const;
  [[nodiscard]] bool sync();

 private:
  // Lets the descriptor go without a result: a handle reopened, given up
  // after a failure or destroyed. A caller that wrote checks close() itself.
  void release() { (void)close(); }
  // Keeps the descriptor just opened when it is a regular file (facts from
  // its fstat); see openToBackUp.
  [[nodiscard]] uint32_t keepForBackUp(FileInfo& facts);
  OwnedFd fd_;
};

// Ownership and permission of a file, for files that hold secrets: a regular
// file (not a link), owned by root or by the running user, and readable or
// writable by nobody else. False (with the reason's Windows error in the last
// error) otherwise.
[[nodiscard]] bool isPrivateFile(const std::string& path);

}  // namespace platform
