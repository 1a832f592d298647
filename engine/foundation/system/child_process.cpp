/*
 * Runs other programs as children and turns what happens to them into one int: the child's own
 * exit code, or one of the kChild codes when it was cancelled, timed out, was ended by a signal or
 * failed. runCommandCaptured does the work: it spawns the child, reads its output to the end, then
 * waits for its exit. The remaining entry points that start a program only choose the arguments
 * and options for it. With a stop flag given, both waiting phases are cut into short slices so
 * that the flag is noticed before the deadline.
 */
#include "platform/result_codes.h"
#include "engine/foundation/system/child_process.h"

#include <cstdio>

#include "engine/foundation/config/secure_wipe.h"
#include "engine/foundation/log/logger.h"
#include "platform/fs/files.h"
#include "platform/process/spawn.h"

namespace vorn {

namespace {

constexpr const char* kImagingStage = "imaging disk(s)";
// How much of the output before a chunk is kept for finding a progress mark
// that a chunk boundary cut in two, whatever the output limit.
constexpr size_t kProgressTail = 256;
constexpr int kSchedulerTimeLimit = 120;
// How often a stop flag is looked at while waiting for a child.
constexpr auto kStopPoll = std::chrono::milliseconds(100);

// The stage is announced only at 0 percent. Each callback may be empty, and saveStatus comes last
// so that it runs after the other two have been told.
void reportProgress(Settings& settings, const ImagingProgressSink& sink, int percent) {
  if (percent == 0 && sink.sessionStage) sink.sessionStage(settings, kImagingStage, 0);
  if (sink.imagingPercent) sink.imagingPercent(settings, percent);
  if (sink.saveStatus) sink.saveStatus(settings);
}

bool flagRaised(const std::atomic<int32_t>* stopFlag) { return stopFlag && stopFlag->load() != 0; }

// The next wait's end: the deadline, or sooner when a stop flag is watched.
platform::Deadline waitSlice(platform::Deadline deadline, const std::atomic<int32_t>* stopFlag) {
  if (!stopFlag) return deadline;
  auto next = std::chrono::steady_clock::now() + kStopPoll;
  return next < deadline ? next : deadline;
}

// Waits for the child's end as waitChild does, looking at the stop flag.
int waitForEnd(platform::ChildProcess& child, platform::Deadline deadline, const std::atomic<int32_t>* stopFlag,
               platform::ExitStatus& status) {
  for (;;) {
    // The child's end is looked at before the flag, so a child that has already exited gives its
    // real status even if a stop was just asked for.
    if (platform::waitChild(child, waitSlice(deadline, stopFlag), status)) return 0;
    if (flagRaised(stopFlag)) return kChildCancelled;
    if (std::chrono::steady_clock::now() >= deadline) return kChildTimedOut;
  }
}

int resultOf(const platform::ExitStatus& status) {
  if (status.exited) return status.exitCode;
  return status.signal ? kChildSignalled : kChildFailed;
}

}  // namespace

// Takes the last "%)." in the text and the nearest "(" before it: "( 42%)." gives 42, and
// "(42.7%)." also gives 42 because reading stops at the first non-digit. No mark, no digits or a
// value above 100 gives -1.
int findProgressPercent(std::string_view text) {
  size_t mark = text.rfind("%).");
  if (mark == std::string_view::npos) return -1;
  size_t open = text.rfind('(', mark);
  if (open == std::string_view::npos) return -1;
  size_t i = open + 1;
  while (i < mark && text[i] == ' ') ++i;
  int percent = 0, digits = 0;
  // Four digits at most keep the sum from overflowing on a long run of digits.
  for (; i < mark && text[i] >= '0' && text[i] <= '9' && digits < 4; ++i, ++digits)
    percent = percent * 10 + (text[i] - '0');
  if (digits == 0 || percent > 100) return -1;
  return percent;
}

int readCommandOutput(Settings& settings, platform::ChildProcess& child, std::string& output, size_t limit,
                      bool progress, std::chrono::steady_clock::time_point deadline,
                      const std::atomic<int32_t>* stopFlag) {
  output.clear();
  const ImagingProgressSink sink = progress ? settings.run.sinks.imaging : ImagingProgressSink{};
  std::string tail, chunk;
  int lastPercent = -1;
  for (;;) {
    if (flagRaised(stopFlag)) return kChildCancelled;
    switch (platform::readChildOutput(child, chunk, waitSlice(deadline, stopFlag))) {
      case platform::ReadStatus::End: return 0;
      case platform::ReadStatus::TimedOut:
        // A slice that ended before the deadline only means it is time to look at the flag again.
        if (stopFlag && std::chrono::steady_clock::now() < deadline) continue;
        return kChildTimedOut;
      case platform::ReadStatus::Failed: return kChildFailed;
      case platform::ReadStatus::Data: break;
    }
    // Output past the limit is dropped, but reading goes on to the end. With a limit of 32767 and
    // 32000 bytes held, a chunk of 1000 adds 767.
    if (output.size() < limit) output.append(chunk, 0, std::min(chunk.size(), limit - output.size()));
    if (!progress) continue;
    tail += chunk;
    int percent = findProgressPercent(tail);
    // The tail still holds marks already seen, so an unchanged percentage is not reported again.
    if (percent >= 0 && percent != lastPercent) {
      reportProgress(settings, sink, percent);
      lastPercent = percent;
    }
    // Trimmed only after the search, so a chunk longer than the tail is still searched whole.
    if (tail.size() > kProgressTail) tail.erase(0, tail.size() - kProgressTail);
  }
}

int runCommandCaptured(Settings& settings, const std::vector<std::string>& argv, std::string& output,
                       const ChildOptions& options) {
  output.clear();
  platform::SpawnRequest request;
  request.argv = argv;
  request.workingFolder = options.workingFolder;
  request.detach = options.detach;
  request.environment = options.environment;
  platform::ChildProcess child;
  const uint32_t started = platform::spawnChild(request, child);
  // Wiped before the result is checked, so the request's copies of the environment entries are
  // cleared after a failed start too.
  for (std::string& entry : request.environment) secureWipe(entry);
  if (started != 0) return platform::code(platform::Result::Failed);
  // A detached child is not waited for: output stays empty, and the time limit and stop flag have
  // no effect.
  if (options.detach) return 0;

  // One deadline covers both reading and waiting; time spent on output is not granted again.
  auto deadline = platform::deadlineAfter(options.timeLimitSeconds);
  int rc = readCommandOutput(settings, child, output, options.outputLimit, options.progress, deadline,
                             options.stopFlag);
  platform::ExitStatus status;
  // A child can close its output and keep running, so the end of output does not yet give an exit
  // status.
  if (rc == 0) rc = waitForEnd(child, deadline, options.stopFlag, status);
  if (rc == 0) return resultOf(status);
  (void)platform::stopChild(child, std::chrono::milliseconds(options.killGraceMilliseconds));  // ended either way
  return rc;
}

// Runs in the root folder and drops the output; callers get only the result.
int runSystem32Command(Settings& settings, const std::vector<std::string>& argv, int timeLimitSeconds) {
  ChildOptions options;
  options.workingFolder.assign(1, '/');
  options.outputLimit = 32767;
  options.timeLimitSeconds = timeLimitSeconds;
  std::string discarded;
  return runCommandCaptured(settings, argv, discarded, options);
}

int startScheduler(Settings& settings) {
  std::string program = platform::joinPath(settings.config.path, settings.config.baseName + "_scheduler");
  if (!platform::statPath(program).exists) return 1;
  ChildOptions options;
  options.workingFolder = settings.config.path;
  options.timeLimitSeconds = kSchedulerTimeLimit;
  std::string output;
  return runCommandCaptured(settings, {program, "-s"}, output, options);
}

// The shell parses commandLine, so any quoting must already be in it.
int runShellCommand(Settings& settings, const std::string& commandLine, std::string& output,
                    const ChildOptions& options) {
  return runCommandCaptured(settings, {"/bin/sh", "-c", commandLine}, output, options);
}

int checkUpgradePrerequisites(Settings& settings) {
  (void)settings;
  logMessage(nullptr, kLogDebug, "upgrade prerequisites: none needed on this platform");
  std::printf("%d\n", 0);
  std::fflush(stdout);
  return 0;
}

}  // namespace vorn
