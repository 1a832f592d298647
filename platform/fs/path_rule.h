// The one rule for a path that comes from outside (a name in a vault or a
// catalogue, a console request, a restore target): does it stay inside the
// folder it is taken below? Every check of such a path is this rule, with
// the stricter steps its caller needs.
#pragma once
#include <string_view>

namespace platform {

// Where callers need more than the rule's minimum. The minimum refuses
// what could lead outside the base: an empty path, a ".." step, a NUL, and
// an absolute path (a relative one) or a relative one (an absolute one).
struct PathRule {
  // The path is absolute and its base is "/": it starts with '/', and "/"
  // itself is the base.
  bool absolute = false;
  // No "." step either (a request that names every folder plainly).
  bool noDotSteps = false;
  // No empty step either ("a//b", a '/' at the end): a catalogue path
  // names each of its folders.
  bool noEmptySteps = false;
  // No C0 control character or DEL: a line break would become a line of
  // its own in a list file or a header the path is written to.
  bool noControlCharacters = false;
  // No backslash: a Windows peer's or a browser's separator.
  bool noBackslash = false;
};

[[nodiscard]] bool staysInsideBase(std::string_view path, const PathRule& rule = {});

}  // namespace platform
