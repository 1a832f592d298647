#include "platform/fs/file_restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/errors.h"
#include "platform/fault_seam.h"
#include "platform/fs/file_errors.h"
#include "platform/fs/file_sync.h"
#include "platform/fs/file_names.h"
#include "platform/fs/files.h"
#include "platform/fs/owned_fd.h"

namespace platform {

uint32_t makeSymbolicLink(const std::string& target, const std::string& linkPath) {
  return ::symlink(nameBytes(target).c_str(), nameBytes(linkPath).c_str()) == 0 ? 0 : fail();
}

uint32_t setPermissionBits(const std::string& path, uint32_t mode) {
  return sys().fchmodat(AT_FDCWD, nameBytes(path).c_str(), static_cast<mode_t>(mode & 07777), 0) == 0 ? 0 : fail();
}

uint32_t setModifyTime(const std::string& path, int64_t seconds, int64_t nanoseconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(nanoseconds);
  return ::utimensat(AT_FDCWD, nameBytes(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

uint32_t makeSymbolicLinkIn(const OpenFolder& folder, const std::string& name, const std::string& target) {
  return ::symlinkat(nameBytes(target).c_str(), folder.fd(), nameBytes(name).c_str()) == 0 ? 0 : fail();
}

uint32_t removeEntryIn(const OpenFolder& folder, const std::string& name) {
  const std::string bytes = nameBytes(name);
  struct stat st {};
  if (sys().fstatat(folder.fd(), bytes.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail();
  return sys().unlinkat(folder.fd(), bytes.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 ? 0 : fail();
}

namespace {

static_assert(AT_FDCWD == -100, "PendingFile's folder_ starts as AT_FDCWD");

// Whether this system makes unnamed files and links them: unknown until the
// first file says otherwise; then every file takes a temporary name.
std::atomic<bool> g_unnamedRefused{false};
// Whether an unnamed file is linked through its descriptor (needs a
// capability the process may lack) or through its /proc name.
std::atomic<bool> g_linkThroughProc{false};

// open and rename of a name in folder (AT_FDCWD: a whole path).
int openNamed(int folder, const std::string& name, int flags, mode_t mode) {
  return folder == AT_FDCWD ? sys().open(name.c_str(), flags, mode) : sys().openat(folder, name.c_str(), flags, mode);
}
int renameNamed(int folder, const std::string& from, const std::string& to) {
  return folder == AT_FDCWD ? sys().rename(from.c_str(), to.c_str())
                            : sys().renameat(folder, from.c_str(), folder, to.c_str());
}

// Links the unnamed file fd as name in folder: 0 or errno (EEXIST when a
// file is there).
int linkUnnamed(int fd, int folder, const std::string& name) {
  if (!g_linkThroughProc.load()) {
    if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    g_linkThroughProc.store(true);
  }
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, proc.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Copies the whole of an unnamed file into a new one (for a system that
// cannot link it). 0 or errno.
int copyAll(int from, int to) {
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t r = ::pread(from, buffer, sizeof buffer, at);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return 0;
    if (!writeWhole(to, buffer, static_cast<size_t>(r))) return errno;
    at += r;
  }
}

// The last step of a path.
std::string lastStep(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace

PendingFile::~PendingFile() { abandon(); }

void PendingFile::takeTempName() {
  temp_ = tempName_ ? tempName_(target_) : tempPathBeside(target_);
  tempAt_ = nameBytes(folder_ == AT_FDCWD ? temp_ : lastStep(temp_));
}

uint32_t PendingFile::open(const std::string& target, TempNamer tempName) {
  abandon();
  folder_ = AT_FDCWD;
  target_ = target;
  at_ = nameBytes(target);
  tempName_ = std::move(tempName);
  return openUnnamedOrNamed(nameBytes(parentOf(target)));
}

uint32_t PendingFile::openIn(const OpenFolder& folder, const std::string& target, TempNamer tempName) {
  abandon();
  folder_ = folder.fd();
  target_ = target;
  at_ = nameBytes(lastStep(target));
  tempName_ = std::move(tempName);
  return openUnnamedOrNamed(".");
}

// Opens the file unnamed in unnamedFolder (as folder_ takes it) or, where
// the system makes no unnamed files, under a temporary name.
uint32_t PendingFile::openUnnamedOrNamed(const std::string& unnamedFolder) {
  if (!g_unnamedRefused.load()) {
    fd_.reset(openNamed(folder_, unnamedFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd_.isOpen()) return 0;
    // A file system without unnamed files says so; any other failure is the
    // folder's and a named file would meet it too.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail();
    g_unnamedRefused.store(true);
  }
  takeTempName();
  fd_.reset(openNamed(folder_, tempAt_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd_.isOpen()) return 0;
  const uint32_t rc = fail();
  temp_.clear();  // never ours to remove
  return rc;
}

bool PendingFile::write(const void* bytes, size_t n) {
  if (fd_.isOpen() && writeWhole(fd_.get(), bytes, n)) {
    holeAtEnd_ = holeAtEnd_ && n == 0;
    return true;
  }
  if (!fd_.isOpen()) errno = EBADF;
  fail();
  return false;
}

bool PendingFile::skip(size_t n) {
  if (fd_.isOpen() && ::lseek(fd_.get(), static_cast<off_t>(n), SEEK_CUR) >= 0) {
    holeAtEnd_ = holeAtEnd_ || n > 0;
    return true;
  }
  if (!fd_.isOpen()) errno = EBADF;
  fail();
  return false;
}

// A file whose last bytes were skipped is as long as its offset: the hole
// at its end is part of it.
uint32_t PendingFile::setLengthAfterHole() {
  if (!holeAtEnd_) return 0;
  const off_t end = ::lseek(fd_.get(), 0, SEEK_CUR);
  if (end < 0 || sys().ftruncate(fd_.get(), end) != 0) return fail();
  holeAtEnd_ = false;
  return 0;
}

uint32_t PendingFile::setMode(uint32_t mode) {
  return sys().fchmod(fd_.get(), static_cast<mode_t>(mode & 07777)) == 0 ? 0 : fail();
}

uint32_t PendingFile::setOwner(uint32_t uid, uint32_t gid) {
  return ::fchown(fd_.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0 ? 0 : fail();
}

uint32_t PendingFile::setModifyTime(int64_t seconds, int64_t nanoseconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(nanoseconds);
  return ::futimens(fd_.get(), times) == 0 ? 0 : fail();
}

// Gives the unnamed file a temporary name beside the target: linked, or
// copied where the system cannot link it.
uint32_t PendingFile::nameBeside() {
  takeTempName();
  int err = linkUnnamed(fd_.get(), folder_, tempAt_);
  if (err == 0) return 0;
  if (err == EEXIST) {
    temp_.clear();
    return failWith(kErrorFileExists);
  }
  g_unnamedRefused.store(true);
  const int copy = openNamed(folder_, tempAt_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (copy < 0) {
    const uint32_t rc = fail();
    temp_.clear();
    return rc;
  }
  struct stat st {};
  err = copyAll(fd_.get(), copy);
  // The copy takes the owner, group and mode given to the unnamed file;
  // the owner first, as a change of owner clears setuid and setgid.
  if (err == 0 && (::fstat(fd_.get(), &st) != 0 || ::fchown(copy, st.st_uid, st.st_gid) != 0 ||
                   sys().fchmod(copy, st.st_mode & 07777) != 0))
    err = errno;
  if (err == 0) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(copy, times) != 0) err = errno;
  }
  fd_.reset(copy);
  return err == 0 ? 0 : setLastErrorFromErrno(err);
}

// Renames the named file over the target, flushed first when it replaces one.
uint32_t PendingFile::replaceTarget(bool& replaced) {
  struct stat st {};
  replaced = sys().fstatat(folder_, at_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (replaced && sys().fsync(fd_.get()) != 0) return fail();
  if (fd_.close() != 0) return fail();
  if (renameNamed(folder_, tempAt_, at_) != 0) return fail();
  temp_.clear();
  return 0;
}

uint32_t PendingFile::commit(bool& replaced) {
  replaced = false;
  if (!fd_.isOpen()) return failWith(kErrorInvalidParameter);
  if (const uint32_t rc = setLengthAfterHole(); rc != 0) return rc;
  if (temp_.empty()) {
    const int err = linkUnnamed(fd_.get(), folder_, at_);
    if (err == 0) {
      if (fd_.close() == 0) return 0;
      // A close that fails may have lost written bytes: the new file goes
      // again, and the target is as it was (there was none, or the link
      // would have failed).
      const uint32_t rc = fail();
      (void)sys().unlinkat(folder_, at_.c_str(), 0);
      return rc;
    }
    if (const uint32_t rc = nameBeside(); rc != 0) return rc;
  }
  return replaceTarget(replaced);
}

void PendingFile::abandon() {
  fd_.reset();
  holeAtEnd_ = false;
  // Nothing of the target is lost when the temporary name stays; a caller
  // that lists its temporary names finds it again.
  if (!temp_.empty()) (void)sys().unlinkat(folder_, tempAt_.c_str(), 0);
  temp_.clear();
}

}  // namespace platform
