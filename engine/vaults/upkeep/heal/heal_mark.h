// The mark the self-healing checks leave for each vault database, so that a
// backup of an unchanged vault does not walk every block map again: the
// Inodes rows up to the mark were judged sound, against the Blocks rows up
// to its block mark. Later rows are checked at the next backup; every map is
// walked again once a day, after a run that did not end cleanly, and when
// the rows up to the mark are no longer as they were (a row deleted, or one
// written in the place of a deleted one).
//
// The marks are kept in the value store, one per database file, not in the
// database: a database that only a mark would change stays as it is, and is
// neither compacted nor archived again.
#pragma once
#include <cstdint>

#include "engine/foundation/config/settings.h"

namespace vorn {

// A walk of every block map is due again after this long.
constexpr int64_t kFullHealWalkSeconds = 86400;

// The rowid past which the vault database's Inodes rows are to be checked,
// given the time now (seconds since 1970): 0, all of them, when it has no
// mark, its run did not end cleanly, its full walk is due (or lies in the
// future: a clock set back) or its rows up to the mark changed. fullWalk is
// set to the time of the full walk that the mark stands on (now when 0 is
// returned). The mark is then held unclean until markHealed writes the next
// one: a run that ends before confirmHealMarks leaves a full walk to the
// next. The caller holds the database's lock.
int64_t healCheckFrom(const SettingsConfig& config, DBHandle& vdb, int64_t now, int64_t& fullWalk);

// Records that every Inodes row of the database, and the Blocks rows they
// use, were judged sound by a check whose full walk was at fullWalk; the
// mark stays unclean until the run confirms it. 0, or non-zero when nothing
// was recorded.
[[nodiscard]] int markHealed(const SettingsConfig& config, DBHandle& vdb, int64_t fullWalk);

// Forgets the database's mark: its next check walks every map.
void dropHealMark(const SettingsConfig& config, const DBHandle& vdb);

// A backup run that ended cleanly (its steps done, no Fatal Error) confirms
// the marks of the vaults it used.
void confirmHealMarks(Settings& settings);

}  // namespace vorn
