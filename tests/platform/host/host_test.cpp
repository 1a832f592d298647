/*
 * Checks what the platform layer reports about the machine it runs on: system name, memory,
 * mounts, identity, processes and usable processors. Rule tests hand fixed text or numbers to the
 * parsing functions, so rare inputs are covered whatever the host. Their live counterparts call
 * the functions that read the running system and compare them with shell commands, /proc or each
 * other. The tests share no state, and the one that narrows its processor mask does so on a thread
 * of its own.
 */
#include "platform/host/host.h"
#include "platform/fs/mounts.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "platform/host/identity.h"
#include "platform/process/processes.h"
#include "support/test_support.h"

using namespace platform;

// The name is ID with its first letter raised, then VERSION_ID, with dots and dashes turned into
// underscores: opensuse-leap and 15.5 give Opensuse_leap_15_5. Without an ID the kernel name and
// its two version numbers take over, even when VERSION_ID is present.
TEST(PlatformHost, OsNameRule) {
  struct Case {
    const char* osRelease;
    const char* expected;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n",
       "Debian_12"},
      {"NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"22.04\"\n", "Ubuntu_22_04"},
      {"ID=\"opensuse-leap\"\nVERSION_ID='15.5'\n", "Opensuse_leap_15_5"},
      {"  ID=arch\nBUILD_ID=rolling\n", "Arch"},           // rolling: no VERSION_ID
      {"ID_LIKE=debian\nVERSION_ID=12\n", "Linux_6_1"},     // ID_LIKE is not ID
      {"", "Linux_6_1"},                                    // no os-release at all
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, osNameFrom(c.osRelease, "Linux", 6, 1)) << c.osRelease;
}

TEST(PlatformHost, MachineBits) {
  EXPECT_EQ(64, machineBits("x86_64"));
  EXPECT_EQ(64, machineBits("aarch64"));
  EXPECT_EQ(32, machineBits("i686"));
  EXPECT_EQ(32, machineBits("armv7l"));
}

TEST(PlatformHost, MemoryInfoFallsBackWithoutMemAvailable) {
  MemoryInfo m;
  // MemFree differs widely from MemAvailable here, so taking the wrong one would show.
  ASSERT_TRUE(parseMemoryInfo("MemTotal: 2048000 kB\nMemFree: 1000 kB\nMemAvailable: 1024000 kB\n"
                              "SwapTotal: 4096 kB\nSwapFree: 2048 kB\n",
                              m));
  EXPECT_EQ(2048000u, m.totalKB);
  EXPECT_EQ(1024000u, m.availableKB);
  EXPECT_EQ(2048u, m.swapFreeKB);
  EXPECT_EQ(4096u, m.swapTotalKB);
  // An old kernel without MemAvailable: free + buffers + cached.
  ASSERT_TRUE(parseMemoryInfo("MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 5 kB\nCached: 20 kB\n", m));
  // 10 + 5 + 20. The struct still held 1024000 from the first parse, so a value left over would
  // fail here.
  EXPECT_EQ(35u, m.availableKB);
  EXPECT_FALSE(parseMemoryInfo("garbage\n", m));
}

TEST(PlatformHost, CpuModelNameAgreesWithCpuinfo) {
  // The "model" line comes first and must not be taken for "model name"; the blanks after the
  // value are trimmed.
  EXPECT_EQ("AMD EPYC 7B13", cpuModelNameFrom("processor\t: 0\nvendor_id\t: AuthenticAMD\n"
                                              "model\t\t: 1\nmodel name\t: AMD EPYC 7B13  \n"));
  EXPECT_EQ("", cpuModelNameFrom("processor\t: 0\nBogoMIPS\t: 50.00\n"));  // ARM shows none
  std::string expected;
  // Only the first processor's line counts. Where cpuinfo has no such line the expected text stays
  // empty, and cpuModelName must be empty too.
  vorn::test::runShell("sed -n 's/^model name[[:space:]]*: *//p' /proc/cpuinfo | head -n1 | sed 's/[[:space:]]*$//'",
                       &expected);
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(expected, cpuModelName());
}

TEST(PlatformHost, BootTimeAgreesWithUptime) {
  int64_t boot = bootTimeEpoch();
  ASSERT_GT(boot, 0);
  std::string uptime = vorn::test::readFile("/proc/uptime");
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  // stod stops at the first blank, so only the uptime is read and not the idle time after it. The
  // five seconds absorb rounding and the time between the readings.
  EXPECT_NEAR(static_cast<double>(now - boot), std::stod(uptime), 5.0);
}

TEST(PlatformHost, LocalVolumeRule) {
  auto mounts = parseMounts(
      "proc /proc proc rw 0 0\n"
      "sysfs /sys sysfs rw 0 0\n"
      "tmpfs /dev/shm tmpfs rw 0 0\n"
      "/dev/vda / ext4 rw 0 0\n"
      "/dev/sdb1 /mnt/my\\040backup\\134disk xfs rw 0 0\n"
      "server:/export /mnt/nfs nfs4 rw 0 0\n"
      "/dev/loop3 /snap/core/1 squashfs ro 0 0\n"
      "tank/home /home zfs rw 0 0\n"
      "overlay /var/lib/docker/x/merged overlay rw 0 0\n");
  ASSERT_EQ(9u, mounts.size());
  // The mount table writes a blank as \040 and a backslash as \134, both octal.
  EXPECT_EQ("/mnt/my backup\\disk", mounts[4].mountPoint);
  // zfs is in this list and yet /home must be listed, while squashfs is absent from it and
  // /snap/core/1 must still be left out. The list alone therefore cannot decide.
  std::vector<std::string> nodev = {"proc", "sysfs", "tmpfs", "nfs4", "overlay", "zfs"};
  std::vector<std::string> listed;
  for (const auto& m : mounts)
    if (isLocalVolume(m, nodev)) listed.push_back(m.mountPoint);
  EXPECT_EQ((std::vector<std::string>{"/", "/mnt/my backup\\disk", "/home"}), listed);
  // Without /proc/filesystems the source decides.
  listed.clear();
  for (const auto& m : mounts)
    if (isLocalVolume(m, {})) listed.push_back(m.mountPoint);
  EXPECT_EQ((std::vector<std::string>{"/", "/mnt/my backup\\disk", "/home"}), listed);
}

TEST(PlatformHost, LocalVolumesOfThisMachineHoldNoPseudoFileSystem) {
  std::vector<std::string> volumes;
  ASSERT_EQ(0u, listLocalVolumes(volumes));
  std::vector<MountEntry> mounts;
  ASSERT_EQ(0u, readMounts(mounts));
  // The volumes come back as paths only, so their types are looked up by mount point in the full
  // table.
  for (const auto& v : volumes)
    for (const auto& m : mounts)
      if (m.mountPoint == v) {
        EXPECT_TRUE(m.type != "proc" && m.type != "sysfs" && m.type != "tmpfs") << v;
      }
}

TEST(PlatformHost, IpAddressText) {
  for (const char* good : {"203.0.113.7", "2001:db8::1", "::1", "::ffff:192.0.2.1"})
    EXPECT_TRUE(isIpAddress(good)) << good;
  // The whole text must be an address: a trailing blank, a zone or a prefix length spoils it.
  for (const char* bad : {"", "1.2.3", "256.1.1.1", "1.2.3.4 ", "example.com", "2001:db8::1%eth0", "1.2.3.4/24"})
    EXPECT_FALSE(isIpAddress(bad)) << bad;
}

// The identity the engine starts from, against the system's own answers.
TEST(PlatformIdentity, AgreesWithTheSystem) {
  std::string user, host, domain;
  ASSERT_EQ(0, vorn::test::runShell("id -un | tr -d '\\n'", &user));
  ASSERT_EQ(0, vorn::test::runShell("cut -d. -f1 /proc/sys/kernel/hostname | tr -d '\\n'", &host));
  ASSERT_EQ(0, vorn::test::runShell("tr -d '\\n' < /proc/sys/kernel/domainname", &domain));
  EXPECT_EQ(user, userName());
  EXPECT_EQ(host, hostName());
  EXPECT_EQ(user == "root", isRoot());
  // Exact agreement is required only when the kernel has a domain set; otherwise any answer
  // without the placeholder passes.
  if (domain != "(none)" && !domain.empty()) {
    EXPECT_EQ(domain, domainName());
  } else {
    EXPECT_EQ(std::string::npos, domainName().find("(none)"));  // the kernel's "no domain" is no name
  }
}

TEST(PlatformProcesses, StatParsingSurvivesOddCommandNames) {
  uint64_t ticks = 0;
  // The command name may hold blanks and parentheses, so fields are counted from the last closing
  // one. User and system time are then 17 + 5 = 22.
  ASSERT_TRUE(parseProcStat("42 (a) b (c)) S 1 42 42 0 -1 4194560 100 0 0 0 17 5 0 0 20 0 1 0 100", ticks));
  EXPECT_EQ(22u, ticks);
  EXPECT_FALSE(parseProcStat("42 (short) S 1", ticks));
  uint64_t started = 0;
  ASSERT_TRUE(parseProcStartTicks("42 (a) b (c)) S 1 42 42 0 -1 4194560 100 0 0 0 17 5 0 0 20 0 1 0 100", started));
  EXPECT_EQ(100u, started);
  // This line ends one field before the start time, which must fail and not read as zero.
  EXPECT_FALSE(parseProcStartTicks("42 (a) S 1 42 42 0 -1 4194560 100 0 0 0 17 5 0 0 20 0 1 0", started));
  // One process is named for good by its pid and start time.
  const uint64_t own = processStartTicks(static_cast<int>(getpid()));
  EXPECT_NE(0u, own);
  EXPECT_EQ(own, processStartTicks(static_cast<int>(getpid())));
  EXPECT_EQ(0u, processStartTicks(-1));
  // Ages follow the starts: the first process is no younger than this one.
  const int64_t ownAge = processAgeSeconds(static_cast<int>(getpid()));
  EXPECT_GE(ownAge, 0);
  // The own age is taken first, so time passing between the calls can only widen the gap in the
  // right direction.
  EXPECT_GE(processAgeSeconds(1), ownAge);
  EXPECT_EQ(-1, processAgeSeconds(-1));
  // 100 + 10 + 50 + 1000. The 7 is guest time, which the kernel already counts in user time, and
  // the cpu0 line is part of the total.
  EXPECT_EQ(1160u, parseSystemCpuTicks("cpu  100 10 50 1000 0 0 0 0 7 0\ncpu0 1 1 1 1\n"));
}

TEST(PlatformHost, UsableProcessorsRule) {
  struct Case {
    int maskCount;
    long online;
    unsigned expected;
  } cases[] = {
      {2, 8, 2},    // pinned to two of eight: the pinned count
      {8, 8, 8},    // free to run anywhere
      {-1, 8, 8},   // mask unreadable: the processors online
      {0, 4, 4},    // an empty reading is no answer either
      {-1, -1, 1},  // nothing known: one
      {0, 0, 1},
  };
  // A positive mask count wins, then a positive online count, then one, so the result is never
  // zero.
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, usableProcessorsFrom(c.maskCount, c.online)) << c.maskCount << " " << c.online;
}

TEST(PlatformHost, UsableProcessorsFollowTheAffinityMask) {
  std::string nproc;
  vorn::test::runShell("nproc", &nproc);  // nproc counts the mask the test runs under
  EXPECT_EQ(static_cast<unsigned>(std::stoul(nproc)), usableProcessors());
  // A thread pinned to one processor sees one, whatever the machine has.
  unsigned seen = 0;
  std::thread pinned([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(0, sched_getaffinity(0, sizeof set, &set));
    // Processor 0 may lie outside the allowed mask, so the first permitted one is used.
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(0, sched_setaffinity(0, sizeof set, &set));
    // A failed assertion above leaves only the lambda; seen then stays 0 and the check after the
    // join fails.
    seen = usableProcessors();
  });
  pinned.join();
  EXPECT_EQ(1u, seen);
}
