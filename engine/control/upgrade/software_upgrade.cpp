/*
 * Decides whether an upgrade is due, has the package fetched and unpacked, and swaps the programs
 * in. software_upgrade applies the block setting and the key requirement, fetch_upgrade compares
 * build numbers unless forced, and swapPrograms then replaces the engine, the optional front end,
 * the web console folder and the scheduler in that order. All steps share one work folder, whose
 * path must end in a slash because names are appended to it directly. The command line options at
 * the end are thin wrappers that leave the run's result unchanged.
 */
#include "engine/control/upgrade/software_upgrade.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>

#include "engine/control/args/arguments.h"
#include "engine/control/upgrade/program_swap.h"
#include "engine/control/upgrade/upgrade_package.h"
#include "engine/foundation/config/paths.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/system/child_process.h"
#include "engine/foundation/system/https_fetch.h"
#include "engine/foundation/text/text.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

constexpr const char* kEnginePackageName = "vorn_win_client_upgrade.zip";
constexpr const char* kFrontEndPackageName = "vorn_win_client_gui.zip";
constexpr size_t kVersionReplyCap = 4096;
constexpr const char* kLinuxFamily = "Linux";

constexpr const char* kNoKeyLine =
    "Software upgrade refused: no upgrade public key is configured (INI upgradekey); nothing was downloaded.";

// The channel changes only the name on the server. Either package is saved under
// kEnginePackageName, so the later steps need not know which channel it came from.
std::string enginePackageUrl(const Settings& s, bool beta) {
  return upgradeUrl(s.config, beta ? "beta_vorn_win_client_net4_upgrade.zip" : "vorn_win_client_net4_upgrade.zip");
}

std::string frontEndPackageUrl(const Settings& s, bool beta) {
  return upgradeUrl(s.config, beta ? "beta_vorn_win_client_gui.zip" : "vorn_win_client_gui.zip");
}

// The version file's number: its leading decimal digits (none reads as 0).
int publishedBuild(const std::string& reply) {
  size_t i = 0;
  while (i < reply.size() && (reply[i] == ' ' || reply[i] == '\t' || reply[i] == '\r' || reply[i] == '\n')) ++i;
  // Reading stops at the first character that is not a digit: "20150\r\n" gives 20150, while
  // "v20150" gives 0 and so never counts as newer.
  long long n = 0;
  for (; i < reply.size() && reply[i] >= '0' && reply[i] <= '9' && n < 1000000000LL; ++i) n = n * 10 + (reply[i] - '0');
  return static_cast<int>(n);
}

// A package that failed is moved into the cache folder, out of the way of
// the next attempt and there to be looked at.
void setFailedPackageAside(const Settings& s, const std::string& workFolder) {
  const std::string package = workFolder + kEnginePackageName;
  // There is no package when the version check or the transfer failed early. Without a cache
  // folder it stays where it is, and the next download removes it first.
  if (!platform::pathExists(package) || s.config.cache.empty()) return;
  if (const platform::FileResult moved =
          platform::renamePath(package, platform::joinPath(s.config.cache, kEnginePackageName));
      !moved.ok())
    logMessage(nullptr, kLogWarning, "could not move the failed package [%s] aside (error %u)", moved.path.c_str(),
               moved.code);
}

// The installed name follows the configured base name, the package name is fixed. With base name
// "acme" and suffix "_gui", "vorn_gui" from the package becomes "acme_gui" in the program folder,
// and the copies are "acme_gui.old" and "acme_gui.old2" in the work folder.
ProgramSwap programSwap(const Settings& s, const std::string& workFolder, const std::string& sourceFolder,
                        const std::string& suffix, const std::string& word) {
  const std::string name = s.config.baseName + suffix;
  return {platform::joinPath(s.config.path, name), sourceFolder + "vorn" + suffix, workFolder + name + ".old",
          workFolder + name + ".old2", word};
}

// Nothing is returned, so a web console that could not be fetched or swapped does not count among
// the failed programs.
void upgradeFrontEnd(Settings& s, const std::string& workFolder, bool beta) {
  std::string error;
  const int rc = download_and_unzip(s, workFolder, kFrontEndPackageName, frontEndPackageUrl(s, beta), error);
  if (rc == kPackageUnchanged)
    logMessage(nullptr, kLogDebug, "No new front end code upgrade is available for download.");
  else if (rc < 0)
    logMessage(nullptr, kLogDebug, "Failed to download front end upgrade. Failed with error %d. FTP: %s", rc,
               error.c_str());
  else
    (void)swap_www(s.config, workFolder);  // logged there; the programs are staged without it
}

// The folder of the programs in an unpacked engine package: "64_bit/Linux/"
// when the package has one, else the family folder of packages made before
// that layout.
std::string packageProgramFolder(const Settings& s, const std::string& workFolder) {
  const std::string linuxFolder = workFolder + "64_bit/" + kLinuxFamily + "/";
  // The folder tells the layout of the package just unpacked: unpacking first removes the top
  // folders it is about to write, so an older "64_bit" cannot be mistaken for it.
  if (platform::statPath(linuxFolder).isDir) return linuxFolder;
  return workFolder + "64_bit/" + upgradeFamily(s.config.OS) + "/";
}

// The front end is optional: a package without one leaves the installed one
// (if any) alone. The engine and the service program must both be there.
bool swapFrontEnd(const Settings& s, const std::string& workFolder, const std::string& source) {
  const ProgramSwap swap = programSwap(s, workFolder, source, "_gui", "gui");
  // Checked before swap_program, which would report a missing source as kSwapNotStaged and make
  // the whole upgrade count as failed.
  if (!platform::pathExists(swap.source)) {
    logMessage(nullptr, kLogDebug, "The package holds no front end program [%s]; none is swapped.",
               swap.source.c_str());
    return true;
  }
  return swap_program(swap) == kSwapDone;
}

// The swaps of an unpacked engine package; the count of programs that were
// not swapped in.
int swapPrograms(Settings& s, const std::string& workFolder, bool beta) {
  const std::string source = packageProgramFolder(s, workFolder);
  int failed = 0;
  failed += swap_program(programSwap(s, workFolder, source, "", "engine")) != kSwapDone;
  failed += !swapFrontEnd(s, workFolder, source);
  // This unpacks a second package into the same work folder while the scheduler is still to be
  // read from "64_bit". That package must therefore not have a top folder of that name, or it
  // would replace the one in use.
  upgradeFrontEnd(s, workFolder, beta);
  if (swap_program(programSwap(s, workFolder, source, "_scheduler", "scheduler")) == kSwapDone)
    s.run.schedulerReplaced.store(true);
  else
    ++failed;
  return failed;
}

}  // namespace

std::string upgradeWorkFolder(const SettingsConfig& config) {
  return platform::joinPath(config.path, "zupgrade") + "/";
}

std::string upgradeFamily(const std::string& osName) {
  struct Family {
    const char* prefix;
    const char* folder;
  };
  // The first matching prefix wins, so a longer name must stand before a shorter one it begins
  // with if their folders ever differ. "Windows_10_Pro" gives "Windows_2012"; a name that matches
  // no prefix gets the same folder from the fallback.
  static constexpr Family kFamilies[] = {
      {"Windows_Server_2003_R2", "Windows_2003"}, {"Windows_Home_Server", "Windows_2003"},
      {"Windows_Server_2003", "Windows_2003"},    {"Windows_XP_Professional_x64_Edition", "Windows_XP"},
      {"Windows_Server_2008", "Windows_2008"},    {"Windows_Server_2012", "Windows_2012"},
      {"Windows_Server_2016", "Windows_2012"},    {"Windows_8", "Windows_2012"},
      {"Windows_10", "Windows_2012"},             {"Windows_5_", "Windows_2003"},
      {"Windows_6_", "Windows_2008"},
  };
  for (const Family& f : kFamilies)
    if (startsWithNoCase(osName, f.prefix)) return f.folder;
  return "Windows_2012";
}

// Only the start of the name counts, in either case: "vorncloud_eu" takes the beta channel,
// "my_vorncloud" does not.
bool betaChannel(const std::string& baseName) {
  for (const char* prefix : {"Vornbetatesting", "VornCloud", "VornLongTermTesting"})
    if (startsWithNoCase(baseName, prefix)) return true;
  return false;
}

int fetch_upgrade(Settings& settings, const std::string& workFolder, const std::string& localName,
                  const std::string& url, std::string& error, bool beta, bool force) {
  if (!force) {
    HttpsFetch request;
    request.url = upgradeUrl(settings.config, beta ? "beta_client_ver.txt" : "client_ver.txt");
    request.caFile = upgradeTrustAnchors(settings);
    request.maxBytes = kVersionReplyCap;
    // An error page must not be read as a version number, so anything but status 200 fails the
    // check.
    request.requireStatus200 = true;
    std::string reply;
    if (const int rc = httpsGet(request, reply); rc != 0) {
      logMessage(nullptr, kLogDebug, "upgrade check failed with curl error: %d", rc);
      std::fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(static_cast<CURLcode>(rc)));
      return -1;
    }
    const int published = publishedBuild(reply);
    logMessage(nullptr, kLogDebug, "checking current server version: %d", published);
    logMessage(nullptr, kLogDebug, "currently on version: %d", kUpgradeBuild);
    // An equal build is not fetched again: with 20100 here, a published 20100 ends the call and
    // 20101 goes on to the download.
    if (published <= kUpgradeBuild) return 0;
  }
  return download_and_unzip(settings, workFolder, localName, url, error);
}

int software_upgrade(Settings& settings, int force, std::string* message) {
  (void)message;
  // Force overrides the block setting only. The key test below applies to forced upgrades too.
  if (force == 0 && settings.config.blockupgrade != 0) return 0;
  if (settings.config.upgradekey.empty()) {
    logMessage(nullptr, kLogInfo, "%s", kNoKeyLine);
    return 0;
  }
  const std::string workFolder = upgradeWorkFolder(settings.config);
  (void)createDirectoryPath(workFolder);  // a missing folder fails the download into it
  const bool beta = betaChannel(settings.config.baseName);
  std::string error;
  // The sign of the result steers the rest: zero means nothing to take, negative a failure,
  // positive an unpacked package ready to be swapped in. New result codes must keep to this.
  const int rc =
      fetch_upgrade(settings, workFolder, kEnginePackageName, enginePackageUrl(settings, beta), error, beta, force != 0);
  if (rc == 0) {
    logMessage(nullptr, kLogDebug, "No new client upgrade is available for download.");
    return 0;
  }
  if (rc < 0) {
    setFailedPackageAside(settings, workFolder);
    logMessage(nullptr, kLogDebug, "Automated software upgrade failed with error %d. FTP: %s", rc, error.c_str());
    return 0;
  }
  // A failed swap does not undo the others. If the engine was replaced but the scheduler was not,
  // the count is 1, the new engine stays and the call returns 0.
  const int failed = swapPrograms(settings, workFolder, beta);
  (void)startScheduler(settings);  // the upgrade's result is the swap's; the service start is tried once
  if (failed != 0) {
    logMessage(nullptr, kLogError, "Software upgrade not staged: %d program(s) could not be replaced.", failed);
    return 0;
  }
  logMessage(nullptr, kLogInfo, "Software upgrade staged for next backup.");
  return 1;
}

int check_software_upgrade(Settings& settings) { return software_upgrade(settings, 0, nullptr); }

int force_software_upgrade(Settings& settings, int force) { return software_upgrade(settings, force, nullptr); }

namespace {

// The refusal is the one thing a user who asked for an upgrade must see.
void printRefusal(const Settings& s, bool force) {
  // Repeats the order of tests in software_upgrade: a blocked upgrade without force ends before
  // the key is looked at, so no refusal is printed for it.
  if ((force || s.config.blockupgrade == 0) && s.config.upgradekey.empty()) std::printf("%s\n", kNoKeyLine);
}

}  // namespace

int option_upgrade(Settings& s, const std::vector<std::string>&) {
  printRefusal(s, false);
  (void)check_software_upgrade(s);  // the upgrade logs its outcome; the option keeps the run's result
  return kResultUnchanged;
}

int option_checkupgrade(Settings& s, const std::vector<std::string>&) {
  printRefusal(s, false);
  // Despite the option's name this runs the whole upgrade, and prints 1 when one was staged, else
  // 0.
  std::printf("%d\n", check_software_upgrade(s));
  return kResultUnchanged;
}

int option_forceupgrade(Settings& s, const std::vector<std::string>&) {
  printRefusal(s, true);
  (void)force_software_upgrade(s, 1);  // the upgrade logs its outcome; the option keeps the run's result
  return kResultUnchanged;
}

int option_unzip(Settings& s, const std::vector<std::string>& args) {
  const std::string archive = textArgument(args[1]);
  // A relative archive is looked up in the program folder, not in the current directory. That
  // folder is also the target when no second argument is given.
  const std::string path = platform::isAbsolute(archive) ? archive : platform::joinPath(s.config.path, archive);
  (void)unzip_command(path, args.size() > 2 ? textArgument(args[2]) : s.config.path);  // it prints its outcome
  return kResultUnchanged;
}

}  // namespace vorn
