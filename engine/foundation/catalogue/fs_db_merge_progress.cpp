/*
 * Turns the merge's file counts into throttled stage texts and hands them to the run's sinks,
 * skipping a sink that is not set. The last key and send time of each phase live in one
 * process-wide object behind a mutex. The sinks are called after that mutex is released, so one
 * may report progress itself without a deadlock.
 */
#include <ctime>
#include <mutex>

#include "engine/foundation/catalogue/fs_db_merge.h"
#include "engine/foundation/catalogue/fs_db_merge_internal.h"
#include "engine/foundation/config/settings.h"
#include "engine/foundation/text/printf_text.h"
#include "engine/foundation/time/file_time.h"

namespace vorn {

namespace {

struct PhaseProgress {
  int64_t lastKey = -1;
  int64_t lastSecond = 0;
};

// Each phase keeps its last key and time for the life of the process, so a
// second merge in one run does not repeat the first one's texts.
struct MergeHooks {
  std::mutex lock;
  PhaseProgress phases[kMergePhases];
};

MergeHooks& hooks() {
  static MergeHooks h;
  return h;
}

}  // namespace

int64_t mergeNow(const RunState& run) { return toLocalFileTime(clockNowUtc(run.clock)); }

void mergeStage(Settings& s, const std::string& text) {
  const MergeProgressSink& sink = s.run.sinks.merge;
  if (sink.sessionStage) sink.sessionStage(s, text, 0);
}

std::string mergeProgress(Settings& s, MergePhase phase, uint64_t processed, uint64_t n, const char* format,
                          bool touchOtherwise) {
  // With n = 25,000 the step is 3, so counts 0, 3, 6 and so on pass; n is tested first because the
  // percentage divides by it.
  if (n == 0 || processed % (n / 10000 + 1) != 0) return {};
  double percent = static_cast<double>(processed) / static_cast<double>(n) * 100.0;
  if (percent > 100.0) percent = 100.0;
  const auto key = static_cast<int64_t>(percent * 0.97);
  const int64_t second = static_cast<int64_t>(std::time(nullptr));
  bool send = false;
  {
    std::lock_guard<std::mutex> g(hooks().lock);
    PhaseProgress& p = hooks().phases[phase];
    // Key and time change only on a send, so a key held back as too early (48 at 50%) can still go
    // out on a later call.
    if (key != p.lastKey && second - p.lastSecond >= 2) {
      p.lastKey = key;
      p.lastSecond = second;
      send = true;
    }
  }
  const MergeProgressSink& sink = s.run.sinks.merge;
  if (!send) {
    if (touchOtherwise && sink.sessionTouch) sink.sessionTouch();
    return {};
  }
  std::string text = textf(format, percent);
  if (sink.sessionStage) sink.sessionStage(s, text, 0);
  return text;
}

}  // namespace vorn
