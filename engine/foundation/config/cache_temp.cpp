#include "engine/foundation/config/cache_temp.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <vector>

#include "engine/foundation/config/paths.h"
#include "engine/foundation/config/own_files.h"
#include "platform/host/clock.h"
#include "platform/errors.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// One counter for the process: two threads, or two runs of one process,
// never draw the same temporary name.
std::mutex g_tempNameLock;
uint64_t g_tempCounter = 0;

// Enough for every worker of a run racing for names; a folder that refuses
// this many in a row has a real problem, which is reported.
constexpr int kTempNameTries = 1000;

std::string nextTempName(const std::string& folder, const std::string& prefix) {
  uint64_t counter;
  uint32_t ticks;
  {
    std::lock_guard<std::mutex> g(g_tempNameLock);
    counter = ++g_tempCounter;
    ticks = static_cast<uint32_t>(platform::millisecondsSinceBoot());
  }
  char tail[64];
  std::snprintf(tail, sizeof tail, "_%" PRIx64 "_%" PRIu32 ".tmp", counter, ticks);
  return platform::joinPath(folder, prefix + tail);
}

// Takes a non-empty run of the characters from the front of text.
bool takeRun(std::string_view& text, std::string_view characters) {
  const size_t n = std::min(text.find_first_not_of(characters), text.size());
  text.remove_prefix(n);
  return n > 0;
}

bool takeText(std::string_view& text, std::string_view expected) {
  if (text.substr(0, expected.size()) != expected) return false;
  text.remove_prefix(expected.size());
  return true;
}

}  // namespace

uint32_t GetTempInCache(const std::string& folder, std::string& path, const std::string& prefix) {
  path.clear();
  uint32_t rc = 0;
  for (int i = 0; i < kTempNameTries; ++i) {
    std::string name = nextTempName(folder, prefix);
    rc = platform::createExclusive(name);
    if (rc == platform::kErrorPathNotFound || rc == platform::kErrorFileNotFound) {
      uint32_t frc = createDirectoryPath(folder, 0700);
      if (frc != 0 && frc != platform::kErrorAlreadyExists) return frc;
      rc = platform::createExclusive(name);
    }
    if (rc == 0) {
      path = name;
      return 0;
    }
    if (rc != platform::kErrorFileExists) break;
  }
  platform::setLastError(rc);
  return rc;
}

bool isCacheTempName(std::string_view name, std::string_view prefix) {
  return takeText(name, prefix) && takeText(name, "_") && takeRun(name, "0123456789abcdef") &&
         takeText(name, "_") && takeRun(name, "0123456789") && name == ".tmp";
}

bool isCacheTempName(std::string_view name) {
  for (const char* prefix : kCacheTempPrefixes)
    if (isCacheTempName(name, prefix)) return true;
  return false;
}

void deleteTempFilesByPrefix(const std::string& folder, const std::string& prefix) {
  if (folder.empty()) return;
  std::vector<platform::DirEntry> entries;
  if (!platform::listDirectory(folder, entries).ok()) return;
  for (const auto& e : entries) {
    if (e.info.isDir || !isCacheTempName(e.name, prefix)) continue;
    removeOwnFile(platform::joinPath(folder, e.name));
  }
}

void deleteCacheTempFiles(const std::string& folder) {
  for (const char* prefix : kCacheTempPrefixes) deleteTempFilesByPrefix(folder, prefix);
}

}  // namespace vorn
