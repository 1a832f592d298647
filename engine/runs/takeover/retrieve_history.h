// The take-over of a computer's catalogues and settings ("-resetall" for this
// computer's own, "-impersonate" for another computer of the account): the
// key chain, catalogue, status database, vault databases, selections and
// settings that the computer archived in a vault (vault_archive.h) are
// fetched, decrypted with the account key where they are sealed, and put in
// place of the program folder's files, each replaced file kept as a
// ".before" copy. From then on the program folder continues that computer's
// backup history.
#pragma once
#include <string>

#include "engine/foundation/config/retrieved_settings.h"
#include "engine/foundation/config/settings.h"

namespace vorn {

// Takes over the history of domain/computer into the program folder. Prints
// one result line: "0 History retrieved." or "<code> Please contact technical
// support ...". 0 on success; 1 when no vault can be read; 87 when the
// account, domain or computer is not a plain name; otherwise the code of the
// first step that failed (a download, a decryption, a copy, the logs
// listing). Nothing local is replaced before every download has succeeded,
// and a failure after the first replacement puts every replaced file back.
// After a success the settings record keeps what it read at start-up, except
// `domain` and `computer`, and fs.db, status.db and the vault databases are
// closed for the rest of the run.
[[nodiscard]] int retrieveHistory(Settings& settings, const std::string& domain, const std::string& computer,
                    const std::string& programFolder);

}  // namespace vorn
