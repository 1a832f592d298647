/*
 * Builds a text fingerprint of a database file from its file status and the change counter in its
 * header, and gives an empty string at the first check that fails.
 */
#include "engine/vaults/database_look.h"

#include <array>
#include <cstdint>

#include "platform/file_handle.h"
#include "platform/files.h"

namespace vorn {

namespace {

constexpr int64_t kHeaderBytes = 100;
constexpr size_t kChangeCounter = 24;  // four bytes, big-endian

}  // namespace

std::string databaseLook(const std::string& path) {
  if (platform::statPath(path + "-wal").size != 0) return {};
  const platform::FileInfo info = platform::statPath(path);
  if (!info.isRegular) return {};
  platform::FileHandle file;
  if (file.open(path, platform::OpenMode::kRead) != 0) return {};
  std::array<unsigned char, kHeaderBytes> header{};
  // A file shorter than the header has no counter to compare, so it gets no look.
  if (file.read(header.data(), header.size()) != kHeaderBytes) return {};
  uint32_t counter = 0;
  // The highest byte comes first: 00 00 01 02 gives 258.
  for (size_t i = kChangeCounter; i < kChangeCounter + 4; ++i) counter = counter << 8 | header[i];
  return std::to_string(info.size) + " " + std::to_string(info.mtimeSec) + "." + std::to_string(info.mtimeNsec) +
         " " + std::to_string(info.ctimeSec) + "." + std::to_string(info.ctimeNsec) + " " +
         std::to_string(info.inode) + " " + std::to_string(counter);
}

}  // namespace vorn
