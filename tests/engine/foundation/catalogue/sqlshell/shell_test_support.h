// Running the SQL shell inside the test: input from a file, output into a
// file.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/foundation/catalogue/sqlshell/sql_shell.h"
#include "support/stdin_feed.h"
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
  EXPECT_EQ(shellReadFile(state, in, run.errors), 0);
  // Some runs end with the database or the output failed on purpose: what
  // the run printed, read back below, is what these tests check.
  (void)shellCloseDatabase(state);
  (void)state.output.close();
  run.out = readFile(out);
  return run;
}

}  // namespace vorn::test
