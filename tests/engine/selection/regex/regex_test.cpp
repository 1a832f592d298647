// The filter pattern layer over Tcl's advanced regular expressions.
#include "engine/selection/regex/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vorn {
namespace {

struct MatchCase {
  const char* pattern;
  const char* text;
  bool expected;
};

// Filters are searches: a pattern matches any part of the path unless it
// anchors itself; case never matters.
const MatchCase kCases[] = {
    {R"(.*\.tmp)", "/home/ann/a.tmp", true},
    {R"(.*\.tmp)", "/home/ann/a.tmpl", true},  // a search, not an anchored match
    {R"(\.tmp$)", "/home/ann/a.tmp", true},
    {R"(\.tmp$)", "/home/ann/a.tmpl", false},
    {R"(thumbs\.db$)", "/srv/photos/Thumbs.db", true},
    {R"(THUMBS\.DB$)", "/srv/photos/thumbs.db", true},
    {R"(é\.txt$)", "/data/CAFÉ.TXT", true},  // case folding beyond ASCII
    {R"(^/home/)", "/srv/home/x", false},
    {R"(^/home/)", "/home/x", true},
    {R"(\d{4}-\d\d)", "/logs/2024-05.log", true},  // class escapes and bounds
    {R"(\d{4}-\d\d)", "/logs/24-05.log", false},
    {R"(\mcache\M)", "/var/cache/apt", true},  // word start and end
    {R"(\mcache\M)", "/var/mycache/apt", false},
    {R"(/(?:tmp|temp)/)", "/a/Temp/b", true},  // non-capturing group
    {R"(^/srv/(?=data/))", "/srv/data/x", true},  // lookahead
    {R"(^/srv/(?=data/))", "/srv/database", false},
    {R"(^/srv/(?!data/))", "/srv/logs/x", true},  // negative lookahead
    {R"(([a-z])\1\.bak$)", "/x/aa.bak", true},  // back reference
    {R"(([a-z])\1\.bak$)", "/x/ab.bak", false},
    {R"([[:digit:]]+\.part$)", "/x/file.7.part", true},  // bracket classes
    {R"((?c)ABC)", "/x/abc", false},  // an embedded option can restore case
    {R"(***=a.b)", "/x/axb", false},  // the literal director
    {R"(***=a.b)", "/x/a.b", true},
    {"", "/anything", true},  // the engine's empty pattern matches everything
};

TEST(Regex, MatchTable) {
  for (const auto& c : kCases) {
    Regex re;
    ASSERT_EQ(regexCompile(re, c.pattern, kRegexFilterFlags), 0) << c.pattern;
    EXPECT_EQ(trex_match(re, c.text), c.expected ? 1 : 0) << c.pattern << " vs " << c.text;
    EXPECT_EQ(regexExec(re, c.text), c.expected ? kRegexOk : kRegexNoMatch);
  }
}

TEST(Regex, InvalidPatternsMatchNothing) {
  const struct {
    const char* pattern;
    int code;
  } bad[] = {{"(abc", 8}, {"[abc", 7}, {"a{2", 9}, {"*abc", 13}, {R"(abc\)", 5}};
  for (const auto& b : bad) {
    Regex re;
    EXPECT_EQ(regexCompile(re, b.pattern, kRegexFilterFlags), b.code) << b.pattern;
    EXPECT_NE(re.mark, kRegexValidMark);
    EXPECT_EQ(regexExec(re, "abc"), kRegexInvalidArg);
    EXPECT_EQ(trex_match(re, "(abc"), 0);
    auto shared = compileFilterPattern(b.pattern);
    EXPECT_EQ(trex_match(*shared, b.pattern), 0);
  }
}

TEST(Regex, RecompileAndFreeAreSafe) {
  Regex re;
  EXPECT_EQ(regexExec(re, "x"), kRegexInvalidArg);  // never compiled
  ASSERT_EQ(regexCompile(re, "(a)(b)", kRegexFilterFlags), 0);
  EXPECT_EQ(re.nsub, 2u);
  ASSERT_EQ(regexCompile(re, "zz", kRegexFilterFlags), 0);  // replaces the first
  EXPECT_EQ(trex_match(re, "ab"), 0);
  EXPECT_EQ(trex_match(re, "xZZy"), 1);
  regexFree(re);
  regexFree(re);
  EXPECT_EQ(regexExec(re, "zz"), kRegexInvalidArg);
}

TEST(Regex, WithoutNoCaseFlagCaseMatters) {
  Regex re;
  ASSERT_EQ(regexCompile(re, "abc", kRegexAdvanced), 0);
  EXPECT_EQ(trex_match(re, "ABC"), 0);
  EXPECT_EQ(trex_match(re, "xabc"), 1);
}

// One compiled filter shared by many threads, as the scan threads may do.
TEST(Regex, SharedAcrossThreads) {
  auto re = compileFilterPattern(R"(\.tmp$)");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        bool tmp = (i + t) % 2 == 0;
        std::string path = "/t" + std::to_string(t) + "/f" + std::to_string(i) + (tmp ? ".TMP" : ".tmpx");
        if (trex_match(*re, path) != (tmp ? 1 : 0)) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vorn
