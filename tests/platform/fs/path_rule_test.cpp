// The one rule for paths from outside, with the stricter steps each kind of
// caller takes: a path either stays inside its base or is refused. The
// minimum's own cases are the safe relative paths' (files_test.cpp).
#include "platform/fs/path_rule.h"

#include <gtest/gtest.h>

#include <string>

using platform::PathRule;
using platform::staysInsideBase;

namespace {

using namespace std::string_literals;

// The rules of the callers: a vault's or a catalogue's relative name (the
// minimum), a restore target below its destination, an absolute path from
// a request (a selection, a folder to browse), and a console URI.
const PathRule kName{};
const PathRule kTarget{.noDotSteps = true, .noEmptySteps = true};
const PathRule kAbsolute{.absolute = true, .noControlCharacters = true};
const PathRule kUri{.absolute = true, .noDotSteps = true, .noControlCharacters = true, .noBackslash = true};

}  // namespace

TEST(PathRule, EachCallersRuleKeepsThePathInsideItsBase) {
  struct Case {
    std::string path;
    bool name, target, absolute, uri;
  };
  const Case cases[] = {
      {"a/b", true, true, false, false},
      {"/a/b", false, false, true, true},
      {"/", false, false, true, true},  // the base itself
      {"", false, false, false, false},
      {"..", false, false, false, false},
      {"a/../../b", false, false, false, false},
      {"/a/..", false, false, false, false},
      {"a/..b/c..", true, true, false, false},  // dots inside a name are no step
      {"a/./b", true, false, false, false},
      {"/a/./b", false, false, true, false},
      {"a//b", true, false, false, false},
      {"a/b/", true, false, false, false},
      {"//a", false, false, true, true},  // an empty step below the root leads nowhere else
      {"a\nb", true, true, false, false},
      {"/a\nb", false, false, false, false},
      {"/a\x7f", false, false, false, false},
      {"a\0b"s, false, false, false, false},
      {"/a\0b"s, false, false, false, false},
      {"a\\..\\b", true, true, false, false},  // a backslash is a name's character here
      {"/a\\b", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    EXPECT_EQ(c.name, staysInsideBase(c.path, kName));
    EXPECT_EQ(c.target, staysInsideBase(c.path, kTarget));
    EXPECT_EQ(c.absolute, staysInsideBase(c.path, kAbsolute));
    EXPECT_EQ(c.uri, staysInsideBase(c.path, kUri));
  }
}
