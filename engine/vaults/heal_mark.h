// The mark the self-healing checks leave in each vault database, so that a
// backup of an unchanged vault does not walk every block map again: the
// Inodes rows up to the mark were judged sound, against the Blocks rows up
// to its block mark. Later rows are checked at the next backup; every map is
// walked again once a day, after a run that did not end cleanly, and when
// the rows up to the mark are no longer as they were (a row deleted, or one
// written in the place of a deleted one).
#pragma once
#include <sqlite3.h>

#include <cstdint>

#include "engine/foundation/config/settings.h"

namespace vorn {

// A walk of every block map is due again after this long.
constexpr int64_t kFullHealWalkSeconds = 86400;

// The rowid past which a vault database's Inodes rows are to be checked,
// given the time now (seconds since 1970): 0, all of them, when the database
// holds no mark, its run did not end cleanly, its full walk is due (or lies
// in the future: a clock set back) or its rows up to the mark changed.
// fullWalk is set to the time of the last full walk that the mark stands on
// (now when 0 is returned). The mark is then set unclean until markHealed
// writes the next one: a run that ends before confirmHealMarks leaves a
// full walk to the next.
int64_t healCheckFrom(sqlite3* db, int64_t now, int64_t& fullWalk);

// Records that every Inodes row of the database, and the Blocks rows they
// use, were judged sound by a check whose full walk was at fullWalk; the mark
// stays unclean until the run confirms it. 0, or the SQLite code.
int markHealed(sqlite3* db, int64_t fullWalk);

// Drops the database's mark: its next check walks every map.
void dropHealMark(sqlite3* db);

// A backup run that ended cleanly (its steps done, no Fatal Error) confirms
// the marks of the vaults it used.
void confirmHealMarks(Settings& settings);

}  // namespace vorn
