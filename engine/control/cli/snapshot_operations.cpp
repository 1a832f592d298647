// "-plugins" (the writer inventory vss.db) and "-vss" (the snapshot
// self-test).
#include <cstdio>

#include "engine/control/run/end_vss.h"
#include "engine/control/cli/operations.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/own_files.h"
#include "engine/selection/snapshots/snapshot_path.h"
#include "engine/selection/snapshots/snapshot_session.h"
#include "engine/selection/snapshots/vss_probe.h"
#include "platform/fs/file_copy.h"
#include "platform/fs/files.h"
#include "platform/process/program.h"

namespace vorn {

namespace {

void say(const std::string& line) { std::printf("%s\n", line.c_str()); }

std::string cacheFile(const Settings& s, const char* name) {
  if (!s.config.cache.empty() && s.config.cache.back() == '/') return s.config.cache + name;
  return s.config.cache + "/" + name;
}

// Copies the file to the destination: 0, or the Windows error.
uint32_t copyTo(const std::string& from, const std::string& to) {
  return platform::copyFileAtomic(from, to, false);
}

// One copy before the snapshot; ableTail ends the line of a copy that
// worked.
void liveCopy(const std::string& file, const char* kind, const char* ableTail, const std::string& destination) {
  if (const uint32_t rc = copyTo(file, destination); rc == 0) {
    say(std::string("VSS before-test was ABLE to open original ") + kind + " file [" + file + "]" + ableTail);
    removeOwnFile(destination);
  } else {
    say(std::string("VSS before-test was unable to open original ") + kind + " file [" + file +
        "] as expected with code [" + std::to_string(rc) + "]");
  }
}

// The copies before the snapshot: Linux file locks are advisory, so the
// "locked" file can be read live, which its line says.
void liveCopies(const std::string& locked, const std::string& inUse, const std::string& destination) {
  liveCopy(locked, "locked", " and thats really unexpected", destination);
  liveCopy(inUse, "in-use", " as expected", destination);
}

// Which volumes the snapshot copied and which it could not: a test that
// passes on one volume says nothing of the others.
void volumeLines() {
  for (const SnapshotVolume& v : vssState().volumes) {
    if (v.volumePath.empty()) continue;
    const bool copied = v.copyDevice != 0 && v.devicePath != v.volumePath;
    say(std::string(copied ? "VSS can snapshot volume [" : "VSS cannot snapshot volume [") + v.volumePath + "]");
  }
}

// A copy from the snapshot that failed: printed, and an Error of the job,
// which ends with the count of them as its code.
int copyFailed(const std::string& line) {
  say(line);
  logMessage(nullptr, kLogError, "%s", line.c_str());
  return 1;
}

// One copy from the snapshot; 1 when it failed. A file whose volume has no
// copy cannot be tested: reading it live proves nothing.
int snapshotCopy(const std::string& file, const char* kind, const std::string& destination) {
  if (snapshotCopyDevice(file) == 0)
    return copyFailed(std::string("VSS snapshot test could not open a snapshot of ") + kind + " file [" + file +
                      "]: the volume this file resides on is not part of the snapshot");
  const std::string source = snapshotPathOf(file);
  const uint32_t rc = copyTo(source, destination);
  if (rc == 0) {
    say(std::string("VSS snapshot test was ABLE to open snapshot of ") + kind + " file [" + source + "] as expected");
    removeOwnFile(destination);
    return 0;
  }
  return copyFailed(std::string("VSS snapshot test was unable to open snapshot of ") + kind + " file [" + source +
                    "] code [" + std::to_string(rc) +
                    "] - either VSS open failed or the volume this file resides is not part of snapshot");
}

}  // namespace

// The self-test: two files in the cache folder, copied live, then from the
// snapshot, after a line for each volume saying whether it was copied. The
// job ends with the number of snapshot copies that failed or could not be
// made as its errors: a test whose copies fail, or whose cache folder is on
// a volume without a copy, does not pass. The job end's code, which its
// return-code line and exit line said.
[[nodiscard]] int testVSS(Settings& s) {
  const int32_t debug = s.config.debug;
  s.config.debug = 1;
  say("VSS TEST BEGIN");
  const std::string locked = cacheFile(s, "vss.lck"), inUse = cacheFile(s, "vssO.lck"),
                    destination = cacheFile(s, "vssD.lck");
  for (const std::string* f : {&locked, &inUse, &destination}) removeOwnFile(*f);
  std::string content = locked;
  content.resize(65534, '\0');
  const bool made = platform::writeFileAtomic(locked, content).ok() && platform::writeFileAtomic(inUse, content).ok();
  if (made) liveCopies(locked, inUse, destination);
  say("Firing up VSS");
  if (s.config.vss != 0 && BeginVSS(s) == 0) logMessage(nullptr, kLogDebug, "returned Success from BeginVSS");
  volumeLines();
  int failed = 0;
  if (made) {
    failed += snapshotCopy(inUse, "in-use", destination);
    removeOwnFile(destination);
    failed += snapshotCopy(locked, "locked", destination);
    for (const std::string* f : {&locked, &destination, &inUse}) removeOwnFile(*f);
  } else {
    failed = copyFailed("VSS test could not create its test files in [" + s.config.cache + "]");
  }
  const int code = EndVSS(s, failed, true, false);
  std::printf("\n");  // the job end's return-code line has no line end of its own
  say("VSS TEST END");
  s.config.debug = debug;
  return code;
}

// The code is the job end's, said in its return-code line: it is not said
// again here.
int vssOperation(EngineRun& run) {
  Settings& s = run.settings;
  const int r = testVSS(s);
  if (r != 0)
    std::printf("problem encountered during VSS test\n");
  else
    std::printf("VSS test successful\n");
  (void)status_session_stage(s.run, "completed", r);  // a failure is logged there
  return r;
}

int pluginsOperation(EngineRun& run) {
  Settings& s = run.settings;
  s.config.doremote = 0;
  logMessage(nullptr, kLogDebug, "co(): start");
  // A failure is logged there.
  (void)status_session_start(s, "Querying Windows for VSS System Components", "querying VSS");
  logMessage(nullptr, kLogDebug, "probePlugins(): continuing");
  const int r = probePlugins(s, platform::programFolder(), true, s.config.vss);
  logMessage(nullptr, kLogDebug, "probePlugins(): wrapping up");
  (void)status_session_stage(s.run, "done", 0);  // a failure is logged there
  logMessage(nullptr, kLogDebug, "probePlugins(): returned %d", r);
  (void)status_session_stage(s.run, "completed", 0);  // a failure is logged there
  return run.result;
}

}  // namespace vorn
