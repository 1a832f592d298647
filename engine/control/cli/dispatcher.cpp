/*
 * Maps the option and argument count of a command line to a row of one constant table and runs
 * that row's handler. A restore command may end in three extra arguments; takeRestoreSource has to
 * remove them before findOperation can match, as the rows list the short counts only. The row
 * found travels in the run as run.operation, and dispatchOperation calls its handler with that
 * run. knownOption tells a wrong count from an unknown option, and isSecretArgument reads a
 * separate table of positions. The tables are fixed at build time, so lookups change no state.
 */
#include "platform/result_codes.h"
#include "engine/control/cli/dispatcher.h"

#include <array>
#include <cstdio>

#include "engine/control/cli/operations.h"
#include "engine/control/probes/firewall_test.h"
#include "engine/control/probes/net_probe.h"
#include "engine/control/cli/options_quiet.h"
#include "engine/control/mail/email.h"
#include "engine/control/probes/perf_probe.h"
#include "engine/control/upgrade/software_upgrade.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"

namespace vorn {

namespace {

// The rows of kOperations point to these records, so they need static storage. Several rows may
// share one record, and a change to it then shows in the sessions of all of them.
constexpr StartSession kUploadSession{"Upload", "upload", "beginning", 5, "Backup initiated", 1, true};
constexpr StartSession kSelSession{"Test Selections", "test selections", "scanning", 5, "Test selections initiated",
                                   1, true};
// Shared by the five restore rows, "-r", "-rall", "-rold", "-rnew" and "-rbet".
constexpr StartSession kRestoreSession{"Download", "download", "beginning", 6, "Restore initiated", 3, true};
constexpr StartSession kConnectSession{"Test Connection", "test connection", "beginning", 0, nullptr, 0, false};
constexpr StartSession kStorageSession{"Recalculate Storage", "initialize", "completed", 0, nullptr, 0, false};
// Shared by "-sync", "-cleanupvaults" and "-synclocal", so these three start under the same
// session name.
constexpr StartSession kSyncSession{"Synchronize Vaults", "sync", "beginning", 0, nullptr, 0, true};
constexpr StartSession kCheckDBsSession{"Other", "checkDBs", "beginning", 0, nullptr, 0, false};
constexpr StartSession kRetrieveSession{"Retrieve Backup History", "retrievehistory", "beginning", 0, nullptr, 0, true};
// Used by "-resetall" and "-impersonate", which also share a handler; "-history" is a quiet row
// and starts no session from here.
constexpr StartSession kHistorySession{"Other", "history", "beginning", 0, nullptr, 0, true};
constexpr StartSession kQuerySession{"Query for Computers with Backup History", "query", "beginning", 0, nullptr, 0,
                                     true};
constexpr StartSession kFlushSession{"Other", "flush", "beginning", 0, nullptr, 0, false};

// Quiet operations print no header, open no session at start-up and measure
// nothing; all of them need no throughput test, and only those that record a
// session of their own need status.db.
constexpr OperationRow quietRow(const char* option, uint32_t counts, OperationHandler handler = nullptr,
                                bool vaults = false, bool statusDB = false) {
  // The two flags come after the handler, so a row that needs status.db alone still has to pass
  // false for the vaults, as "-sqltest" does. A row left without a handler can be found by
  // findOperation, but dispatchOperation then refuses it.
  return {option, counts, true, vaults, 0, nullptr, handler, statusDB};
}

// The counts include the program and the option: "-upload" takes 2 or 3, so it runs bare or with
// one more argument. findOperation tests them as a bit mask, where 2 and 3 are the bits 4 and 8.
// The columns follow the order in quietRow: option, counts, quiet, vaults, a number, session,
// handler and the status.db flag, which the rows written out in braces leave at its default. A new
// operation needs its row here, and also an entry in kSecretArguments if it takes a password, and
// its lines in printUsage.
const OperationRow kOperations[] = {
    // Runs and vaults.
    {"-upload", argumentCounts({2, 3}), false, true, 8, &kUploadSession, uploadOperation},
    {"-sel", argumentCounts({2}), false, true, 1, &kSelSession, selOperation},
    {"-r", argumentCounts({7}), false, true, 8, &kRestoreSession, restoreOperation},
    {"-rall", argumentCounts({6}), false, true, 8, &kRestoreSession, restoreOperation},
    {"-rold", argumentCounts({8}), false, true, 8, &kRestoreSession, restoreOperation},
    {"-rnew", argumentCounts({8}), false, true, 8, &kRestoreSession, restoreOperation},
    {"-rbet", argumentCounts({9}), false, true, 8, &kRestoreSession, restoreOperation},
    {"-connect", argumentCounts({2}), false, true, 8, &kConnectSession, connectOperation},
    {"-storage", argumentCounts({2, 3}), false, true, 1, &kStorageSession, storageOperation},
    {"-sync", argumentCounts({2, 3}), false, true, 8, &kSyncSession, syncOperation},
    {"-cleanupvaults", argumentCounts({2}), false, true, 1, &kSyncSession, cleanupVaultsOperation},
    {"-synclocal", argumentCounts({2, 3}), false, true, 1, &kSyncSession, syncLocalOperation},
    {"-checkDBs", argumentCounts({2}), false, true, 1, &kCheckDBsSession, checkDBsOperation},
    {"-retrievehistory", argumentCounts({2}), false, false, 1, &kRetrieveSession, retrieveRestoreHistoryOperation},
    {"-resetall", argumentCounts({2}), false, false, 1, &kHistorySession, retrieveHistoryOperation},
    {"-impersonate", argumentCounts({4}), false, false, 0, &kHistorySession, retrieveHistoryOperation},
    {"-querymachines", argumentCounts({2}), false, false, 1, &kQuerySession, queryMachinesOperation},
    {"-test", argumentCounts({2}), false, false, 1, nullptr, archiveTestOperation},
    {"-flush", argumentCounts({4}), false, false, 1, &kFlushSession, flushOperation},
    {"-plugins", argumentCounts({2}), false, false, 0, nullptr, pluginsOperation},
    {"-vss", argumentCounts({2}), false, false, 0, nullptr, vssOperation},
    quietRow("-sqltest", argumentCounts({2}), sqlTestOperation, false, true),
    quietRow("-testcommands", argumentCounts({2}), testCommandsOperation, false, true),
    quietRow("-history", argumentCounts({2}), historyOperation, false, true),
    quietRow("-contains", argumentCounts({3}), containsOperation, true, true),
    // Settings, key chain and tools.
    quietRow("-ini", argumentCounts({9}), optionOperation<option_ini>),
    quietRow("-settings", argumentCounts({4}), optionOperation<option_settings>),
    quietRow("-pwe", argumentCounts({3}), optionOperation<option_pwe>),
    quietRow("-pws", argumentCounts({3}), optionOperation<option_pws>),
    quietRow("-pwz", argumentCounts({3}), optionOperation<option_pwz>),
    quietRow("-pwk", argumentCounts({3}), optionOperation<option_pwk>),
    quietRow("-pwq", argumentCounts({4}), optionOperation<option_pwq>),
    quietRow("-ident", argumentCounts({5}), optionOperation<option_ident>),
    quietRow("-pwr", argumentCounts({12, 13}), optionOperation<option_pwr>),
    quietRow("-pwp", argumentCounts({8}), optionOperation<option_pwp>),
    quietRow("-dump", argumentCounts({3}), optionOperation<option_dump>),
    quietRow("-keys", argumentCounts({3}), optionOperation<option_keys>),
    quietRow("-dkey", argumentCounts({5}), optionOperation<option_dkey>),
    quietRow("-drdb", argumentCounts({7}), optionOperation<option_drdb>),
    quietRow("-comparekey", argumentCounts({4}), optionOperation<option_comparekey>),
    quietRow("-enc", argumentCounts({4}), optionOperation<option_enc>),
    quietRow("-dec", argumentCounts({4}), optionOperation<option_dec>),
    quietRow("-sha", argumentCounts({3}), optionOperation<option_sha>),
    {"-date", argumentCounts({4}), false, false, 1, nullptr, optionOperation<option_date>},
    quietRow("-genmb", argumentCounts({4}), optionOperation<option_genmb>),
    quietRow("-unzip", argumentCounts({3, 4}), optionOperation<option_unzip>),
    quietRow("-email", argumentCounts({2, 3}), optionOperation<option_email>),
    quietRow("-support", argumentCounts({3, 4}), optionOperation<option_support>),
    quietRow("-firewall", argumentCounts({3}), optionOperation<option_firewall>),
    quietRow("-gui", argumentCounts({2}), optionOperation<option_gui>),
    quietRow("-legal", argumentCounts({2}), optionOperation<option_legal>),
    quietRow("-perf", argumentCounts({2}), optionOperation<option_perf>),
    quietRow("-net", argumentCounts({2}), optionOperation<option_net>),
    quietRow("-reform", argumentCounts({2}), optionOperation<option_reform>),
    quietRow("-db", argumentCounts({3}), optionOperation<option_db>),
    quietRow("-querynet", argumentCounts({2}), optionOperation<option_querynet>),
    quietRow("-upgrade", argumentCounts({2}), optionOperation<option_upgrade>),
    quietRow("-checkupgrade", argumentCounts({2, 3}), optionOperation<option_checkupgrade>),
    quietRow("-forceupgrade", argumentCounts({2}), optionOperation<option_forceupgrade>),
};

// The positions (the program is 0) of the keys and passwords on the command
// line. A setting's value may be the key chain's own password, so the values
// of "-settings" count as secrets too.
struct SecretPosition {
  const char* option;
  size_t index;
};
// An index counts like argv: in "prog -pwq x y" the secret is y, at 3. The entries must move when
// an operation's arguments change order, or the wrong argument is taken for the secret.
constexpr SecretPosition kSecretArguments[] = {
    {"-pwe", 2},  {"-pws", 2},  {"-pwz", 2}, {"-pwk", 2},  {"-pwq", 3},        {"-pwr", 7},
    {"-dump", 2}, {"-keys", 2}, {"-dkey", 4}, {"-drdb", 6}, {"-comparekey", 3}, {"-settings", 3},
};

// The restore rows that accept the three trailing source arguments, with the
// count of that long form.
struct RestoreLongForm {
  const char* option;
  int count;
};
// Each count is the row's own count in kOperations plus three: "-r" has 7 there and 10 here,
// "-rbet" 9 and 12. The two tables have to be changed together, or the shortened arguments match
// no row.
constexpr RestoreLongForm kRestoreLongForms[] = {{"-r", 10}, {"-rall", 9}, {"-rold", 11}, {"-rnew", 11}, {"-rbet", 12}};

// Pads a line with blanks to 79 characters: "options:" has 8 and gets 71 more. A line of 79 or
// more is printed as it is. With tabs set, four tabs are added instead, whatever the length.
void printUsageLine(const char* text, bool tabs = false) {
  std::string line = text;
  if (tabs)
    line += "\t\t\t\t";
  else if (line.size() < 79)
    line.append(79 - line.size(), ' ');
  std::printf("%s\n", line.c_str());
}

}  // namespace

// Null stands for an unknown option as well as for a known one with a wrong count. The pointer
// leads into the static table, so it stays valid for the whole run and nobody frees it.
const OperationRow* findOperation(std::string_view option, int count) {
  // The count becomes a shift of a 32-bit value below, and a shift by a negative number or by 32
  // and more is undefined. A count above 31 therefore finds no row.
  if (count < 0 || count > 31) return nullptr;
  // A row whose name fits but whose count does not is passed over and the search goes on, so an
  // option could have several rows with different counts; the first that fits both wins.
  for (const OperationRow& row : kOperations)
    if (iequalsAscii(option, row.option) && (row.counts & (1u << count)) != 0) return &row;
  return nullptr;
}

// Ignores the count, so it can be true where findOperation gave null: "-sha" without a file is
// known but matches no row.
bool knownOption(std::string_view option) {
  for (const OperationRow& row : kOperations)
    if (iequalsAscii(option, row.option)) return true;
  return false;
}

// Needs the index in the full argument list, with the program at 0 and the option at 1. It looks
// at the position only, so it answers the same whether or not the count fits the operation.
bool isSecretArgument(std::string_view option, size_t index) {
  for (const SecretPosition& secret : kSecretArguments)
    if (secret.index == index && iequalsAscii(option, secret.option)) return true;
  return false;
}

int refuseUnbuiltOperation(std::string_view option) {
  // The option is a view that need not end in a zero byte, so its length is passed to printf along
  // with its start.
  std::printf("%d Operation %.*s is not available in this build; nothing was done.\n",
              platform::code(platform::Result::NotBuilt), static_cast<int>(option.size()), option.data());
  // Output to a pipe or file is buffered, so the message is pushed out before the caller goes on.
  std::fflush(stdout);
  return platform::code(platform::Result::NotBuilt);
}

// Works on the whole list, program included. For "prog -r dest sel 1 M 0 dom com dbdir", 10
// arguments, it takes dom, com and dbdir and leaves 7, the count of the "-r" row. When it returns
// false, the list and the three output texts are unchanged.
bool takeRestoreSource(std::vector<std::string>& args, std::string& domain, std::string& computer,
                       std::string& catalogueFolder) {
  // The option is read from args[1] below, so a shorter list has to be turned away first.
  if (args.size() < 2) return false;
  for (const RestoreLongForm& form : kRestoreLongForms) {
    // Name and count must both fit. A short restore command fails on the count and keeps all its
    // arguments, so its last three are never mistaken for a source.
    if (!iequalsAscii(args[1], form.option) || static_cast<int>(args.size()) != form.count) continue;
    catalogueFolder = textArgument(args[args.size() - 1]);
    computer = textArgument(args[args.size() - 2]);
    domain = textArgument(args[args.size() - 3]);
    // The three texts were copied out above, because the shortening destroys the strings they came
    // from.
    args.resize(args.size() - 3);
    return true;
  }
  return false;
}

// The text is written by hand and not made from kOperations, so a change to an option or its
// counts has to be repeated here. Braces mark arguments that may be left out.
void printUsage() {
  // Printed under each of the five restore forms, since all of them take a selection.
  static constexpr const char* kAtLine =
      "       (if selection prefix is @ then it's a file and recurse is # of sels in it)";
  printUsageLine("options:");
  printUsageLine("    -connect");
  printUsageLine("       (test remote connections and measure throughput)");
  printUsageLine("    -dec src dst");
  printUsageLine("       (to decrypt src file/dir to dst file/dir)");
  printUsageLine("    -email {write_to_email_debug.txt}");
  printUsageLine("       (test email credentials)");
  printUsageLine("    -support email");
  printUsageLine("       (email logs and meta data to email address specified)");
  printUsageLine("    -enc src dst");
  printUsageLine("       (to encrypt src file/dir to dst file/dir)");
  printUsageLine("    -firewall 0|1");
  printUsageLine("       (tests all FQDNs and ports used by app, if 1 add EXE to Windows Firewall");
  printUsageLine("    -net");
  printUsageLine("       (enumerate network resources for debugging)");
  printUsageLine("    -perf", true);
  printUsageLine("       (serial performance test on auxiliary and local vault)");
  printUsageLine("    -r destination selection recurse M|B overwrite {dom com dbdir}");
  printUsageLine("       (restore latest version of files by Modify|Backup date)");
  printUsageLine(kAtLine);
  printUsageLine("    -rall destination selection recurse overwrite  {dom com dbdir}");
  printUsageLine("       (restore EVERY version of files)");
  printUsageLine(kAtLine);
  printUsageLine("    -rbet dest sel YYYY-MM-DD+HH:MM:SS YYYY-MM-DD+HH:MM:SS recurse M|B overwrte {dom com dbdir}");
  printUsageLine("       (restore latest version of files between both Modify|Backup dates)");
  printUsageLine(kAtLine);
  printUsageLine("    -reform");
  printUsageLine("       (rebuild all DBs -- be sure to check to see it worked)");
  printUsageLine("    -retrievehistory");
  printUsageLine("       (retrieve resore histories for every computer in this account into cache)");
  printUsageLine("    -rnew dest sel YYYY-MM-DD+HH:MM::SS recurse M|B overwrite {dom com dbdir}");
  printUsageLine("       (restore latest version of files newer than  Modify|Backup date)");
  printUsageLine(kAtLine);
  printUsageLine("    -rold dest sel YYYY-MM-DD+HH:MM:SS recurse M|B overwrite {dom com dbdir}");
  printUsageLine("       (restore latest version of files older than Modify|Backup date)");
  printUsageLine(kAtLine);
  printUsageLine("    -sel");
  printUsageLine("       (test selections)");
  printUsageLine("    -sha src");
  printUsageLine("       (display SHA checksum for a file)");
  printUsageLine("    -sqltest");
  printUsageLine("       (test SQL credentials)");
  printUsageLine("    -synclocal {0|1}");
  printUsageLine("       (sync all vaults and optionally validate for missing blocks in storage)");
  printUsageLine("    -testcommands");
  printUsageLine("       (test before and after commands)");
  printUsageLine("    -unzip zipfile {directory}");
  printUsageLine("       (unzip archive into directory or current directory)");
  printUsageLine("    -upload {0|1}");
  printUsageLine("       (upload backups/shares, if '1' then force checksums on all files)");
  printUsageLine("    -vss");
  printUsageLine("       (test VSS)", true);
  printUsageLine("");
  std::fflush(stdout);
}

// Runs the operation and hands back its result as the handler gives it.
int dispatchOperation(EngineRun& run) {
  // With no row chosen, the result already in the run is passed on untouched.
  if (run.operation == nullptr) return run.result;
  if (run.operation->handler == nullptr) return refuseUnbuiltOperation(run.option());
  return run.operation->handler(run);
}

}  // namespace vorn
