/*
 * Checks a path by its text alone, without touching the file system. staysInsideBase first tests
 * the start of the path and its characters, then cuts it at each '/' and refuses it at the first
 * step the rule forbids. A ".." step is refused wherever it stands, even in "a/../b".
 */
#include "platform/fs/path_rule.h"

#include "platform/fs/files.h"

namespace platform {

namespace {

bool hasRefusedCharacter(std::string_view path, const PathRule& rule) {
  for (const char c : path) {
    if (c == '\0' || (rule.noBackslash && c == '\\')) return true;
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 names
    // would count as control characters.
    if (rule.noControlCharacters && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)) return true;
  }
  return false;
}

bool refusedStep(std::string_view step, const PathRule& rule) {
  return step == ".." || (rule.noDotSteps && step == ".") || (rule.noEmptySteps && step.empty());
}

}  // namespace

bool staysInsideBase(std::string_view path, const PathRule& rule) {
  if (path.empty() || (path.front() == '/') != rule.absolute || hasRefusedCharacter(path, rule)) return false;
  // The leading '/' would otherwise yield an empty first step, which noEmptySteps refuses.
  if (rule.absolute) path.remove_prefix(1);
  if (rule.absolute && path.empty()) return true;  // the base itself
  size_t start = 0;
  // The bound includes size() so that "a/" also yields its empty last step.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (refusedStep(path.substr(start, end - start), rule)) return false;
    start = end + 1;
  }
  return true;
}

bool isSafeRelativePath(std::string_view path) { return staysInsideBase(path); }

}  // namespace platform
