#include "platform/fs/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/fault_seam.h"
#include "platform/fs/file_errors.h"
#include "platform/fs/file_names.h"
#include "platform/fs/file_restore.h"
#include "platform/fs/file_sync.h"
#include "platform/fs/owned_fd.h"
#include "platform/fs/stat_info.h"

namespace platform {

namespace {

// The temporary names carry the pid: the counter that keeps them apart is the process's.
std::atomic<uint64_t> g_atomicCounter{0};

}  // namespace

namespace {

// The one write loop: at the file's offset (offset < 0) or at offset. A
// write that takes nothing of a non-empty buffer would be tried forever: it
// stands for a full disk.
bool writeAllOf(int fd, const char* p, size_t n, int64_t offset) {
  while (n > 0) {
    const ssize_t w = offset < 0 ? sys().write(fd, p, n) : sys().pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return errno = ENOSPC, false;
    p += w;
    n -= static_cast<size_t>(w);
    if (offset >= 0) offset += w;
  }
  return true;
}

}  // namespace

bool writeWhole(int fd, const void* bytes, size_t n) { return writeAllOf(fd, static_cast<const char*>(bytes), n, -1); }

bool writeWholeAt(int fd, const void* bytes, size_t n, uint64_t offset) {
  return writeAllOf(fd, static_cast<const char*>(bytes), n, static_cast<int64_t>(offset));
}

FileInfo statPath(const std::string& path) {
  struct stat st;
  if (sys().fstatat(AT_FDCWD, nameBytes(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    fail();
    return {};
  }
  return infoFromStat(st);
}

bool pathExists(const std::string& path) { return statPath(path).exists; }

bool isMountRoot(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, nameBytes(path).c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, 0, &sx) != 0) return false;
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

FileInfo statFollowingLinks(const std::string& path) {
  struct stat st;
  if (sys().fstatat(AT_FDCWD, nameBytes(path).c_str(), &st, 0) != 0) {
    fail();
    return {};
  }
  return infoFromStat(st);
}

void adviseWillRead(const std::string& path) {
  const OwnedFd f(::open(nameBytes(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (f.isOpen()) ::posix_fadvise(f.get(), 0, 0, POSIX_FADV_WILLNEED);
}

FileResult readWholeFile(const std::string& path, std::string& out, uint64_t maxBytes) {
  // The bytes are read straight into out, from its start, with no copy
  // through a buffer of our own: a caller that reads file after file into
  // one string keeps its capacity, so a file no larger than the ones before
  // costs no allocation.
  size_t got = 0;
  auto failed = [&out](FileResult rc) {
    out.clear();
    return rc;
  };
  // Not blocking, so that a FIFO is refused here instead of waiting for a
  // writer that never comes; a terminal never becomes ours.
  const OwnedFd f(sys().open(nameBytes(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0));
  if (!f.isOpen()) return failed(failAt(path));
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return failed(failAt(path));
  // A device (a link to /dev/zero, say) never ends.
  if (!S_ISREG(st.st_mode)) return failed(failWithAt(kErrorAccessDenied, path));
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return failed(failWithAt(kErrorFileTooLarge, path));
  // One byte past the size the file tells finds its end in the first read
  // when it does not grow. Files of /proc tell no size, and a file may grow
  // while it is read: the room grows until the end or the cap.
  const uint64_t cap = maxBytes == UINT64_MAX ? maxBytes : maxBytes + 1;
  out.resize(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size) + 1, cap)));
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= cap) return failed(failWithAt(kErrorFileTooLarge, path));
      out.resize(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(2 * out.size(), 65536), cap)));
    }
    const ssize_t n = sys().read(f.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(failAt(path));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return {};
}

namespace {

// Flushes folder's entries; a failure names path (the folder, or the file
// whose rename the flush makes durable).
FileResult flushFolderOf(const std::string& folder, const std::string& path) {
  const OwnedFd fd(sys().open(folder.empty() ? "." : nameBytes(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd.isOpen()) return failAt(path);
  return sys().fsync(fd.get()) == 0 ? FileResult{} : failAt(path);
}

// The temporary file beside path, written whole and renamed over path; with
// durable, flushed before the rename and its folder after it. A failure
// names path, whichever step failed.
FileResult writeThenRename(const std::string& path, std::string_view bytes, uint32_t mode, bool durable) {
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++g_atomicCounter);
  {
    const OwnedFd f(sys().open(nameBytes(tmp).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!f.isOpen()) return failAt(path);
    if (!writeWhole(f.get(), bytes.data(), bytes.size()) || (durable && sys().fsync(f.get()) != 0)) {
      FileResult failed = failAt(path);
      (void)sys().unlink(nameBytes(tmp).c_str());
      return failed;
    }
  }
  if (sys().rename(nameBytes(tmp).c_str(), nameBytes(path).c_str()) != 0) {
    FileResult failed = failAt(path);
    (void)sys().unlink(nameBytes(tmp).c_str());
    return failed;
  }
  return {};
}

}  // namespace

FileResult writeFileAtomic(const std::string& path, std::string_view bytes, uint32_t mode) {
  if (FileResult written = writeThenRename(path, bytes, mode, true); !written.ok()) return written;
  return flushFolderOf(parentOf(path), path);
}

uint32_t writeFileDeferred(const std::string& path, std::string_view bytes, uint32_t mode) {
  const std::string folder = parentOf(path);
  // Owed before the file has its name and again once it has it: a flush
  // that began between the two keeps the debt, since it may have missed
  // the rename.
  if (const uint32_t e = oweFlush(folder); e != 0) return e;
  // Written unnamed and linked once whole: one change of the folder, where
  // a create and a rename made two. Every object of a vault lands in one
  // folder, and each change holds that folder's lock for all the writers.
  PendingFile file;
  if (const uint32_t e = file.open(path); e != 0) return e;
  if (!file.write(bytes.data(), bytes.size())) return getLastError();
  if ((mode & 07777) != 0600)
    if (const uint32_t e = file.setMode(mode); e != 0) return e;
  bool replaced = false;
  if (const uint32_t e = file.commit(replaced); e != 0) return e;
  return oweFlush(folder);
}

FileResult makeDirectory(const std::string& path, uint32_t mode) {
  if (sys().mkdir(nameBytes(path).c_str(), mode) == 0) return {};
  const int err = errno;
  // The two failures a caller tells apart take numbers of their own.
  if (err == EEXIST) return {failWith(kErrorAlreadyExists), err, path};
  if (err == ENOENT) return {failWith(kErrorPathNotFound), err, path};
  return failAt(path);
}

FileResult removeDirectory(const std::string& path) {
  return sys().rmdir(nameBytes(path).c_str()) == 0 ? FileResult{} : failAt(path);
}
FileResult removeFile(const std::string& path) {
  return sys().unlink(nameBytes(path).c_str()) == 0 ? FileResult{} : failAt(path);
}
FileResult removeFileIfPresent(const std::string& path) {
  if (sys().unlink(nameBytes(path).c_str()) == 0) return {};
  const int err = errno;
  const uint32_t code = fail();
  // Nothing of that name: the success the caller wanted, and no path copied.
  if (code == kErrorFileNotFound || code == kErrorPathNotFound) return {};
  return {code, err, path};
}
FileResult renamePath(const std::string& from, const std::string& to) {
  return sys().rename(nameBytes(from).c_str(), nameBytes(to).c_str()) == 0 ? FileResult{} : failAt(from);
}

namespace {
// The names of an open folder's entries except "." and "..", read to the
// folder's end before any entry is looked at. 0 or the errno of a failed
// read.
int readEntryNames(DIR* d, std::vector<std::string>& names) {
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) return errno;
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
}

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};
using OpenDir = std::unique_ptr<DIR, DirClose>;

// Takes over the folder descriptor (closed with the folder, or at once when
// it cannot be read as one) and reads the entry names: 0 or the errno of
// the failure.
int openFolderNames(int dfd, OpenDir& folder, std::vector<std::string>& names) {
  folder.reset(::fdopendir(dfd));
  if (!folder) {
    const int e = errno;
    (void)sys().close(dfd);
    return e;
  }
  return readEntryNames(folder.get(), names);
}

// Calls fn(dirFd, name, stat) for every entry of an open folder except "."
// and ".."; the folder descriptor is consumed. Stops at the first non-zero
// result of fn, and returns it, or the Windows error of a failed read.
template <typename Fn>
uint32_t forEachEntry(int dfd, Fn fn) {
  OpenDir folder;
  std::vector<std::string> names;
  const int err = openFolderNames(dfd, folder, names);
  uint32_t result = err == 0 ? 0 : setLastErrorFromErrno(err);
  for (size_t i = 0; result == 0 && i < names.size(); ++i) {
    struct stat st;
    if (sys().fstatat(dfd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // vanished while listing
      result = fail();
      break;
    }
    result = fn(dfd, names[i].c_str(), st);
  }
  return result;
}

uint32_t removeTreeAt(int parentFd, const char* name) {
  int dfd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return fail();
  return forEachEntry(dfd, [](int fd, const char* entry, const struct stat& st) -> uint32_t {
    if (S_ISDIR(st.st_mode)) {
      if (uint32_t r = removeTreeAt(fd, entry)) return r;
      return sys().unlinkat(fd, entry, AT_REMOVEDIR) == 0 ? 0 : fail();
    }
    return sys().unlinkat(fd, entry, 0) == 0 ? 0 : fail();
  });
}
}  // namespace

namespace {
// Folders with at least this many entries have them looked at by several
// threads: a folder of tens of thousands of files (a vault's data folder)
// spends most of its listing in one lstat per entry.
constexpr size_t kParallelListing = 4096;
constexpr size_t kListingThreads = 4;

// Runs look(from, to) over [0, n), in slices on several threads when n is
// large. The first non-zero errno a slice returned, or 0.
template <typename Look>
int inSlices(size_t n, Look look) {
  if (n < kParallelListing) return look(size_t{0}, n);
  std::vector<int> errors(kListingThreads, 0);
  {
    std::vector<std::jthread> workers;
    const size_t share = (n + kListingThreads - 1) / kListingThreads;
    for (size_t t = 0; t < kListingThreads; ++t)
      workers.emplace_back([&, t] { errors[t] = look(std::min(n, t * share), std::min(n, (t + 1) * share)); });
  }
  for (int e : errors)
    if (e != 0) return e;
  return 0;
}

// lstat of the entry relative to the open folder: 0, ENOENT when it
// vanished while listing, or the errno of another failure.
int statEntry(int dfd, const char* name, struct stat& st) {
  return sys().fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// lstat of names[from, to) relative to the open folder; a vanished entry keeps
// exists=false. The errno of the first other failure, or 0.
int statEntries(int dfd, std::vector<DirEntry>& entries, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    struct stat st;
    const int e = statEntry(dfd, entries[i].name.c_str(), st);
    if (e == 0) entries[i].info = infoFromStat(st);
    else if (e != ENOENT) return e;
  }
  return 0;
}

int statAllEntries(int dfd, std::vector<DirEntry>& entries) {
  return inSlices(entries.size(), [&](size_t from, size_t to) { return statEntries(dfd, entries, from, to); });
}

// A size no entry has: the entry vanished while it was listed.
constexpr uint64_t kVanished = UINT64_MAX;

int statSizes(int dfd, FolderSizes& out, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    struct stat st;
    const int e = statEntry(dfd, out.names.data() + out.starts[i], st);
    if (e == 0) out.sizes[i] = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    else if (e != ENOENT) return e;
  }
  return 0;
}

bool plainAscii(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The kept names as the system has them, each followed by a NUL: 0 or the
// errno of a failed read.
int readKeptNames(DIR* d, bool (*keep)(std::string_view), FolderSizes& out) {
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) return errno;
    const std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
    if (!keep(name)) {
      ++out.others;
      continue;
    }
    out.starts.push_back(out.names.size());
    out.names.append(name);
    out.names.push_back('\0');
  }
}

// Drops the vanished entries (their bytes stay in the buffer, unused) and
// turns the names into text; ASCII names are their own text.
void keepFoundAsText(FolderSizes& out) {
  bool ascii = true;
  size_t kept = 0;
  for (size_t i = 0; i < out.count(); ++i) {
    if (out.sizes[i] == kVanished) continue;
    ascii = ascii && plainAscii(out.name(i));
    out.starts[kept] = out.starts[i];
    out.sizes[kept++] = out.sizes[i];
  }
  out.starts.resize(kept);
  out.sizes.resize(kept);
  if (ascii) return;
  std::string names;
  for (size_t i = 0; i < kept; ++i) {
    const size_t start = names.size();
    names += nameText(out.name(i));
    names.push_back('\0');
    out.starts[i] = start;
  }
  out.names = std::move(names);
}
}  // namespace

FileResult listFolderSizes(const std::string& path, bool (*keep)(std::string_view name), FolderSizes& out) {
  out = FolderSizes{};
  const int dfd = sys().open(nameBytes(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (dfd < 0) return failAt(path);
  OpenDir folder(::fdopendir(dfd));
  if (!folder) {
    FileResult failed = failAt(path);
    (void)sys().close(dfd);
    return failed;
  }
  int err = readKeptNames(folder.get(), keep, out);
  if (err == 0) {
    out.sizes.assign(out.count(), kVanished);
    err = inSlices(out.count(), [&](size_t from, size_t to) { return statSizes(dfd, out, from, to); });
  }
  if (err != 0) {
    out = FolderSizes{};
    errno = err;
    return failAt(path);
  }
  keepFoundAsText(out);
  return {};
}

uint32_t statNamedSizes(const std::string& path, FolderSizes& entries) {
  entries.sizes.assign(entries.count(), kEntryMissing);
  const int dfd = sys().open(nameBytes(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (dfd < 0) return fail();
  const OwnedFd folder(dfd);
  if (const int e = inSlices(entries.count(), [&](size_t from, size_t to) { return statSizes(dfd, entries, from, to); });
      e != 0) {
    errno = e;
    return fail();
  }
  return 0;
}

bool folderChangeTimesReliable(const std::string& path) {
  // The magic numbers of <linux/magic.h>.
  static constexpr std::array<uint64_t, 5> kLocal{0xEF53, 0x58465342, 0x9123683E, 0xF2F52010, 0x01021994};
  struct statfs fs {};
  if (::statfs(nameBytes(path).c_str(), &fs) != 0) return false;
  return std::find(kLocal.begin(), kLocal.end(), static_cast<uint64_t>(fs.f_type)) != kLocal.end();
}

void fileClockNow(int64_t& sec, int64_t& nsec) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  sec = now.tv_sec;
  nsec = now.tv_nsec;
}

FileResult listDirectory(const std::string& path, std::vector<DirEntry>& out) {
  out.clear();
  int dfd = sys().open(nameBytes(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (dfd < 0) return failAt(path);
  OpenDir folder;
  std::vector<std::string> names;
  int err = openFolderNames(dfd, folder, names);
  out.reserve(names.size());
  for (auto& name : names) out.push_back({std::move(name), FileInfo{}});
  if (err == 0) err = statAllEntries(dfd, out);
  folder.reset();
  if (err != 0) {
    out.clear();
    errno = err;
    return failAt(path);
  }
  std::erase_if(out, [](const DirEntry& e) { return !e.info.exists; });
  for (DirEntry& entry : out) entry.name = nameText(entry.name);
  return {};
}

uint32_t removeTree(const std::string& path) {
  struct stat st;
  if (sys().fstatat(AT_FDCWD, nameBytes(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail();
  if (!S_ISDIR(st.st_mode)) {
    setLastError(kErrorPathNotFound);
    return kErrorPathNotFound;
  }
  uint32_t r = removeTreeAt(AT_FDCWD, nameBytes(path).c_str());
  if (r != 0) return r;
  return removeDirectory(path).code;
}

uint64_t freeBytes(const std::string& path) {
  struct statvfs sv;
  if (::statvfs(nameBytes(path).c_str(), &sv) != 0) {
    fail();
    return 0;
  }
  return static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
}

uint32_t makeWritable(const std::string& path) {
  struct stat st;
  const std::string bytes = nameBytes(path);
  if (sys().fstatat(AT_FDCWD, bytes.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail();
  if (S_ISLNK(st.st_mode)) return 0;
  return sys().fchmodat(AT_FDCWD, bytes.c_str(), (st.st_mode & 07777) | S_IWUSR, 0) == 0 ? 0 : fail();
}

uint32_t createExclusive(const std::string& path) {
  const OwnedFd fd(sys().open(nameBytes(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  return fd.isOpen() ? 0 : fail();
}

uint32_t syncDirectory(const std::string& folder) { return flushFolderOf(folder, folder).code; }

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool isAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

}  // namespace platform
