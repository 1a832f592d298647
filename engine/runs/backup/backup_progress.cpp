#include "engine/runs/backup/backup_progress.h"

#include <mutex>

namespace vorn {

namespace {

std::mutex& writersLock() {
  static std::mutex lock;
  return lock;
}

BackupStatusWriters& installed() {
  static BackupStatusWriters writers;
  return writers;
}

BackupStatusWriters current() {
  std::lock_guard guard(writersLock());
  return installed();
}

}  // namespace

void setBackupStatusWriters(const BackupStatusWriters& writers) {
  std::lock_guard guard(writersLock());
  installed() = writers;
}

void backupSessionStage(Settings& settings, const std::string& stage) {
  if (auto write = current().sessionStage) write(settings, stage);
}

void backupSessionTouch() {
  if (auto touch = current().sessionTouch) touch();
}

void backupProgress(Settings& settings, const BackupProgressRow& row) {
  if (auto write = current().progress) write(settings, row);
}

void backupStagePercent(const std::string& stage, int percent) {
  if (auto write = current().stagePercent) write(stage, percent);
}

}  // namespace vorn
