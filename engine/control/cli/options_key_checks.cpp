// The diagnostics behind the master password: the settings and key chain
// listings, the decryption of an archived key file and the comparison of two encryption
// keys. None of them ever prints key material it was not asked to show to
// the holder of the master password, and the comparison prints none at all.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/control/cli/dispatcher.h"
#include "engine/control/cli/option_args.h"
#include "engine/control/cli/options_quiet.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/keys/secret_records.h"
#include "engine/foundation/keys/settings_dump.h"
#include "engine/runs/format/key_file_wrappers.h"

namespace vorn {

namespace {

// Is the master password (given as an argument or "-") right?
bool masterKeyAccepted(const Settings& s, const std::string& arg) {
  SecretText typed;
  if (!secretArgument(arg, "Master password: ", typed.text)) return false;
  SecretText password;
  password.text = textArgument(typed.text);
  return checkKeyPassword(s.config, s.secrets, password.text);
}

int wrongMasterKey() {
  std::printf("please specify correct master key\n");
  return kResultWrongMasterKey;
}

int decryptKeyFile(Settings& s, const std::string& in, const std::string& out) {
  int rc = decryptFileWithAccountKey(s, textArgument(in), textArgument(out));
  if (rc != 0) {
    std::printf("failed to decrypted ekey, problem encountered (%d)\n", rc);
  } else {
    std::printf("decrypted ekey successfully\n");
  }
  return rc;
}

// Restores the record's base name and account when the object goes.
class BorrowedIdentity {
 public:
  BorrowedIdentity(Settings& s, std::string baseName, std::string account)
      : s_(s), baseName_(std::move(s.config.baseName)), account_(std::move(s.config.account)) {
    s.config.baseName = std::move(baseName);
    s.config.account = std::move(account);
  }
  ~BorrowedIdentity() {
    s_.config.baseName = std::move(baseName_);
    s_.config.account = std::move(account_);
  }
  BorrowedIdentity(const BorrowedIdentity&) = delete;
  BorrowedIdentity& operator=(const BorrowedIdentity&) = delete;

 private:
  Settings& s_;
  std::string baseName_, account_;
};

// How two encryption keys compare: the whole 512-byte areas the file keys
// are made from, or only their texts (what follows the text then differs,
// which only matters while INI portablekey is off).
enum class KeyMatch { kSame, kSameText, kDifferent };

KeyMatch compareKeys(const Settings& a, const Settings& b) {
  SecretPlain first, second;
  decipherSecret(a.config, a.secrets.EKey, first);
  decipherSecret(b.config, b.secrets.EKey, second);
  if (CRYPTO_memcmp(first.data(), second.data(), first.size()) == 0) return KeyMatch::kSame;
  const size_t n = strnlen(reinterpret_cast<const char*>(first.data()), first.size());
  const size_t m = strnlen(reinterpret_cast<const char*>(second.data()), second.size());
  if (n == m && CRYPTO_memcmp(first.data(), second.data(), n) == 0) return KeyMatch::kSameText;
  return KeyMatch::kDifferent;
}

// A record that reads another key chain with this installation's record key.
std::unique_ptr<Settings> scratchRecord(const Settings& s) {
  auto other = std::make_unique<Settings>();
  other->config.baseName = s.config.baseName;
  other->config.path = s.config.path;
  other->config.account = s.config.account;
  other->config.computer = s.config.computer;
  other->config.domain = s.config.domain;
  other->config.portablekey = s.config.portablekey;
  other->config.crypto = s.config.crypto;
  return other;
}

}  // namespace

// -dump password
int option_dump(Settings& s, const std::vector<std::string>& args) {
  dumpSettings(s, masterKeyAccepted(s, args[1]));
  return kResultUnchanged;
}

// -keys password
int option_keys(Settings& s, const std::vector<std::string>& args) {
  dumpKeyChain(s.config, s.secrets, masterKeyAccepted(s, args[1]));
  return kResultUnchanged;
}

// -dkey input output password
int option_dkey(Settings& s, const std::vector<std::string>& args) {
  if (!masterKeyAccepted(s, args[3])) return wrongMasterKey();
  return decryptKeyFile(s, args[1], args[2]);
}

// -drdb input output basename account password: the key file of another
// installation, whose key is made from its base name and account.
int option_drdb(Settings& s, const std::vector<std::string>& args) {
  if (!masterKeyAccepted(s, args[5])) return wrongMasterKey();
  BorrowedIdentity other(s, textArgument(args[3]), textArgument(args[4]));
  return decryptKeyFile(s, args[1], args[2]);
}

// -comparekey keychainfile password
int option_comparekey(Settings& s, const std::vector<std::string>& args) {
  if (!masterKeyAccepted(s, args[2])) return wrongMasterKey();
  const std::string file = textArgument(args[1]);
  auto other = scratchRecord(s);
  int rc = readKeyChain(other->config, other->secrets, file);
  if (rc != 0) {
    std::printf("cannot read key chain file [%s] (%d)\n", file.c_str(), rc);
  } else {
    std::printf("read file\n");
    switch (compareKeys(s, *other)) {
      case KeyMatch::kSame:
        std::printf("ekey's match [2]\n");
        break;
      case KeyMatch::kSameText:
        std::printf("ekey's match as text, but not in the bytes after it [1]\n");
        if (s.config.portablekey == 0)
          std::printf("YOU SHOULD set portablekey=1 in INI file if you get decryption errors\n");
        break;
      case KeyMatch::kDifferent:
        std::printf("ekey's do not match [0]\n");
        break;
    }
  }
  std::printf("near done\n");
  std::printf("done\n");
  return rc != 0 ? rc : kResultUnchanged;
}

}  // namespace vorn
