/*
 * Opens, reads, writes and inspects files through the one descriptor kept in fd_. The open calls
 * let the previous descriptor go first; the two for a backup end in keepForBackUp, which decides
 * from the open's errno and from fstat whether the new one stays. Failures reach the caller
 * through the thread's last error, so a close made on a failure path must come before the final
 * code is set.
 */
#include "platform/fs/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/fault_seam.h"
#include "platform/fs/file_errors.h"
#include "platform/fs/file_names.h"
#include "platform/fs/stat_info.h"

namespace platform {

namespace {

int flagsFor(OpenMode mode) {
  switch (mode) {
    case OpenMode::kRead: return O_RDONLY;
    case OpenMode::kReadWrite: return O_RDWR;
    case OpenMode::kCreateAlways: return O_WRONLY | O_CREAT | O_TRUNC;
    case OpenMode::kCreateNew: return O_WRONLY | O_CREAT | O_EXCL;
  }
  // Reached only by a value outside the enumerators; read-only is the choice that cannot change a
  // file.
  return O_RDONLY;
}
}  // namespace

FileHandle::~FileHandle() { release(); }

uint32_t FileHandle::open(const std::string& path, OpenMode mode, uint32_t createMode) {
  release();
  fd_.reset(sys().open(nameBytes(path).c_str(), flagsFor(mode) | O_CLOEXEC, createMode));
  if (!fd_.isOpen()) return fail();
  struct stat st;
  // open(2) accepts a folder for O_RDONLY, so the type is checked on the descriptor. The release
  // comes before setLastError because a failing close sets the last error too.
  if (::fstat(fd_.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    release();
    setLastError(kErrorAccessDenied);
    return kErrorAccessDenied;
  }
  return 0;
}

uint32_t FileHandle::openToBackUp(const std::string& path, FileInfo& facts) {
  release();
  facts = FileInfo{};
  fd_.reset(sys().open(nameBytes(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  return keepForBackUp(facts);
}

uint32_t FileHandle::openToBackUpIn(const std::string& folderPath, uint64_t folderDevice, uint64_t folderInode,
                                    const std::string& name, FileInfo& facts) {
  release();
  facts = FileInfo{};
  const OwnedFd folder(sys().open(nameBytes(folderPath).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!folder.isOpen()) {
    // Either errno says that the last step is now a link or no folder. That is reported like a
    // swapped folder below; other failures, such as a missing folder, keep their own error.
    if (errno != ELOOP && errno != ENOTDIR) return fail();
    facts.exists = facts.isDir = true;
    setLastError(kErrorCantAccessFile);
    return kErrorCantAccessFile;
  }
  struct stat st {};
  // An inode number is unique only within one device, so both must match. The check is made on the
  // open descriptor, so a later rename of the path does not undo it.
  const bool same = ::fstat(folder.get(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == folderDevice &&
                    static_cast<uint64_t>(st.st_ino) == folderInode;
  if (!same) {
    facts = infoFromStat(st);
    facts.exists = facts.isDir = true;
    setLastError(kErrorCantAccessFile);
    return kErrorCantAccessFile;
  }
  // The name is looked up from the checked descriptor, not from folderPath again. O_NOFOLLOW
  // guards only the last step, so name should be a single entry without a slash.
  fd_.reset(::openat(folder.get(), nameBytes(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return keepForBackUp(facts);
}

uint32_t FileHandle::keepForBackUp(FileInfo& facts) {
  if (!fd_.isOpen()) {
    // A refused link leaves no descriptor to fstat, so the facts are filled in by hand. errno must
    // still be the one of the open when this runs.
    if (errno != ELOOP) return fail();
    facts.exists = facts.isLink = true;
    setLastError(kErrorCantAccessFile);
    return kErrorCantAccessFile;
  }
  if (!this->facts(facts)) {
    // The code is kept aside because release() may set another last error when the close fails.
    const uint32_t code = getLastError();
    release();
    setLastError(code);
    return code;
  }
  if (facts.isRegular) return 0;  // O_NONBLOCK means nothing to a regular file's reads
  // The facts stay filled after the release, so the caller can still tell a folder from a FIFO or
  // a device.
  release();
  setLastError(kErrorCantAccessFile);
  return kErrorCantAccessFile;
}

bool FileHandle::facts(FileInfo& out) const {
  struct stat st;
  if (!fd_.isOpen()) {
    setLastError(kErrorInvalidParameter);
    return false;
  }
  if (::fstat(fd_.get(), &st) != 0) {
    fail();
    return false;
  }
  out = infoFromStat(st);
  return true;
}

uint32_t FileHandle::close() { return fd_.close() == 0 ? 0 : fail(); }

int64_t FileHandle::read(void* buffer, size_t n) {
  auto* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < n) {
    // A short read only advances done. With n = 10 and reads of 4, 3 and 0 bytes, the loop ends at
    // 7; without the end of the file it would go on asking for the missing 3.
    ssize_t r = sys().read(fd_.get(), p + done, n - done);
    if (r < 0) {
      // An interrupted read has moved no bytes, so the same range is asked for again. Any other
      // error gives -1, even when earlier rounds already filled part of the buffer.
      if (errno == EINTR) continue;
      fail();
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(done);
}

bool FileHandle::write(const void* buffer, size_t n) {
  if (writeWhole(fd_.get(), buffer, n)) return true;
  fail();
  return false;
}

bool FileHandle::writeAt(const void* buffer, size_t n, uint64_t offset) {
  if (writeWholeAt(fd_.get(), buffer, n, offset)) return true;
  fail();
  return false;
}

bool FileHandle::seek(uint64_t offset) {
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    fail();
    return false;
  }
  return true;
}

bool FileHandle::size(uint64_t& out) const {
  struct stat st;
  if (!fd_.isOpen() || ::fstat(fd_.get(), &st) != 0) {
    fail();
    return false;
  }
  out = static_cast<uint64_t>(st.st_size);
  return true;
}

bool FileHandle::sync() {
  if (sys().fsync(fd_.get()) != 0) {
    fail();
    return false;
  }
  return true;
}

bool isPrivateFile(const std::string& path) {
  struct stat st;
  if (sys().fstatat(AT_FDCWD, nameBytes(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    fail();
    return false;
  }
  // The effective user counts, not the real one. For the mode, 0640 & 077 leaves 040 and is
  // refused, while 0600 & 077 leaves 0 and passes.
  bool owner = st.st_uid == 0 || st.st_uid == ::geteuid();
  if (!S_ISREG(st.st_mode) || !owner || (st.st_mode & 077) != 0) {
    setLastError(kErrorAccessDenied);
    return false;
  }
  return true;
}

}  // namespace platform
