/*
 * Walks the account's meta folder two levels deep, domains and then computers, and prints the
 * outcome as one line on standard output. collectNames gathers the pairs from the chosen vault,
 * and retrieveComputerNames turns the text or the failure into the line, whose first word is also
 * the return code.
 */
#include "engine/runs/takeover/computer_names.h"

#include <cstdio>
#include <string>

#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/runs/takeover/account_folders.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/result_codes.h"

namespace vorn {

namespace {

// The pairs, each after a blank; 0 or the first listing that failed.
int collectNames(Settings& s, int slot, std::string& answer) {
  logMessage(nullptr, kLogDebug, "Computer name retrieval, will download from server[%d] [%s]", slot,
             historyVaultName(s.config, slot));
  logMessage(nullptr, kLogDebug, "Computer name retrieval, retrieving domains from server");
  const std::string root = slotFolder(s, slot, accountFolder(s.config, "meta"));
  VaultListing domains, computers;
  int rc = listAccountFolder(s, slot, root, domains);
  // A failed root listing yields an empty list here, so control still reaches the releases at the
  // end.
  for (const std::string& domain : rc == 0 ? listedFolderNames(domains, "domain") : std::vector<std::string>{}) {
    logMessage(nullptr, kLogDebug, "Computer name retrieval, found domain (workgroup) [%s]", domain.c_str());
    const std::string folder = slotObject(root, domain);
    logMessage(nullptr, kLogDebug, "Computer name retrieval,querying [%s]", folder.c_str());
    rc = listAccountFolder(s, slot, folder, computers);
    // One failing domain ends the walk. Pairs gathered so far are not printed, because the caller
    // answers a failure with the error line alone.
    if (rc != 0) break;
    for (const std::string& computer : listedFolderNames(computers, "computer")) {
      logMessage(nullptr, kLogDebug, "Computer name retrieval, found domain/computer [%s/%s]", domain.c_str(),
                 computer.c_str());
      answer += " " + domain + "/" + computer;
    }
  }
  vault_listing_free(domains);
  vault_listing_free(computers);
  return rc;
}

}  // namespace

int retrieveComputerNames(Settings& settings) {
  const int slot = chooseHistoryVault(settings);
  const std::string log = sessionLogPath();
  if (slot == kNoHistoryVault) {
    std::printf("%d There is no remote vault specified to retrive registered computers from. For more information "
                "see %s\n",
                1, log.c_str());
    std::fflush(stdout);
    return 1;
  }
  std::string answer;
  int rc;
  try {
    rc = collectNames(settings, slot, answer);
  } catch (...) {
    // An exception becomes a code as well, so the reader of standard output still gets its line.
    logCaughtException("retrieveComputerNames");
    rc = platform::code(platform::Result::Exception);
  }
  std::string line;
  // Each pair brings its own leading blank, so "0" plus " d1/c1" reads "0 d1/c1" and no pairs
  // leave the bare "0".
  if (rc == 0)
    line = "0" + answer;
  else
    line = std::to_string(rc) +
           " Please contact technical support for assistance as computer name retrieval failed. For more information "
           "see " + log;
  logMessage(nullptr, kLogDebug, "QUERY FINAL [%s]", line.c_str());
  std::printf("%s\n", line.c_str());
  // Flushed because standard output is usually buffered when it goes to a pipe.
  std::fflush(stdout);
  return rc;
}

}  // namespace vorn
