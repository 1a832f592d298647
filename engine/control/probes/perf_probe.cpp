/*
 * Measures write and read speed in the configured vault folders. perf_report picks the folders,
 * runFolder repeats perf_test_file for each and gathers the rates in two Figures, and the minimum,
 * average and maximum are printed once all passes of a folder are done.
 */
#include "engine/control/probes/perf_probe.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include "engine/control/args/arguments.h"
#include "engine/foundation/config/own_files.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

constexpr size_t kTestBlock = 1 << 20;
constexpr int kPasses = 100;
// Megabits in the test block: 8 * 1,048,576 bits over 1024 * 1024.
constexpr double kBlockBits = 8388608.0;
constexpr const char* kIntroduction = "\nThis test does a 1Mb write then read, serially 100 times.\n\n";

using SteadyClock = std::chrono::steady_clock;

// A block that takes 0.5 s gives 8388608 / 0.5 / 1024 / 1024 = 16 Mb/s. An interval the clock
// cannot measure gives 0 instead of a division by zero.
double rateOf(SteadyClock::time_point start) {
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  return seconds > 0 ? kBlockBits / seconds / 1024 / 1024 : 0;
}

struct Figures {
  double min = 0, max = 0, sum = 0;
  // Pass 0 sets both limits; otherwise min would stay at its initial 0. A failed pass comes in as
  // rate 0 and so lowers the minimum and the average.
  void add(int pass, double rate) {
    if (pass == 0 || rate < min) min = rate;
    if (pass == 0 || rate > max) max = rate;
    sum += rate;
  }
};

void runFolder(const char* label, const std::string& folder) {
  Figures write, read;
  std::string usingText;
  for (int pass = 0; pass < kPasses; ++pass) {
    double w = 0, r = 0;
    perf_test_file(pass, folder, w, r, usingText);
    write.add(pass, w);
    read.add(pass, r);
  }
  std::printf("%s\t%s\n\tUsing:\t%s\n\tWrite:\t%10.3f Mb/s min\n\t\t%10.3f Mb/s average\n\t\t%10.3f Mb/s max\n"
              "\tRead: \t%10.3f Mb/s min\n\t\t%10.3f Mb/s average\n\t\t%10.3f Mb/s max\n"
              "\t\t(file might be cached if read significantly faster then write)\n",
              label, folder.c_str(), usingText.c_str(), write.min, write.sum / kPasses, write.max, read.min,
              read.sum / kPasses, read.max);
}

}  // namespace

void perf_test_file(int pass, const std::string& folder, double& writeRate, double& readRate, std::string& usingText) {
  writeRate = readRate = 0;
  // Static, so it is seeded once and its sequence runs on, giving each pass new data.
  static std::mt19937 random(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::string block(kTestBlock, '\0');
  // Steps of 4 fill the block exactly, as 1,048,576 is a multiple of 4.
  for (size_t i = 0; i < block.size(); i += 4) {
    const uint32_t value = random();
    std::memcpy(&block[i], &value, 4);
  }
  // No drive letters to map: the folder itself, ending in its separator.
  usingText = !folder.empty() && folder.back() == '/' ? folder : folder + "/";
  char name[32];
  std::snprintf(name, sizeof name, "testperf%04d.dat", pass);
  const std::string path = usingText + name;

  auto start = SteadyClock::now();
  platform::FileHandle out;
  if (out.open(path, platform::OpenMode::kCreateAlways) != 0) return;
  const bool written = out.write(block.data(), block.size());
  // The close belongs to the timed span and is evaluated first, so the file is closed even after a
  // failed write.
  if (out.close() == 0 && written) writeRate = rateOf(start);

  start = SteadyClock::now();
  platform::FileHandle in;
  if (in.open(path, platform::OpenMode::kRead) == 0) {
    const int64_t n = in.read(block.data(), block.size());
    (void)in.close();  // read only: a failed close loses nothing
    // A short read, as after an incomplete write, leaves the read rate at 0.
    if (n == static_cast<int64_t>(block.size())) readRate = rateOf(start);
  }
  removeOwnFile(path);
}

void perf_report(const SettingsConfig& config) {
  bool auxiliary = false;
  if (config.doauxiliary != 0 && !config.auxiliary.empty()) {
    std::printf("%s", kIntroduction);
    runFolder("Auxiliary Vault", config.auxiliary);
    auxiliary = true;
  }
  if (config.dolocal != 0 && !config.vault.empty()) {
    // The introduction is printed once, by whichever folder is tested first.
    std::printf("%s", auxiliary ? "\n" : kIntroduction);
    runFolder("Local Vault", config.vault);
  }
  std::fflush(stdout);
}

int option_perf(Settings& s, const std::vector<std::string>&) {
  perf_report(s.config);
  return kResultUnchanged;
}

}  // namespace vorn
