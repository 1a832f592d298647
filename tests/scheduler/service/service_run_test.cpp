// The service in the foreground, as systemd runs it: started in a program
// folder of its own and stopped with SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "platform/fs/files.h"
#include "platform/process/process_handle.h"
#include "scheduler/service/service_fixture.h"

namespace vorn::test {
namespace {

using ServiceRun = ServiceFolder;

// The position of text in the log, or npos.
size_t at(const std::string& log, const std::string& text) { return log.find(text); }

TEST_F(ServiceRun, StartsAndStopsOnSigtermWithBeginAndEndInTheLog) {
  writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\n[Expert]\nGUITCP=8443\n");
  auto service = start({});
  ASSERT_TRUE(logShows("Web scheduling service successfully started\r\n")) << log();
  ASSERT_EQ(0, kill(service->pid(), SIGTERM));
  const EngineExit e = finish(*service);
  EXPECT_EQ(0, e.status) << e.output;

  const std::string text = log();
  const size_t begin = at(text, "Begin vorn_scheduler\r\n");
  const size_t started = at(text, "Web scheduling service successfully started\r\n");
  const size_t end = at(text, "End, vorn_scheduler\r\n");
  ASSERT_NE(std::string::npos, begin);
  ASSERT_NE(std::string::npos, end);
  EXPECT_LT(begin, started);
  EXPECT_LT(started, end);
  EXPECT_NE(std::string::npos, at(text, "Loaded \"" + dir.file("vorn.ini") + "\"\r\n"));
  EXPECT_NE(std::string::npos, at(text, "Using TCPport from INI = 8443\r\n"));
  EXPECT_NE(std::string::npos, at(text, "      SetTheServiceStatus, SERVICE_STOPPED\r\n"));
  // Every line feed of the file is stored as CR LF.
  for (size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', lf + 1))
    ASSERT_EQ('\r', text[lf - 1]) << "line ending at byte " << lf;

  const std::string reg = readIfThere(dir.file("vorn.reg"));
  EXPECT_NE(std::string::npos, reg.find("SOFTWARE\\vorn_scheduler\\TCPPort=dword:8443\n"));
  EXPECT_NE(std::string::npos,
            reg.find("SYSTEM\\CurrentControlSet\\Services\\vorn_scheduler\\Reserved\\Cmd=sz:" +
                     dir.file("vorn_scheduler") + "\n"));
  // Written by the engine's upgrade only; the scheduling loop clears it as it starts.
  EXPECT_NE(std::string::npos, reg.find("SOFTWARE\\vorn_scheduler\\Upgraded=dword:0\n"));
}

TEST_F(ServiceRun, RecordsTheFirewallRulesOnceAcrossStarts) {
  writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\n[Expert]\nGUITCP=8443\n");
  for (int i = 0; i < 2; ++i) {
    auto service = start({});
    ASSERT_TRUE(logShows("successfully started"));
    kill(service->pid(), SIGTERM);
    ASSERT_EQ(0, finish(*service).status);
    ASSERT_TRUE(platform::renamePath(dir.file("vorn_scheduler.log"), dir.file("first.log")).ok());
  }
  EXPECT_EQ("application\tvorn Application (.EXE)\t" + dir.file("vorn_scheduler") + "\tlocal-subnet\n" +
                "port\tvorn Application Port (8443) for https\ttcp/8443\tlocal-subnet\n",
            readIfThere(dir.file("vorn.firewall")));
}

TEST_F(ServiceRun, ALogAboveTenMebibytesIsRotatedAtStart) {
  writeFile(dir.file("vorn.ini"), "[Expert]\nGUITCP=8443\n");
  const std::string logPath = dir.file("vorn_scheduler.log");
  ASSERT_EQ(0, run({"-?"}).status) << "the console's key is made, so the start adds no line before the rotation";
  for (const uint64_t size : {uint64_t{10485760}, uint64_t{10485761}}) {
    SCOPED_TRACE(size);
    EXPECT_TRUE(platform::removeFileIfPresent(logPath + ".old").ok());
    writeFile(logPath, std::string(size, 'o'));
    auto service = start({});
    ASSERT_TRUE(logShows("successfully started"));
    kill(service->pid(), SIGTERM);
    ASSERT_EQ(0, finish(*service).status);
    const bool rotated = size > 10485760;
    ASSERT_TRUE(platform::pathExists(logPath + ".old")) << "above the limit at start, or once its first line is in";
    const std::string text = log();
    const std::string old = readIfThere(logPath + ".old");
    EXPECT_LT(text.size(), 100000u);
    EXPECT_NE(std::string::npos, text.find("Rotation, \"" + logPath + "\" -> \"" + logPath + ".old\"\r\n"));
    if (rotated) {
      EXPECT_EQ(size, old.size());
    } else {
      // Not rotated at start: the start's first line went into it, and the
      // next line found it above the limit.
      EXPECT_TRUE(old.compare(0, size, std::string(size, 'o')) == 0 && old.size() > size);
      EXPECT_NE(std::string::npos, old.find("------------------------------------------\r\n", size));
    }
  }
  EXPECT_NE(std::string::npos, readIfThere(dir.file("events.log")).find("vorn_scheduler\terror\t0\t1000\tRotation; "))
      << "the rotation line is an error entry, its comma a semicolon";
}

// A service that runs for months writes past the limit without a restart:
// the line that finds the log above it moves it to ".old" and starts anew.
TEST_F(ServiceRun, ALogThatGrowsPastTenMebibytesWhileRunningIsRotated) {
  writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\n[Expert]\nGUITCP=8443\n");
  const std::string logPath = dir.file("vorn_scheduler.log");
  ASSERT_EQ(0, run({"-?"}).status) << "the console's key is made, so the start adds no line before the rotation";
  const size_t size = 10485760 - 300;  // below the limit at start; its first few lines take it above
  writeFile(logPath, std::string(size, 'o'));
  auto service = start({});
  ASSERT_TRUE(logShows("Rotation, \"" + logPath + "\" -> \"" + logPath + ".old\"\r\n")) << log().size();
  ASSERT_TRUE(logShows("successfully started"));
  kill(service->pid(), SIGTERM);
  ASSERT_EQ(0, finish(*service).status);
  const std::string old = readIfThere(logPath + ".old");
  EXPECT_GT(old.size(), 10485760u);
  EXPECT_LT(old.size(), 10485760u + 1000) << "rotated at the first line that found it above the limit";
  EXPECT_EQ(0, old.compare(0, size, std::string(size, 'o')));
  EXPECT_NE(std::string::npos, old.find("Begin vorn_scheduler\r\n", size)) << "the start wrote into it first";
  EXPECT_LT(log().size(), 100000u);
}

// The engine refuses an INI that names no organization. The service that
// finds its file so after a change keeps the settings it had, says which
// key is missing, launches nothing and leaves the file as it was written.
TEST_F(ServiceRun, AnIniThatLostItsOrganizationIsNotTakenNorWrittenBack) {
  const std::string ini = dir.file("vorn.ini");
  writeFile(ini, "[Info]\norganization=acme\n[Expert]\nGUITCP=8443\n");
  auto service = start({});
  ASSERT_TRUE(logShows("Launching scheduler")) << log();
  const std::string lost = "[Info]\n[Schedule]\nschedule=0\ndelay=5\n[Expert]\nGUITCP=8443\n";
  const std::string refused = "ERROR: \"" + ini +
                              "\" names no organization (key organization of [Info] is missing): it is not taken, the "
                              "settings loaded before stay in force, and no backup starts until the file names one\r\n";
  // Written again until the loop has seen it: one written before the loop
  // noted the file's time would not be a change to it.
  bool seen = false;
  for (int i = 0; i < 30 && !seen; ++i) {
    writeFile(ini + ".tmp", lost);
    ASSERT_TRUE(platform::renamePath(ini + ".tmp", ini).ok());
    for (int j = 0; j < 100 && !seen; ++j) {
      seen = log().find(refused) != std::string::npos;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_TRUE(seen) << log();
  ASSERT_EQ(0, kill(service->pid(), SIGTERM));
  EXPECT_EQ(0, finish(*service).status);
  EXPECT_EQ(lost, readIfThere(ini)) << "never written back without its organization";
  const std::string text = log();
  size_t loaded = 0;
  for (size_t at = text.find("Loaded \""); at != std::string::npos; at = text.find("Loaded \"", at + 1)) ++loaded;
  EXPECT_EQ(1u, loaded) << text;
}

// The service runs at normal priority, every thread of it.
TEST_F(ServiceRun, EveryThreadRunsAtNormalPriority) {
  writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\n[Expert]\nGUITCP=8443\n");
  auto service = start({});
  ASSERT_TRUE(logShows("Web scheduling service successfully started\r\n")) << log();
  std::vector<platform::DirEntry> threads;
  ASSERT_TRUE(platform::listDirectory("/proc/" + std::to_string(service->pid()) + "/task", threads).ok());
  EXPECT_GE(threads.size(), 3u);
  for (const platform::DirEntry& t : threads) {
    int nice = 99;
    if (!platform::readProcessNice(std::atoi(t.name.c_str()), nice)) continue;  // a thread that ended meanwhile
    EXPECT_EQ(0, nice) << "thread " << t.name;
  }
  ASSERT_EQ(0, kill(service->pid(), SIGTERM));
  EXPECT_EQ(0, finish(*service).status);
}

// Two services on one program folder would launch every backup twice: the
// second one refuses to start and names the running one.
TEST_F(ServiceRun, ASecondServiceOnTheSameFolderRefusesToStart) {
  writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\n[Expert]\nGUITCP=8443\n");
  auto first = start({});
  ASSERT_TRUE(logShows("Web scheduling service successfully started\r\n")) << log();
  const EngineExit second = run({});
  EXPECT_EQ(1, second.status);
  EXPECT_NE(std::string::npos, second.output.find("already runs")) << second.output;
  EXPECT_NE(std::string::npos, second.output.find("(pid " + std::to_string(first->pid()) + ")")) << second.output;
  ASSERT_EQ(0, kill(first->pid(), SIGTERM));
  EXPECT_EQ(0, finish(*first).status);
  // The first one's lock goes with it: the next start runs.
  ASSERT_TRUE(platform::renamePath(dir.file("vorn_scheduler.log"), dir.file("first.log")).ok());
  auto next = start({});
  ASSERT_TRUE(logShows("Web scheduling service successfully started\r\n")) << log();
  ASSERT_EQ(0, kill(next->pid(), SIGTERM));
  EXPECT_EQ(0, finish(*next).status);
}

}  // namespace
}  // namespace vorn::test
