#include "scheduler/remote/rmgr_cmdline.h"

#include <algorithm>
#include <cstring>

#include "engine/foundation/config/restore_destinations.h"

namespace vorn::remote {

namespace {

// Options with at most maxArgs arguments after them that change nothing
// but the backups and the vaults' upkeep, or only look.
struct PlainOption {
  const char* name;
  size_t maxArgs;
};
constexpr PlainOption kPlainOptions[] = {
    {"-upload", 1},   {"-sel", 0},           {"-sync", 1},         {"-synclocal", 1},    {"-cleanupvaults", 0},
    {"-connect", 0},  {"-storage", 1},       {"-history", 0},      {"-retrievehistory", 0},
    {"-querymachines", 0}, {"-firewall", 1}, {"-plugins", 0},      {"-testcommands", 0}, {"-email", 1},
    {"-legal", 0},    {"-perf", 0},          {"-net", 0},          {"-querynet", 0},
    {"-reform", 0},
};

// The restores: the number of arguments after the option, and where the
// overwrite flag stands among them. The long forms add a domain, a computer
// and a catalogue folder.
struct RestoreOption {
  const char* name;
  size_t args;
  size_t overwriteAt;
};
constexpr RestoreOption kRestoreOptions[] = {
    {"-r", 5, 5}, {"-rall", 4, 4}, {"-rold", 6, 6}, {"-rnew", 6, 6}, {"-rbet", 7, 7}};
constexpr size_t kRestoreLongExtra = 3;

bool allowedBit(const SettingsConfig& config, int32_t bit) { return (config.rmgrallow & bit) != 0; }

// A restore's destination argument held to the rules of every restore
// (restore_destinations.h). The engine drops quotes around it: one that
// has any is refused, so that the folder checked is the folder used.
bool destinationAllowed(const SettingsConfig& config, const std::string& destination, std::string& why) {
  if (destination.find_first_of("\"'") != std::string::npos) {
    why = "the restore destination holds a quote";
    return false;
  }
  why = restoreDestinationRefusal(config, destination, OriginalPaths::kRefused);
  return why.empty();
}

}  // namespace

bool rmgrCommandAllowed(const SettingsConfig& config, const std::vector<std::string>& args, std::string& why) {
  if (args.empty()) {
    why = "no arguments";
    return false;
  }
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) {
      why = "an argument holds a NUL character";
      return false;
    }
  }
  const std::string& option = args[0];
  const size_t after = args.size() - 1;
  for (const PlainOption& p : kPlainOptions) {
    if (option != p.name) continue;
    if (after <= p.maxArgs) return true;
    why = "too many arguments for " + option;
    return false;
  }
  for (const RestoreOption& r : kRestoreOptions) {
    if (option != r.name) continue;
    if (after != r.args && after != r.args + kRestoreLongExtra) {
      why = "the arguments of " + option + " are not a restore's";
      return false;
    }
    if (args[r.overwriteAt] != "0" && !allowedBit(config, kRmgrAllowRestoreOverwrite)) {
      why = "restores that overwrite files are not allowed (INI rmgrallow)";
      return false;
    }
    return destinationAllowed(config, args[1], why);
  }
  if (option == "-support") {
    // The engine sends to the address of <base>.hlp alone unless "confirm"
    // follows: only that form is the portal's without the INI's leave.
    if (after == 1 || (after == 2 && allowedBit(config, kRmgrAllowSupportAddress))) return true;
    why = "support mail to another address is not allowed (INI rmgrallow)";
    return false;
  }
  // -checkupgrade installs what it finds, as -upgrade does.
  if (option == "-upgrade" || option == "-forceupgrade" || option == "-checkupgrade") {
    if (after <= (option == "-checkupgrade" ? 1u : 0u) && allowedBit(config, kRmgrAllowUpgrade)) return true;
    why = "upgrades are not allowed (INI rmgrallow)";
    return false;
  }
  why = "option " + option + " is not one the portal may run";
  return false;
}

}  // namespace vorn::remote
