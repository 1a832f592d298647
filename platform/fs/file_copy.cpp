#include "platform/fs/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "platform/errors.h"
#include "platform/fault_seam.h"
#include "platform/fs/file_errors.h"
#include "platform/fs/file_names.h"
#include "platform/fs/files.h"
#include "platform/fs/owned_fd.h"

namespace platform {

namespace {

// The copies' names carry the pid: the counter that keeps them apart is the process's.
std::atomic<uint64_t> g_copyCounter{0};

// Moves every byte from src to dst through a buffer of up to 1 MiB, sized
// for the expected file so that small copies stay cheap; 0 or the error.
uint32_t pumpThroughBuffer(int src, int dst, uint64_t expectedSize) {
  const size_t size = static_cast<size_t>(std::clamp<uint64_t>(expectedSize + 1, 4096, 1 << 20));
  auto buf = std::make_unique_for_overwrite<char[]>(size);
  for (;;) {
    ssize_t n = sys().read(src, buf.get(), size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (n == 0) return 0;
    if (!writeWhole(dst, buf.get(), static_cast<size_t>(n))) return fail();
  }
}

// Errors that say only that the kernel cannot copy between these two files
// (other file systems, an old kernel, a file system without the call): the
// copy goes on through the buffer from where it stopped.
bool copyRangeUnsupported(int err) {
  return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL || err == EBADF;
}

// Moves every byte from src to dst inside the kernel where it can (no trip
// through this process's memory), through a buffer where it cannot. Both
// files' offsets advance as bytes move, so the buffer goes on where the
// kernel stopped; it also reads past a kernel copy that ended, which finds
// nothing at a true end and the rest where a file system reported an end
// too soon. 0 or the error.
uint32_t pumpBytes(int src, int dst, uint64_t expectedSize) {
  constexpr size_t kRange = size_t{1} << 30;
  uint64_t moved = 0;
  for (;;) {
    const ssize_t n = sys().copyRange(src, dst, kRange);
    if (n > 0) {
      moved += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !copyRangeUnsupported(errno)) return fail();
    return pumpThroughBuffer(src, dst, expectedSize > moved ? expectedSize - moved : 0);
  }
}

std::string temporaryBeside(const std::string& target) {
  return joinPath(parentOf(target), ".vorn-copy-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(++g_copyCounter) + ".tmp");
}

// Bytes written over the copy at an offset before it is put in place.
struct Patch {
  uint64_t offset = 0;
  std::string_view bytes;
};

uint32_t writePatch(int fd, const Patch& patch) {
  return writeWholeAt(fd, patch.bytes.data(), patch.bytes.size(), patch.offset) ? 0 : fail();
}

// Copies from (absent: an empty source, when patching) to a temporary file
// beside to, writes the patch over it, and renames it over to. A mode of -1
// keeps the source's permission bits.
uint32_t copyWithMode(const std::string& from, const std::string& to, bool durable, int64_t mode,
                      const Patch* patch = nullptr) {
  OwnedFd src(sys().open(nameBytes(from).c_str(), O_RDONLY | O_CLOEXEC, 0));
  struct stat st {};
  if (src.get() < 0) {
    if (patch == nullptr || errno != ENOENT) return fail();
  } else {
    if (::fstat(src.get(), &st) != 0) return fail();
    if (!S_ISREG(st.st_mode)) return failWith(kErrorAccessDenied);
  }
  if (patch != nullptr && patch->offset > static_cast<uint64_t>(st.st_size)) return failWith(kErrorInvalidParameter);

  const std::string tmp = temporaryBeside(to);
  const mode_t bits = static_cast<mode_t>(mode < 0 ? st.st_mode & 0777 : mode & 0777);
  OwnedFd dst(sys().open(nameBytes(tmp).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits));
  if (dst.get() < 0) return errno == ENOENT ? failWith(kErrorPathNotFound) : fail();
  uint32_t err = src.get() < 0 ? 0 : pumpBytes(src.get(), dst.get(), static_cast<uint64_t>(st.st_size));
  if (err == 0 && patch != nullptr) err = writePatch(dst.get(), *patch);
  if (err == 0 && durable && sys().fsync(dst.get()) != 0) err = fail();
  // Closed now: a deferred write may fail here.
  if (dst.close() != 0 && err == 0) err = fail();
  if (err == 0 && sys().rename(nameBytes(tmp).c_str(), nameBytes(to).c_str()) != 0)  // a folder under the target name: access denied
    err = errno == EISDIR ? kErrorAccessDenied : fail();
  if (err != 0) {
    (void)sys().unlink(nameBytes(tmp).c_str());
    return failWith(err);
  }
  return durable ? syncDirectory(parentOf(to)) : 0;
}

}  // namespace

uint32_t copyFileAtomic(const std::string& from, const std::string& to, bool durable) {
  return copyWithMode(from, to, durable, -1);
}

uint32_t copyFileAtomic(const std::string& from, const std::string& to, bool durable, uint32_t mode) {
  return copyWithMode(from, to, durable, mode);
}

uint32_t patchFileAtomic(const std::string& path, uint64_t offset, std::string_view bytes, uint32_t mode) {
  if (bytes.empty()) return failWith(kErrorInvalidParameter);
  const Patch patch{offset, bytes};
  return copyWithMode(path, path, true, mode, &patch);
}

}  // namespace platform
