/*
 * Keeps named values as lines of one text file, where the key is the subkey, a backslash and the
 * value name. The setters and the delete go through update, which loads the file, changes the
 * lines and writes them back while holding a cross-process lock. The readers parse the file anew
 * on each call without that lock. g_fileLock guards only the path, not the file's content.
 */
#include "platform/standins/registry.h"

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/errors.h"
#include "platform/fs/files.h"
#include "platform/process/named_mutex.h"
#include "platform/process/program.h"

namespace platform {

namespace {

// The registry stand-in's file is one for the process, as the system's registry would be.
std::mutex g_fileLock;
std::string g_registryFile;

std::string storePath() {
  std::lock_guard<std::mutex> g(g_fileLock);
  if (g_registryFile.empty()) return joinPath(programFolder(), programBaseName() + ".reg");
  return g_registryFile;
}

struct Line {
  std::string key;  // subkey\name
  std::string data; // type:data
};

std::vector<Line> loadLines(const std::string& path) {
  std::vector<Line> lines;
  std::string text;
  if (!readWholeFile(path, text).ok()) return lines;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    // The first '=' ends the key, so the data may hold more of them: "A\x=sz:b=c" gives the key
    // "A\x" and the data "sz:b=c". A line without one is dropped here and is gone after the next
    // store.
    auto eq = l.find('=');
    if (eq == std::string::npos) continue;
    lines.push_back({l.substr(0, eq), l.substr(eq + 1)});
  }
  return lines;
}

uint32_t storeLines(const std::string& path, const std::vector<Line>& lines) {
  std::string text;
  for (const auto& l : lines) text += l.key + "=" + l.data + "\n";
  return writeFileAtomic(path, text, 0600).code;
}

// A null data means delete. Each line with the key is changed or erased, not just the first, so
// duplicates cannot leave an old value behind.
uint32_t update(const std::string& subKey, const std::string& name, const std::string* data) {
  std::string path = storePath();
  NamedMutex m(parentOf(path), "registry");
  NamedMutexGuard g(m);
  auto lines = loadLines(path);
  std::string key = subKey + "\\" + name;
  bool found = false;
  for (auto it = lines.begin(); it != lines.end();) {
    if (it->key == key) {
      found = true;
      if (data) {
        it->data = *data;
        ++it;
      } else {
        it = lines.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!found && data) lines.push_back({key, *data});
  // Deleting an absent value ends here, with the file left unwritten.
  if (!found && !data) return kErrorFileNotFound;
  return storeLines(path, lines);
}

}  // namespace

std::string registryFile() { return storePath(); }

void setRegistryFile(const std::string& path) {
  std::lock_guard<std::mutex> g(g_fileLock);
  g_registryFile = path;
}

uint32_t regGetValue(const std::string& subKey, const std::string& name, RegValue& value) {
  value = {};
  std::string key = subKey + "\\" + name;
  for (const auto& l : loadLines(storePath())) {
    if (l.key != key) continue;
    if (l.data.rfind("sz:", 0) == 0) {
      value.type = RegType::Sz;
      value.text = l.data.substr(3);
    } else if (l.data.rfind("dword:", 0) == 0) {
      value.type = RegType::Dword;
      value.dword = static_cast<uint32_t>(std::stoul(l.data.substr(6)));
    }
    // Data with neither prefix still counts as found, and its type stays None.
    return 0;
  }
  setLastError(kErrorFileNotFound);
  return kErrorFileNotFound;
}

bool regKeyExists(const std::string& subKey) {
  // The closing backslash keeps the key "Soft" from matching lines of "Software"; values of deeper
  // keys do count.
  std::string prefix = subKey + "\\";
  for (const auto& l : loadLines(storePath()))
    if (l.key.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

uint32_t regSetString(const std::string& subKey, const std::string& name, const std::string& text) {
  // A line feed would split the record into two lines of the store.
  if (text.find('\n') != std::string::npos) return kErrorInvalidParameter;
  std::string d = "sz:" + text;
  return update(subKey, name, &d);
}

uint32_t regSetDword(const std::string& subKey, const std::string& name, uint32_t value) {
  std::string d = "dword:" + std::to_string(value);
  return update(subKey, name, &d);
}

uint32_t regDeleteValue(const std::string& subKey, const std::string& name) {
  return update(subKey, name, nullptr);
}

uint32_t regListValues(const std::string& subKey, std::vector<std::pair<std::string, RegValue>>& values) {
  values.clear();
  std::string prefix = subKey + "\\";
  for (const auto& l : loadLines(storePath())) {
    if (l.key.compare(0, prefix.size(), prefix) != 0) continue;
    std::string name = l.key.substr(prefix.size());
    // For the key "A", the line "A\B\x" leaves "B\x", which is a value of the deeper key "A\B".
    if (name.find('\\') != std::string::npos) continue;
    RegValue v;
    if (l.data.rfind("sz:", 0) == 0) {
      v.type = RegType::Sz;
      v.text = l.data.substr(3);
    } else if (l.data.rfind("dword:", 0) == 0) {
      v.type = RegType::Dword;
      v.dword = static_cast<uint32_t>(std::strtoul(l.data.c_str() + 6, nullptr, 10));
    }
    values.emplace_back(std::move(name), std::move(v));
  }
  return 0;
}

}  // namespace platform
