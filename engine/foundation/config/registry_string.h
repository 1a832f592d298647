// One text value of the registry stand-in (the "<base>.reg" value store).
#pragma once
#include <string>

namespace vorn {

enum class RegistryRoot { CurrentUser, LocalMachine, Other };

// 0 when the value exists and is a text; 1 otherwise. When the key does not
// exist at all, one line explaining it is printed on standard output first.
// The store has a single tree: the root only chooses the wording of that line.
[[nodiscard]] int readRegistryString(std::string& value, RegistryRoot root, const std::string& subKey,
                       const std::string& valueName);

}  // namespace vorn
