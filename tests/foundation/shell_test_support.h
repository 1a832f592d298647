// Running the SQL shell inside the test: input from a file, output into a
// file, standard input from a pipe.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "engine/foundation/sql_shell.h"
#include "support/test_support.h"

namespace vorn::test {

struct ShellRun {
  std::string out;  // what the shell wrote to its output
  int errors = 0;
};

// Runs input as a file read by a fresh shell on db.
inline ShellRun runShellInput(const TempDir& dir, const std::string& db, const std::string& input,
                              const std::function<void(ShellState&)>& setup = {}) {
  const std::string in = dir.file("input.sql"), out = dir.file("output.txt");
  writeFile(in, input);
  ShellState state;
  shellInitState(state);
  state.databaseName = db;
  if (setup) setup(state);
  EXPECT_EQ(shellSetOutput(state, out), 0);
  ShellRun run;
  run.errors = shellReadFile(state, in);
  shellCloseDatabase(state);
  state.output.close();
  run.out = readFile(out);
  return run;
}

// Standard input reads the given text (then its end) while the object lives.
class StdinText {
 public:
  explicit StdinText(const std::string& text) {
    int p[2];
    if (pipe(p) != 0) throw std::runtime_error("pipe");
    if (write(p[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
    close(p[1]);
    saved_ = dup(STDIN_FILENO);
    dup2(p[0], STDIN_FILENO);
    close(p[0]);
    clearerr(stdin);
  }
  ~StdinText() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
    clearerr(stdin);
  }
  StdinText(const StdinText&) = delete;
  StdinText& operator=(const StdinText&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace vorn::test
