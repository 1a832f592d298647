// A stand-in for the engine, copied into a test's program folder under the
// engine's name. Each run appends "nice=<its nice value> <arguments>" to
// fake_engine.calls beside it, then follows the script for its first
// argument ("fake_engine.upload" for "-upload"), or fake_engine.script when
// there is none. Script lines:
//   print TEXT      TEXT and a line feed on standard output
//   fill N          N bytes of filler lines
//   sleep MS        sleep
//   hang            sleep until stopped, touching nothing
//   ignoreterm      SIGTERM is ignored from here on
//   grandchild MS   a child that keeps standard output open for MS, then
//                   writes "grandchild done" and ends
//   ioclass         "io=idle" or "io=other": its I/O priority class
//   exit N          end with the engine's code N (its exit status, as the
//                   engine gives it)
// SIGTERM otherwise ends it with 717, as it ends the engine.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/exit_status.h"

namespace {

std::string folderOfSelf() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/'));
}

int niceFromProc() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  std::string field;
  for (int i = 3; i <= 19; ++i) fields >> field;
  return std::atoi(field.c_str());
}

void record(const std::string& folder, int argc, char** argv) {
  std::string line = "nice=" + std::to_string(niceFromProc());
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  line += "\n";
  const int fd = open((folder + "/fake_engine.calls").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    if (write(fd, line.data(), line.size()) < 0) std::perror("fake_engine.calls");
    close(fd);
  }
}

void onTerm(int) { _exit(platform::exitStatusOfResult(platform::code(platform::Result::Closed))); }

void sleepMs(long ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

void grandchild(long ms) {
  std::fflush(stdout);
  if (fork() == 0) {
    sleepMs(ms);
    std::printf("grandchild done\n");
    std::fflush(stdout);
    _exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGTERM, onTerm);
  // The service starts an engine with the stop signals blocked; the engine
  // lets them through once its handlers are in place, and so does this, after
  // recording its call: a run the service stopped while it was still starting
  // (a short limit on a loaded machine) is still on record as started, its
  // stop held back until then.
  const std::string folder = folderOfSelf();
  record(folder, argc, argv);
  sigset_t stops;
  sigemptyset(&stops);
  for (int stop : {SIGINT, SIGHUP, SIGTERM}) sigaddset(&stops, stop);
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
  std::string name = argc > 1 ? std::string(argv[1]) : std::string();
  if (!name.empty() && name[0] == '-') name.erase(0, 1);
  std::ifstream script(folder + "/fake_engine." + name);
  if (name.empty() || !script) script = std::ifstream(folder + "/fake_engine.script");
  std::string line;
  while (std::getline(script, line)) {
    const size_t blank = line.find(' ');
    const std::string word = line.substr(0, blank);
    const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (word == "print") {
      std::printf("%s\n", rest.c_str());
    } else if (word == "fill") {
      for (long left = std::atol(rest.c_str()); left > 0; left -= 100)
        std::printf("%s\n", std::string(static_cast<size_t>(left < 100 ? left : 99), 'x').c_str());
    } else if (word == "sleep") {
      std::fflush(stdout);
      sleepMs(std::atol(rest.c_str()));
    } else if (word == "hang") {
      std::fflush(stdout);
      for (;;) pause();
    } else if (word == "ignoreterm") {
      signal(SIGTERM, SIG_IGN);
    } else if (word == "grandchild") {
      grandchild(std::atol(rest.c_str()));
    } else if (word == "ioclass") {
      // ioprio_get(IOPRIO_WHO_PROCESS, self): the class is above bit 13, 3 idle.
      const long io = syscall(SYS_ioprio_get, 1, 0);
      std::printf("%s\n", io >= 0 && (io >> 13) == 3 ? "io=idle" : "io=other");
    } else if (word == "exit") {
      std::fflush(stdout);
      return platform::exitStatusOfResult(std::atoi(rest.c_str()));
    }
  }
  return 0;
}
