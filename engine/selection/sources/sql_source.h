// SQL Server as a source: sqlcmd (found on PATH) answers for the instances on
// this computer, their databases and the databases' files, and tests the key
// chain's SQL credentials ("-sqltest").
//
// sqlcmd runs with an argument vector. The key chain's SQL user and password
// reach it only through its environment (SQLCMDUSER, SQLCMDPASSWORD), never
// its command line, and are wiped after each start. An instance name is
// accepted only in its exact form, "<computer>" or "<computer>\<instance>"
// (isSqlInstanceName), and a database name only of plain characters
// (isSqlDatabaseName); a database name reaches the query as the sqlcmd
// variable $(vornDatabase), never pasted into it. The answers are judged by
// the tool's English texts: a tool that answers otherwise finds nothing.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/config/settings.h"

namespace vorn {

// A database of an instance with every file it has: data files and logs.
struct SqlDatabase {
  std::string name;
  std::vector<std::string> files;
};

// The exact forms: a computer name (letters, digits, '-', '_', and '.'
// between them) optionally followed by '\' and an instance name (letters,
// digits, '_', '-', '$').
bool isSqlInstanceName(std::string_view text);
// Letters, digits, blanks and "_-.$#@", not blank at either end; never a
// quote, bracket or other character SQL or sqlcmd would read.
bool isSqlDatabaseName(std::string_view text);

// 1 when sqlcmd answers as the SQL Server command-line tool, else 0. A yes is
// kept for the run (its selection state); a no is asked again next time.
int checkSqlcmdPresent(Settings& settings);

// The instances of this computer in sqlcmd's list ("-L") that are exactly
// the computer or one of its named instances and accept an integrated login
// ("use master"). Only those are ever connected to. 0.
int querySQLDBServers(Settings& settings, std::vector<std::string>& instances, const std::string& computer);

// The databases of the instance, each with its files. An instance name that
// is not in its exact form is refused (nothing listed, nothing run). 0.
int querySQLDBsOnServer(Settings& settings, std::vector<SqlDatabase>& databases, const std::string& instance);

// The primary data file of the database that the selection text names
// ("computer\database" or "computer\instance\database"): 1 with its path in
// file, else 0. Asked with the key chain's SQL credentials when both are set.
[[nodiscard]] int findSQLDatabaseFile(Settings& settings, const std::string& selection, std::string& file);

// "-sqltest": whether the key chain's SQL credentials open the first
// instance of this computer; one or more lines to out. 1 when they do.
[[nodiscard]] int testSQLCredentials(Settings& settings, std::FILE* out);

// Points the run's database-file finder of the selection conversion at
// findSQLDatabaseFile on this record, which outlives its run.
void installSqlDatabaseFileFinder(Settings& settings);

}  // namespace vorn
