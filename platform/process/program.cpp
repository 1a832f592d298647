/*
 * Works out the program's folder and base name from the /proc/self/exe link. For the folder an
 * environment override comes first, then the executable's path, then the working directory; the
 * base name goes by the executable alone.
 */
#include "platform/process/program.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace platform {

namespace {

std::string readProgramPath() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace

// Read once: the self-upgrade renames the running program aside, and the
// process must keep the program folder and name it was started with.
std::string programPath() {
  static const std::string path = readProgramPath();
  return path;
}

// Looked up on each call, unlike the executable's path, which is kept.
std::string programFolderOverride() {
  const char* v = std::getenv("VORN_PROGRAM_FOLDER");
  return v ? std::string(v) : std::string();
}

std::string programFolder() {
  std::string over = programFolderOverride();
  // An override of "/srv/x//" becomes "/srv/x", while a lone "/" stays.
  if (!over.empty()) {
    while (over.size() > 1 && over.back() == '/') over.pop_back();
    return over;
  }
  std::string p = programPath();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return currentDirectory();
  // For a program directly under the root the cut would leave an empty string.
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string baseNameOf(const std::string& executablePath) {
  auto slash = executablePath.rfind('/');
  std::string name = slash == std::string::npos ? executablePath : executablePath.substr(slash + 1);
  // Whichever mark comes first decides: "vorn_scheduler.old" and "vorn.old_1" both give "vorn".
  auto cut = name.find_first_of("._");
  if (cut != std::string::npos) name.resize(cut);
  return name;
}

std::string programBaseName() {
  return baseNameOf(programPath());
}

std::string currentDirectory() {
  std::vector<char> buf(PATH_MAX + 1);
  if (!getcwd(buf.data(), buf.size())) return ".";
  return buf.data();
}

}  // namespace platform
