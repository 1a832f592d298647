// Helpers of the database tests: the sqlite3 command-line tool as a peer, and
// captures of the database layer's log lines.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "support/test_support.h"

namespace vorn::test {

// Runs the sqlite3 tool on db with the given SQL or dot-command; its output.
inline std::string sqliteCLI(const std::string& db, const std::string& sql) {
  std::string out;
  runShell("sqlite3 " + shellQuote(db) + " " + shellQuote(sql) + " 2>&1", &out);
  return out;
}

// Every line the database layer logs while the object lives, as
// "<level> <text>".
class DBLogCapture {
 public:
  DBLogCapture() {
    setDBLogObserver([this](int level, const std::string& line) {
      std::lock_guard<std::mutex> guard(lock_);
      lines_.push_back(std::to_string(level) + " " + line);
    });
  }
  ~DBLogCapture() { setDBLogObserver(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  size_t countStartingWith(const std::string& prefix) {
    auto all = lines();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// A shorter limit of the busy rule while the object lives.
class BusyLimit {
 public:
  explicit BusyLimit(int ms) { setDBBusyLimitMs(ms); }
  ~BusyLimit() { setDBBusyLimitMs(0); }
};

// The first column of the first row of a query, -1 without one.
inline int64_t firstValue(DBHandle& h, const char* sql) {
  DBStatement st(h.db, sql);
  return st.step() == SQLITE_ROW ? st.int64At(0) : -1;
}

// A fresh database on disk with one table t (a INTEGER).
class TableDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("t.db");
    ASSERT_EQ(openDiskDB(h, path), 0);
    ASSERT_EQ(execSQLRetry(h.db, "CREATE TABLE t (a INTEGER);"), 0);
  }
  void TearDown() override { (void)closeDB(h); }  // a test checks the closes it is about
  TempDir dir;
  std::string path;
  DBHandle h;
};

}  // namespace vorn::test
