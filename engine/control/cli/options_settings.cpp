// "-ini" and "-settings": INI values from the command line, written back
// into the INI file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/control/cli/dispatcher.h"
#include "engine/control/cli/option_args.h"
#include "engine/control/cli/options_quiet.h"
#include "engine/foundation/config/ini.h"
#include "engine/foundation/keys/secret_peers.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// The record is written back over the whole INI file, so it must hold what
// the file holds: a start-up that stopped before it read the file (a key
// chain it could not read, text it could not decode) would otherwise replace
// every setting of the file by its default. The file is read again into the
// record first; a file that cannot be read is left as it is. A file whose
// only faults are values the reader refuses is the one these commands must
// be able to mend: it is taken with the values the reader gives them (a
// refused number with a fallback is written as that fallback), and says so.
// A line of an unknown key would be lost by the rewrite: such a file is left
// as it is. 0 when the record may be written (also when there is no file
// yet), else parseINI's result.
[[nodiscard]] int takeCurrentFile(Settings& s) {
  const std::string path = iniPathOf(s.config);
  if (!platform::pathExists(path)) return 0;
  IniErrors errors;
  int rc = parseINI(s.config, path, errors);
  if (rc < 0 && errors.refusedValues > 0 && errors.unknownKeys == 0) {
    std::printf("INI file [%s] holds %d refused value(s); they are written as the engine reads them\n", path.c_str(),
                errors.refusedValues);
    return 0;
  }
  if (rc != 0) std::printf("INI file [%s] cannot be read (%d); it is left as it is\n", path.c_str(), rc);
  return rc;
}

[[nodiscard]] int writeBack(const Settings& s) {
  int rc = writeINI(s.config);
  if (rc != 0) std::printf("problem(s) encountered writing INI (%d)\n", rc);
  return rc;
}

// The SMTP password was entered for the SMTP server, port and TLS mode the
// file named: a change of any of them forgets it before the file names the
// new one, so it is never sent to a server it was not entered for. False
// when it could not be forgotten (the file is then left as it is).
bool forgetSmtpPasswordFor(Settings& s) {
  bool forgotten = false;
  const int rc = forgetSmtpPassword(s.config, s.secrets, forgotten);
  if (rc != 0) {
    std::printf("Error: the SMTP password could not be cleared (%d); the SMTP settings are left as they are\n", rc);
    return false;
  }
  if (forgotten)
    std::printf("The SMTP password was entered for another SMTP server, port or TLS mode: it is cleared. "
                "Enter it again with -pws.\n");
  return true;
}

}  // namespace

// -ini first last phone email organization billcode hidekeys
int option_ini(Settings& s, const std::vector<std::string>& args) {
  for (size_t i = 1; i <= 6; ++i) {
    if (!argumentIsText(args[i], "argument " + std::to_string(i), ConversionName::kPlain))
      return kResultArgumentNotText;
  }
  int rc = takeCurrentFile(s);
  if (rc != 0) return rc;
  s.config.userfirstname = textArgument(args[1]);
  s.config.userlastname = textArgument(args[2]);
  s.config.userphone = textArgument(args[3]);
  s.config.useremail = textArgument(args[4]);
  s.config.organization = textArgument(args[5]);
  s.config.billcode = textArgument(args[6]);
  const int64_t hide = numberArgument(args[7]);
  if (hide != -1) s.config.hidekeys = static_cast<int32_t>(std::clamp<int64_t>(hide, INT32_MIN, INT32_MAX));
  return writeBack(s);
}

// -settings key value
int option_settings(Settings& s, const std::vector<std::string>& args) {
  const std::string key = textArgument(args[1]);
  const std::string value = textArgument(args[2]);
  int errors = 0;
  bool known = false;
  // An empty key would match the first key of the table (organization).
  int applied = 0;
  SmtpPeer before;
  if (!key.empty()) {
    if (takeCurrentFile(s) != 0) return -1;
    before = smtpPeerOf(s.config);
    applied = parseINIKey(s.config, key, value, errors, "COMMAND_LINE", known);
  }
  // A value the reader took may still be one the engine cannot use (a
  // folder under /proc, a reminder date the calendar lacks): every run would
  // then fail, so it is refused before anything is written.
  IniRefusal refusal;
  const bool unusable = applied == 1 && known && errors == 0 && findRefusedIniKey(s.config, key, refusal);
  if (unusable) std::printf("The value of %s cannot be used: %s expected\n", refusal.field.c_str(), refusal.allowed.c_str());
  if (applied != 1 || !known || errors != 0 || unusable) {
    std::printf("Error: Unable to update setting. Please check key and value are correct.\n");
    const std::string bounds = known ? iniKeyBounds(key) : std::string();
    if (!bounds.empty()) std::printf("Allowed values: %s\n", bounds.c_str());
    return -1;
  }
  if (smtpPeerOf(s.config) != before && !forgetSmtpPasswordFor(s)) return -1;
  return writeBack(s);
}

}  // namespace vorn
