#include "engine/foundation/verified_open.h"

#include "engine/foundation/fs_db.h"
#include "engine/foundation/vault_db.h"

namespace vorn {

// The check of the file (an integrity check, or a read of the main tables
// for large files) and the rebuild of a damaged one come later; for now the
// catalogue is opened as it is.
int openFSDBVerified(const std::string& path, DBHandle& h, int journalType, bool onDisk) {
  return openFSDB(path, h, journalType, onDisk);
}

int openVaultDBVerified(const std::string& path, DBHandle& h, int journalType, bool onDisk) {
  return openVaultDB(path, h, journalType, onDisk);
}

}  // namespace vorn
