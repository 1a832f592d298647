// The files of a restore run on the restore threads (restore_threads.h) as
// they are planned, a folder at a time (folder_runs.h), large versions side
// by side on a part of the pool kept for them; or, with INI threads 0, in
// turn on the calling thread. Internal to the restore run.
#pragma once
#include <vector>

#include "engine/runs/restore/restore_plan.h"

namespace vorn {

struct RestoreRun;

// Counts an item that failed among the run's errors.
void countFile(RestoreRun& st, bool ok);

// Every file in turn on this thread once all are planned (INI threads 0).
void runFilesInTurn(RestoreRun& st, std::vector<FileJob>& jobs);

// The plan on a thread of its own while the restore threads take the files
// as they are planned, each thread a folder at a time (FolderRuns). A large
// version is handed to the runners on a part of the pool kept for them,
// which restore it while the other files still are. A thread of the rest
// that finds no other file left helps fetch the blocks of the large
// versions in hand; once the other files are done, the rest of the pool
// joins the runners for what is left. A system that refuses the planning
// thread gets the whole plan first.
void runFilesOnThreads(RestoreRun& st, std::vector<FileJob>& jobs);

}  // namespace vorn
