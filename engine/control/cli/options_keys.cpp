// The key chain from the command line: the encryption key, the SMTP
// password, the share key, the master password, the SQL Server credentials,
// the identity, a remote vault slot and a portal entry.
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "engine/control/cli/dispatcher.h"
#include "engine/control/cli/option_args.h"
#include "engine/control/cli/options_quiet.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/text/text.h"
#include "platform/errors.h"
#include "platform/fs/files.h"
#include "platform/process/program.h"

namespace vorn {

namespace {

constexpr int kRemoteSlotLast = 7;
constexpr int kBadArguments = static_cast<int>(platform::kErrorInvalidParameter);

[[nodiscard]] int reportSetter(int rc) {
  if (rc != 0) std::printf("Code (%d).\n", rc);
  return rc;
}

// The single secret of "-pwe", "-pws", "-pwz" and "-pwk", stored with code.
int storeSecret(Settings& s, const std::string& arg, const char* prompt, int code, ConversionName name) {
  SecretText secret;
  if (!secretArgument(arg, prompt, secret.text)) return kResultNoSecret;
  if (!argumentIsText(secret.text, platform::programPath(), name)) return kResultArgumentNotText;
  const int target = code == kKcEncryptionKey ? 0 : code;
  const char* slotName = code == kKcEncryptionKey ? "Local" : "";
  return reportSetter(setKeyChainEntry(s.config, s.secrets, target, code, slotName, "", "", secret.text, "", "", 0, 0));
}

// The method text of "-pwr": s3, ftp, vorn, sftp or win, case ignored; 0 for
// anything else. An empty text is no method either: the setter's code 0 is
// the local encryption key, which the slot's password would replace.
int methodCode(std::string_view text) {
  static constexpr std::pair<std::string_view, int> kMethods[] = {
      {"s3", 1}, {"ftp", 2}, {"vorn", 3}, {"sftp", 4}, {"win", 5}};
  for (const auto& [name, code] : kMethods) {
    if (iequalsAscii(text, name)) return code;
  }
  return 0;
}

// Sets the record's base name for the lifetime of the object, so that the key
// chain of another installation in the program folder is written; afterwards
// the record takes its own key chain again (the setter read the other one
// into it). The other key chain starts from its own file or from nothing:
// this installation's secrets, enciphered under its own record key, would be
// records the other cannot decode.
class OtherInstallation {
 public:
  OtherInstallation(Settings& s, const std::string& baseName) : s_(s), saved_(s.config.baseName) {
    s.config.baseName = baseName;
    clearKeyChain(s.config, s.secrets);
  }
  ~OtherInstallation() {
    s_.config.baseName = saved_;
    const std::string own = keyChainPath(s_.config);
    // A destructor puts back what it can: a key chain that cannot be read
    // again stops the next operation that needs it.
    if (platform::pathExists(own)) (void)readKeyChain(s_.config, s_.secrets, own);
  }
  OtherInstallation(const OtherInstallation&) = delete;
  OtherInstallation& operator=(const OtherInstallation&) = delete;

 private:
  Settings& s_;
  std::string saved_;
};

// Every argument check of "-pwr" prints its line; the count of failures.
int checkSlotArguments(const std::vector<std::string>& args, int& method, int64_t& slot) {
  int errors = 0;
  method = methodCode(textArgument(args[1]));
  if (method == 0) {
    std::printf("Unknown method specified [%s], should be one of [s3,ftp,sftp,vorn,win]\n",
                toValidUtf8(args[1]).c_str());
    ++errors;
  }
  slot = numberArgument(args[2]);
  if (slot < 1 || slot > kRemoteSlotLast) {
    std::printf("Bad slot specified [%s], should be one in range 1..%d\n", toValidUtf8(args[2]).c_str(),
                kRemoteSlotLast);
    ++errors;
  }
  if (args.size() > 11 && !isPlainName(textArgument(args[11]))) {
    std::printf("Bad installation name specified [%s], should be a plain file name\n",
                toValidUtf8(args[11]).c_str());
    ++errors;
  }
  return errors;
}

}  // namespace

// -pwe key
int option_pwe(Settings& s, const std::vector<std::string>& args) {
  return storeSecret(s, args[1], "Encryption key: ", kKcEncryptionKey, ConversionName::kFirst);
}

// -pws password
int option_pws(Settings& s, const std::vector<std::string>& args) {
  return storeSecret(s, args[1], "SMTP password: ", kKcSmtpPassword, ConversionName::kPlain);
}

// -pwz key
int option_pwz(Settings& s, const std::vector<std::string>& args) {
  return storeSecret(s, args[1], "Share key: ", kKcShareKey, ConversionName::kPlain);
}

// -pwk password
int option_pwk(Settings& s, const std::vector<std::string>& args) {
  return storeSecret(s, args[1], "Master password: ", kKcKeyPassword, ConversionName::kFirst);
}

// -pwq user password
int option_pwq(Settings& s, const std::vector<std::string>& args) {
  const std::string program = platform::programPath();
  if (!argumentIsText(args[1], program, ConversionName::kFirst)) return kResultArgumentNotText;
  SecretText password;
  if (!secretArgument(args[2], "SQL Server password: ", password.text)) return kResultNoSecret;
  if (!argumentIsText(password.text, program, ConversionName::kSecond)) return kResultArgumentNotText;
  return reportSetter(setKeyChainEntry(s.config, s.secrets, kKcSqlCredentials, kKcSqlCredentials, "", "", "", args[1],
                                       password.text, "", 0, 0));
}

// -ident account computer domain. The names become folders of the vaults, so
// each must be one plain folder name. An empty computer or domain stands for
// the computer's own (readINI keeps the names it found); an empty account
// means nothing and would take the account's folder out of every vault path.
int option_ident(Settings& s, const std::vector<std::string>& args) {
  const std::string program = platform::programPath();
  const ConversionName names[] = {ConversionName::kFirst, ConversionName::kSecond, ConversionName::kThird};
  for (int i = 1; i <= 3; ++i) {
    if (!argumentIsText(args[i], program, names[i - 1])) return kResultArgumentNotText;
  }
  for (int i = 1; i <= 3; ++i) {
    const std::string name = textArgument(args[i]);
    if ((i == 1 || !name.empty()) && !isPlainName(name)) {
      std::printf("Bad name specified [%s], should be a plain folder name\n", shownName(name).c_str());
      return kBadArguments;
    }
  }
  return reportSetter(
      setKeyChainEntry(s.config, s.secrets, kKcIdentity, kKcIdentity, "", args[2], args[1], args[3], "", "", 0, 0));
}

// -pwr method slot name host account password reghost flags dataport regport [base]
int option_pwr(Settings& s, const std::vector<std::string>& args) {
  int method = 0;
  int64_t slot = 0;
  const int errors = checkSlotArguments(args, method, slot);
  for (size_t i = 3; i <= 8; ++i) {
    if (i == 6) continue;  // the password is checked once it is read
    if (!argumentIsText(args[i], "argument " + std::to_string(i), ConversionName::kPlain))
      return kResultArgumentNotText;
  }
  if (errors != 0) return kBadArguments;
  SecretText password;
  if (!secretArgument(args[6], "Vault password: ", password.text)) return kResultNoSecret;
  if (!argumentIsText(password.text, "argument 6", ConversionName::kPlain)) return kResultArgumentNotText;
  auto store = [&] {
    return setKeyChainEntry(s.config, s.secrets, static_cast<int>(slot), method, args[3], args[4], args[5],
                            password.text, args[7], args[8], static_cast<int>(numberArgument(args[9])),
                            static_cast<int>(numberArgument(args[10])));
  };
  if (args.size() <= 11) return reportSetter(store());
  OtherInstallation other(s, textArgument(args[11]));
  return reportSetter(store());
}

// -pwp slot proto host port version verifyhost
int option_pwp(Settings& s, const std::vector<std::string>& args) {
  const int64_t slot = numberArgument(args[1]), proto = numberArgument(args[2]), port = numberArgument(args[4]);
  const int64_t version = numberArgument(args[5]), verifyHost = numberArgument(args[6]);
  const std::string& host = args[3];
  int errors = 0;
  auto bad = [&](bool failed, const char* format, const std::string& arg) {
    if (!failed) return;
    std::printf(format, toValidUtf8(arg).c_str());
    ++errors;
  };
  bad(slot < 0 || slot > kRemoteSlotLast, "Bad slot specified [%s], should be one in range 1..7\n", args[1]);
  bad(proto < 0 || proto > 2, "Bad proto specified [%s], should be one in range 0..2 (0=disabled,1=http,2=https)\n",
      args[2]);
  bad(port < 1 || port > 65535, "Bad TCP port specified [%s], should be one in range 1..65535\n", args[4]);
  bad(version < 0 || version > 1,
      "Bad version specified [%s], should be one in range 0..1 (0=cross-platform, 1=legacy-ubuntu)\n", args[5]);
  bad(verifyHost < 0 || verifyHost > 2,
      "Bad veryify-host specified [%s], should be one in range 0..2 (0=ignore host name in certificate, 1=check "
      "certificate has host name, 2=verify hostname in certificate is the FQDN)\n",
      args[6]);
  if (!isValidUtf8(host)) {
    std::printf("%s: MSDN error %d encountered in command line conversion 1 to utf8.\n", toValidUtf8(host).c_str(),
                static_cast<int>(kConvInvalid));
    ++errors;
  }
  if (errors != 0) return kBadArguments;
  // Every value is in its range now.
  int rc = write_portal(s.config, s.secrets, static_cast<int>(slot), static_cast<int>(proto), static_cast<int>(port),
                        static_cast<int>(version), host, 0, static_cast<int>(verifyHost));
  if (rc != 0) std::printf("write_portal() returned error code %d\n", rc);
  return rc;
}

}  // namespace vorn
