/*
 * Gives each test a folder where the fake engine passes for the installed one. Set-up copies the
 * program in and points the settings and the service log at that folder; a test then writes
 * scripts, starts runs and reads back the calls and the log, all through files there. Tear-down
 * waits for engine threads still running, since they use the folder.
 */
#include "scheduler/engine_control/fake_engine_fixture.h"

#include <sys/stat.h>

#include "platform/fs/files.h"
#include "scheduler/engine_control/engine_process.h"
#include "scheduler/service/service_log.h"

namespace vorn::test {

void FakeEngineFolder::SetUp() {
  installFake(dir.path());
  settings.config.path = dir.path();
  settings.config.baseName = "vorn";
  service::setServiceLogFile(dir.file("vorn_scheduler.log"));
  service::setServiceEventLog(false);
}

void FakeEngineFolder::TearDown() {
  // Spawn threads of this test end before its folder goes.
  EXPECT_TRUE(service::waitEngineSpawns(std::chrono::seconds(60)));
}

void FakeEngineFolder::installFake(const std::string& folder) {
  const std::string program = folder + "/vorn";
  // A copy, not a link: the fake finds its scripts beside the file that /proc/self/exe names, and
  // a symbolic link would lead back to the build folder.
  writeFile(program, readFile(builtProgram("fake_engine")));
  chmod(program.c_str(), 0755);
}

void FakeEngineFolder::script(const std::string& name, const std::string& lines) {
  writeFile(dir.file("fake_engine." + name), lines);
}

std::string FakeEngineFolder::calls() const {
  // Stays empty when no engine has run and the file does not exist yet.
  std::string text;
  (void)platform::readWholeFile(dir.file("fake_engine.calls"), text);
  return text;
}

std::string FakeEngineFolder::log() const {
  std::string text;
  (void)platform::readWholeFile(dir.file("vorn_scheduler.log"), text);
  return text;
}

std::unique_ptr<platform::ChildProcess> FakeEngineFolder::startUntil(const std::string& program,
                                                                     const std::vector<std::string>& args,
                                                                     const std::string& ready) {
  platform::SpawnRequest request;
  request.argv.push_back(program);
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  auto child = std::make_unique<platform::ChildProcess>();
  EXPECT_EQ(0u, platform::spawnChild(request, *child));
  std::string seen;
  EXPECT_TRUE(readUntil(*child, ready, seen)) << seen;
  return child;
}

bool readUntil(platform::ChildProcess& child, const std::string& text, std::string& seen) {
  // One deadline covers all the reads, so a child that keeps writing without the text cannot
  // prolong the wait.
  const platform::Deadline deadline = platform::deadlineAfter(kPatienceSeconds);
  std::string chunk;
  while (seen.find(text) == std::string::npos) {
    if (platform::readChildOutput(child, chunk, deadline) != platform::ReadStatus::Data) return false;
    seen += chunk;
  }
  return true;
}

}  // namespace vorn::test
