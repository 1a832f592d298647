// Values the engine refuses to store, run as the engine program on a program
// folder of its own: a refused value changes nothing (the INI file or the key
// chain stays byte for byte as it was) and the run ends non-zero with a line
// that says why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/control/engine_fixture.h"
#include "engine/control/cli/option_args.h"

using namespace vorn::test;

namespace {

struct Refusal {
  std::vector<std::string> args;
  int result;
  std::string message;  // a text of the output
};

class RefusedSettings : public EngineFolder {
 public:
  void expectRefused(const Refusal& row, const std::string& file) {
    const std::string before = readFile(file);
    EngineExit r = run(row.args);
    EXPECT_EQ(exitByte(row.result), r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(row.message)) << r.output;
    EXPECT_EQ(before, readFile(file));
  }
  std::string ini() const { return dir.file("vorn.ini"); }
};

// A line break in a value would smuggle further keys into the file, text that
// is not UTF-8 has no UTF-16 form: the file used to be written without the
// line, so later runs took the default (another vault folder, no
// organization).
TEST_F(RefusedSettings, IniValuesTheFileCannotHold) {
  ASSERT_EQ(0, run({"-settings", "delay", "200"}).status);  // the file in the engine's own form
  const std::string unchanged = "] left unchanged: the value of ";
  const Refusal rows[] = {
      {{"-settings", "vault", "/srv/v\nx"}, 1, unchanged + "[vault]"},
      {{"-settings", "organization", "A\r\nB"}, 1, unchanged + "[organization]"},
      {{"-settings", "billcode", "B\xFF"}, 1, unchanged + "[billcode]"},
      {{"-ini", "Ann\nexperimental=1", "Lee", "", "", "acme", "", "-1"}, 1, unchanged + "[userfirstname]"},
      {{"-ini", "Ann", "Lee", "", "", "M\xFCller", "", "-1"}, vorn::kResultArgumentNotText,
       "argument 5: MSDN error 1113 encountered in command line conversion to utf8."},
  };
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.args[1]);
    expectRefused(row, ini());
  }
  EngineExit shown = run({"-settings", "delay", "300"});
  EXPECT_EQ(0, shown.status) << shown.output;
}

// Account, computer and domain become folders of every vault. An empty
// computer or domain stands for this computer's own; an empty account does
// not.
TEST_F(RefusedSettings, IdentityNamesThatAreNoFolderNames) {
  const std::string bad = "should be a plain folder name";
  const int badArguments = 87;
  const Refusal rows[] = {
      {{"-ident", "", "pc-two", "example.org"}, badArguments, "Bad name specified [], " + bad},
      {{"-ident", "'", "pc-two", "example.org"}, badArguments, bad},  // empty once the quote is dropped
      {{"-ident", " ", "pc-two", "example.org"}, badArguments, bad},
      {{"-ident", "alice ", "pc-two", "example.org"}, badArguments, bad},
      {{"-ident", " alice", "pc-two", "example.org"}, badArguments, bad},
      {{"-ident", "al\nice", "pc-two", "example.org"}, badArguments, "Bad name specified [al?ice], " + bad},
      {{"-ident", "al\tice", "pc-two", "example.org"}, badArguments, bad},
      {{"-ident", "al\x7F", "pc-two", "example.org"}, badArguments, bad},
      {{"-ident", "al\xC2\x85", "pc-two", "example.org"}, badArguments, bad},
      {{"-ident", "a\\b", "pc-two", "example.org"}, badArguments, bad},
      {{"-ident", "a/b", "pc-two", "example.org"}, badArguments, bad},
      {{"-ident", ".", "pc-two", "example.org"}, badArguments, bad},
      {{"-ident", "alice", "..", "example.org"}, badArguments, bad},
      {{"-ident", "alice", " ", "example.org"}, badArguments, bad},
      {{"-ident", "alice", "pc-two", "example.org "}, badArguments, bad},
      {{"-ident", "al\xFF", "pc-two", "example.org"}, vorn::kResultArgumentNotText,
       "MSDN error 1113 encountered in command line conversion 1 to utf8."},
  };
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.args[1] + "|" + row.args[2] + "|" + row.args[3]);
    expectRefused(row, dir.file("vorn.key"));
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-ident", "alice", "pc-two", "example.org"},
        std::vector<std::string>{"-ident", "Zoë Müller", "", ""}}) {
    const std::string before = readFile(dir.file("vorn.key"));
    EngineExit r = run(args);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_NE(before, readFile(dir.file("vorn.key")));
  }
}

}  // namespace
