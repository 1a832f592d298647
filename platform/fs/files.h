// Files and folders. Walks never follow symbolic links, and every failing call
// leaves the Windows error number in the thread's last error (platform/errors.h).
// Paths are text: a name that is not UTF-8 is written in the escape form of
// file_names.h, which these functions turn back into the name's bytes.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/file_result.h"

namespace platform {

struct FileInfo {
  bool exists = false;
  bool isDir = false;
  bool isLink = false;
  bool isRegular = false;
  bool isSpecial = false;  // socket, FIFO or device
  bool readOnly = false;   // no write permission bit for the owner
  uint64_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  int64_t ctimeSec = 0;
  int64_t ctimeNsec = 0;
  int64_t atimeSec = 0;
  uint32_t mode = 0;
  uint32_t uid = 0;  // owner
  uint32_t gid = 0;  // group
  uint64_t inode = 0;
  uint64_t device = 0;
};

// lstat of a path; never follows a final link.
[[nodiscard]] FileInfo statPath(const std::string& path);
[[nodiscard]] bool pathExists(const std::string& path);
// The path (not followed when a link) is the root of a mount: another file
// system, or a bind mount of a folder of the same one, which shares its
// device number. False when it is not, or cannot be asked.
[[nodiscard]] bool isMountRoot(const std::string& path);
// stat of a path, following links: what a link names (a vault folder that is
// a link to another disk is a folder). exists is false for a dangling link.
[[nodiscard]] FileInfo statFollowingLinks(const std::string& path);

// The most a whole-file read takes unless its caller says otherwise: far
// above any settings file, well below what would hurt the engine's memory.
constexpr uint64_t kWholeFileCap = uint64_t{64} << 20;

// Reads a whole file into out; a failure names path, with out empty. Only
// a regular file is read (a link is followed): a FIFO, a device or a folder
// fails with code 5 at once, without waiting or reading; a file of more than
// maxBytes (found before or while reading) with code 223. The room out
// already has is reused: reading many files into one string costs no
// allocation per file.
[[nodiscard]] FileResult readWholeFile(const std::string& path, std::string& out, uint64_t maxBytes = kWholeFileCap);

// Writes all n bytes to the open file, continuing short writes and
// interrupted ones: false (errno set) after a failure; a write that takes
// nothing is a full disk (ENOSPC). The one write loop of the file layer.
[[nodiscard]] bool writeWhole(int fd, const void* bytes, size_t n);
// The same at an offset (the file's own offset stays where it was).
[[nodiscard]] bool writeWholeAt(int fd, const void* bytes, size_t n, uint64_t offset);

// Tells the system that the file will be read soon, so that its pages are
// read from the disk in the background. Only a hint: nothing is reported.
// The last step of the path is not followed if it is a link and a FIFO is
// not waited on. It goes past the fault seam, which stands for the reads
// that data is taken from.
void adviseWillRead(const std::string& path);

// Writes a whole file safely: a temporary file in the same folder, fsync,
// rename over the target, fsync of the folder. A crash leaves the old or the
// new file, never half of one. A failure of any step names path.
[[nodiscard]] FileResult writeFileAtomic(const std::string& path, std::string_view bytes, uint32_t mode = 0644);
// The file without a flush, written unnamed and linked once whole (or, where
// that cannot be, a temporary file renamed; file_restore.h): it appears whole
// under its name or not at all while the system runs, and becomes durable at
// the next flushDeferredWrites (file_sync.h). For many small files whose
// durability one later step settles at once (block objects before the
// catalogue that names them is saved).
[[nodiscard]] uint32_t writeFileDeferred(const std::string& path, std::string_view bytes, uint32_t mode = 0644);

// Creates one folder (not its parents); a failure names path, its code 183
// when the name is already taken, 3 when the parent is missing.
[[nodiscard]] FileResult makeDirectory(const std::string& path, uint32_t mode = 0755);

// Removes one empty folder; a failure names path.
[[nodiscard]] FileResult removeDirectory(const std::string& path);
// Removes one file; a failure names path.
[[nodiscard]] FileResult removeFile(const std::string& path);
// removeFile for a file that may not be there: a success also when nothing
// of that name exists, else the failure naming path.
[[nodiscard]] FileResult removeFileIfPresent(const std::string& path);
// Renames from to to; a failure names from.
[[nodiscard]] FileResult renamePath(const std::string& from, const std::string& to);

struct DirEntry {
  std::string name;
  FileInfo info;  // lstat of the entry
};

// Lists a folder without "." and ".."; an error is never a short listing:
// a success with every entry, or the failure naming the folder, with out
// empty. Names come as text (file_names.h): a name that is not UTF-8 in its
// escape form.
[[nodiscard]] FileResult listDirectory(const std::string& path, std::vector<DirEntry>& out);

// A large folder's entries with their sizes, kept lean for folders of tens
// of thousands of entries: the names in one buffer and a size each, nothing
// else per entry.
struct FolderSizes {
  std::string names;            // the kept names as text, each followed by a NUL
  std::vector<size_t> starts;   // where each kept name starts in names
  std::vector<uint64_t> sizes;  // the lstat size of each kept entry; 0 for a folder
  uint64_t others = 0;          // entries the filter left out, counted only

  size_t count() const { return starts.size(); }
  std::string_view name(size_t i) const { return std::string_view(names.data() + starts[i]); }
};

// Lists a folder without "." and ".." as listDirectory does, but looks only
// at the entries whose name keep accepts (the name as the system has it;
// keep is called on the listing thread alone): their sizes are read by
// several threads in a large folder, the others are only counted. An entry
// that vanishes while listed is left out. A success with every kept entry,
// or the failure naming the folder, with out empty: an error is never a
// short listing.
[[nodiscard]] FileResult listFolderSizes(const std::string& path, bool (*keep)(std::string_view name),
                                         FolderSizes& out);

// The size kept for a named entry the folder does not hold.
inline constexpr uint64_t kEntryMissing = UINT64_MAX;

// The sizes of named entries of a folder, for a check that knows the names
// it expects: entries holds the names (names and starts, as listFolderSizes
// leaves them) and gets sizes[i], the lstat size (0 for a folder), or
// kEntryMissing when the folder has no such entry. No listing is made.
// Returns 0, or the Windows error of the folder's open or of a stat that
// failed for another reason than a missing entry.
[[nodiscard]] uint32_t statNamedSizes(const std::string& path, FolderSizes& entries);

// Does the folder lie on a local disk file system whose change times show
// every entry added to or removed from a folder, at once (ext2/3/4, XFS,
// Btrfs, F2FS, tmpfs)? A network volume may show times cached for a while
// or kept by another machine's clock: false for it, and for any failure.
[[nodiscard]] bool folderChangeTimesReliable(const std::string& path);

// The time the kernel's file times are taken from now (the coarse real-time
// clock), as seconds and nanoseconds since 1970.
void fileClockNow(int64_t& sec, int64_t& nsec);

// Deletes a folder and everything in it. Symbolic links inside are removed as
// links; their targets are never touched. 0 or the Windows error that stopped it.
[[nodiscard]] uint32_t removeTree(const std::string& path);

// Bytes free to the caller on the path's volume; 0 when it cannot be read.
[[nodiscard]] uint64_t freeBytes(const std::string& path);

// Adds owner write permission (the "read-only attribute" cleared).
[[nodiscard]] uint32_t makeWritable(const std::string& path);

// Creates a file exclusively (O_CREAT|O_EXCL) with mode 0600; 0 or the error.
[[nodiscard]] uint32_t createExclusive(const std::string& path);

// Flushes a folder's entries to disk (after a rename): 0, or the Windows
// error of the open or the flush. A rename is durable only once this said 0.
[[nodiscard]] uint32_t syncDirectory(const std::string& folder);

[[nodiscard]] std::string parentOf(const std::string& path);
[[nodiscard]] std::string joinPath(const std::string& folder, const std::string& name);
[[nodiscard]] bool isAbsolute(const std::string& path);

// A relative path from outside (a listing, a catalogue, a request) that stays
// inside its root: not empty, not absolute, no ".." step, no NUL. The
// minimum of the one rule, staysInsideBase (path_rule.h).
[[nodiscard]] bool isSafeRelativePath(std::string_view path);

}  // namespace platform
