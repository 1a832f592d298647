// The selection code's text helpers: the '*' and '?' wildcards that the scan
// walk and the snapshot code match names with.
#include "engine/selection/model/selection_text.h"

#include <gtest/gtest.h>

namespace vorn::test {
namespace {

TEST(ScanWildcards, MatchNamesExactly) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {{"*.txt", "a.txt", true}, {"*.txt", "a.TXT", false}, {"?.txt", "ab.txt", false},
                        {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false}, {"*", "", true}};
  for (const auto& c : cases) EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

}  // namespace
}  // namespace vorn::test
