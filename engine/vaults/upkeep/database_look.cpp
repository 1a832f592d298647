/*
 * Condenses a database file's stat data and header counter into one line of text that callers can
 * compare. Both overloads use the same check and the same formatter, so their results for one file
 * are comparable; they differ only in how they obtain the header bytes.
 */
#include "engine/vaults/upkeep/database_look.h"

#include <sqlite3.h>

#include <array>
#include <cstdint>

#include "platform/fs/file_handle.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

constexpr size_t kHeaderBytes = 100;
constexpr size_t kChangeCounter = 24;  // four bytes, big-endian
using Header = std::array<unsigned char, kHeaderBytes>;

std::string lookOf(const platform::FileInfo& info, const Header& header) {
  uint32_t counter = 0;
  // Bytes 0, 0, 1, 2 give 1 after the third step, then 1 * 256 + 2 = 258.
  for (size_t i = kChangeCounter; i < kChangeCounter + 4; ++i) counter = counter << 8 | header[i];
  return std::to_string(info.size) + " " + std::to_string(info.mtimeSec) + "." + std::to_string(info.mtimeNsec) +
         " " + std::to_string(info.ctimeSec) + "." + std::to_string(info.ctimeNsec) + " " +
         std::to_string(info.inode) + " " + std::to_string(counter);
}

// The file's facts, or none when a write-ahead log lies beside it.
bool lookable(const std::string& path, platform::FileInfo& info) {
  // A log of size 0 holds no commits and does not block the look.
  if (path.empty() || platform::statPath(path + "-wal").size != 0) return false;
  info = platform::statPath(path);
  return info.isRegular;
}

}  // namespace

std::string databaseLook(const std::string& path) {
  platform::FileInfo info;
  if (!lookable(path, info)) return {};
  platform::FileHandle file;
  if (file.open(path, platform::OpenMode::kRead) != 0) return {};
  Header header{};
  if (file.read(header.data(), header.size()) != static_cast<int64_t>(kHeaderBytes)) return {};
  return lookOf(info, header);
}

std::string databaseLook(DBHandle& h) {
  auto guard = lockDB(h);
  if (h.mode != kDBOnDisk || h.db == nullptr) return {};
  platform::FileInfo info;
  if (!lookable(h.path, info)) return {};
  sqlite3_file* file = nullptr;
  // The file object belongs to the connection and must not be closed here; the guard stays held
  // until the read below is done.
  if (sqlite3_file_control(h.db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr)
    return {};
  Header header{};
  // SQLite reports a short read as an error, so a file under 100 bytes gives no look, as in the
  // other overload.
  if (file->pMethods->xRead(file, header.data(), static_cast<int>(header.size()), 0) != SQLITE_OK) return {};
  return lookOf(info, header);
}

}  // namespace vorn
