// The service's and engine's registry values, kept as key=value lines in
// "<base>.reg" in the program folder. Each line is
//   <subkey>\<value name>=<type>:<data>
// with type "sz" (text) or "dword" (unsigned 32-bit decimal). The file is
// rewritten atomically under a cross-process lock.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

enum class RegType { None, Sz, Dword };

struct RegValue {
  RegType type = RegType::None;
  std::string text;
  uint32_t dword = 0;
};

// The store file used by both programs; tests point it elsewhere.
[[nodiscard]] std::string registryFile();
void setRegistryFile(const std::string& path);

// 0 when found (value filled); 2 (file not found) when the key or value is absent.
[[nodiscard]] uint32_t regGetValue(const std::string& subKey, const std::string& name, RegValue& value);
[[nodiscard]] uint32_t regSetString(const std::string& subKey, const std::string& name, const std::string& text);
[[nodiscard]] uint32_t regSetDword(const std::string& subKey, const std::string& name, uint32_t value);
// A key exists while at least one value is stored under it.
[[nodiscard]] bool regKeyExists(const std::string& subKey);
[[nodiscard]] uint32_t regDeleteValue(const std::string& subKey, const std::string& name);

// Every value of one key (names holding a backslash belong to deeper keys and
// are left out), in file order. 0, also when the key has no values.
[[nodiscard]] uint32_t regListValues(const std::string& subKey, std::vector<std::pair<std::string, RegValue>>& values);

}  // namespace platform
