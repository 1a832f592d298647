// Filter patterns: advanced regular expressions (the ARE syntax), matched
// case-insensitively as a search anywhere in the text, over Tcl 8.6's engine.
//
// Threads: Tcl objects belong to the thread that made them, and a compiled
// Tcl pattern keeps scratch state that one match at a time may use. So a
// Regex holds only the pattern text and its flags; every thread that matches
// with it compiles its own private copy on first use and keeps it in a
// thread-local cache. One Regex may therefore be shared by any number of
// threads. regexFree releases the calling thread's copy at once; copies that
// other threads made are released when those threads end. A Regex must not be
// freed (or destroyed) while another thread is inside regexExec with it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vorn {

// Compile flags, with the values of the engine's own flag bits.
constexpr int kRegexExtended = 1;
constexpr int kRegexAdvanced = 3;  // extended syntax plus the advanced extensions
constexpr int kRegexNoCase = 8;
constexpr int kRegexFilterFlags = kRegexAdvanced | kRegexNoCase;  // 11: every filter of the program

// Results (the POSIX-style codes of the engine).
enum RegexCode : int {
  kRegexOk = 0,
  kRegexNoMatch = 1,
  kRegexBadPattern = 2,
  kRegexNoMemory = 12,
  kRegexInvalidArg = 16,
  kRegexMixed = 17,
};

constexpr uint32_t kRegexValidMark = 0xFED7;

struct Regex {
  uint32_t mark = 0;    // kRegexValidMark while compiled
  size_t nsub = 0;      // number of parenthesised sub-expressions
  int flags = 0;
  uint64_t id = 0;      // key of the per-thread compiled copies
  std::string pattern;  // UTF-8

  Regex() = default;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();
};

// Compiles the pattern into re (freeing what re held before). 0, or the
// engine's error code (2..20); a failed compilation leaves re invalid, and an
// invalid Regex matches nothing.
[[nodiscard]] int regexCompile(Regex& re, std::string_view pattern, int flags);

// 0 when the pattern matches somewhere in the text, 1 when it does not,
// 16 for an invalid Regex, 12 when memory runs out.
[[nodiscard]] int regexExec(const Regex& re, std::string_view text);

// Releases the compiled pattern; an invalid Regex is left alone.
void regexFree(Regex& re);

// 1 when the pattern matches somewhere in the text, else 0.
int trex_match(const Regex& re, std::string_view text);

// A filter pattern compiled with flags 11; never null. A pattern that does not
// compile gives an invalid Regex, which matches nothing.
std::shared_ptr<Regex> compileFilterPattern(std::string_view pattern);

}  // namespace vorn
