/*
 * Passes a run's stage texts, progress rows and percentages straight to the writers held in its
 * sinks, on the caller's thread, keeping nothing between calls.
 */
#include "engine/runs/backup/backup_progress.h"

namespace vorn {

void backupSessionStage(Settings& settings, const std::string& stage) {
  // The sink is copied before the test, so the writer tested is the one called, even if the call
  // replaces the sink.
  if (auto write = settings.run.sinks.backup.sessionStage) write(settings, stage);
}

void backupSessionTouch(const Settings& settings) {
  if (auto touch = settings.run.sinks.backup.sessionTouch) touch(settings);
}

void backupProgress(Settings& settings, const BackupProgressRow& row) {
  if (auto write = settings.run.sinks.backup.progress) write(settings, row);
}

void backupStagePercent(const Settings& settings, const std::string& stage, int percent) {
  if (auto write = settings.run.sinks.backup.stagePercent) write(settings, stage, percent);
}

}  // namespace vorn
