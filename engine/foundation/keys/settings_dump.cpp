/*
 * Prints a settings record line by line to a stdio stream, and decides whether its enciphered part
 * may be shown as well. A caller asks dumpPasswordAccepted first and hands the result to
 * dumpSettings, which does no password check of its own. The plain block is driven by a table of
 * member pointers, the secret block by functions written out by hand. Both go through one
 * DumpWriter, so the closing bracket and the wiping of deciphered text are handled in a single
 * place. Secrets are deciphered one at a time, just before their line is printed.
 */
#include "engine/foundation/keys/settings_dump.h"

#include <string_view>
#include <type_traits>
#include <variant>

#include "engine/foundation/keys/secret_records.h"
#include "engine/foundation/config/secure_wipe.h"
#include "engine/foundation/text/text.h"
#include "platform/process/terminal.h"

namespace vorn {

namespace {

using Field = std::variant<std::string SettingsConfig::*, int32_t SettingsConfig::*, uint32_t SettingsConfig::*>;

// A pointer to member names a field without needing a record, so the table can be constant and the
// record is supplied only when a line is printed. A new entry must have one of the three types in
// Field; a uint16_t member, for instance, would not compile here.
struct PlainLine {
  // Carries the opening bracket and the padding, because text() adds only the closing bracket.
  const char* label;
  Field field;
};

// The plain block, in the order it is printed.
const PlainLine kPlainLines[] = {
    {"account:    [", &SettingsConfig::account},
    {"firstname:  [", &SettingsConfig::userfirstname},
    {"lastname:   [", &SettingsConfig::userlastname},
    {"phone:      [", &SettingsConfig::userphone},
    {"email:      [", &SettingsConfig::useremail},
    {"billcode:   [", &SettingsConfig::billcode},
    {"org:        [", &SettingsConfig::organization},
    {"cache:      [", &SettingsConfig::cache},
    {"logs:       [", &SettingsConfig::logs},
    {"log:        [", &SettingsConfig::log},
    {"archive:    [", &SettingsConfig::archive},
    {"beta:       [", &SettingsConfig::experimental},
    {"blockupgrade: [", &SettingsConfig::blockupgrade},
    {"compress:   [", &SettingsConfig::compression},
    {"conservememory:\t[", &SettingsConfig::conservememory},
    {"dbjournal:\t[", &SettingsConfig::dbjournal},
    {"debug:      [", &SettingsConfig::debug},
    {"disabled:   [", &SettingsConfig::disabled},
    {"doubleencrypt:   [", &SettingsConfig::doubleencrypt},
    {"donotfollowlinks:   [", &SettingsConfig::donotfollowlinks},
    {"skipEDBValidation:   [", &SettingsConfig::skipEDBValidation},
    {"disableHyperV:   [", &SettingsConfig::disableHyperV},
    {"email_to:   [", &SettingsConfig::email_to},
    {"email_from: [", &SettingsConfig::email_from},
    {"email_cc:   [", &SettingsConfig::email_cc},
    {"fileage:    [", &SettingsConfig::fileage},
    {"fuzzydates: [", &SettingsConfig::fuzzydates},
    {"hidekeys:   [", &SettingsConfig::hidekeys},
    {"ignorelinkwarn:      [", &SettingsConfig::ignorelinkwarn},
    {"interactiveupgrade: [", &SettingsConfig::interactiveupgrade},
    {"keepalives: [", &SettingsConfig::keepalives},
    {"dolocal:    [", &SettingsConfig::dolocal},
    {"doauxiliary:[", &SettingsConfig::doauxiliary},
    {"localfirst: [", &SettingsConfig::localfirst},
    {"lockGUI:    [", &SettingsConfig::lockGUI},
    {"logdays:    [", &SettingsConfig::logdays},
    {"noconnect:  [", &SettingsConfig::noconnect},
    {"nodata:     [", &SettingsConfig::nodata},
    {"powersoftwo:[", &SettingsConfig::powersoftwo},
    {"preservedeleted: [", &SettingsConfig::preservedeleted},
    {"rigoroussync: [", &SettingsConfig::rigoroussync},
    {"GUITCP: [", &SettingsConfig::GUITCP},
    {"showexpert: [", &SettingsConfig::showexpert},
    {"showhost: [", &SettingsConfig::showhost},
    {"quotamb:    [", &SettingsConfig::quotamb},
    {"retention:  [", &SettingsConfig::retention},
    {"emaillogs:  [", &SettingsConfig::emaillogs},
    {"smtp_host:  [", &SettingsConfig::smtp_host},
    {"smtp_port:  [", &SettingsConfig::smtp_port},
    {"smtp_ssl:   [", &SettingsConfig::smtp_ssl},
    {"smtp_tls:   [", &SettingsConfig::smtp_tls},
    {"smtp_user:  [", &SettingsConfig::smtp_user},
    {"forcerigorous:[", &SettingsConfig::forcerigorous},
    {"sync:       [", &SettingsConfig::sync},
    {"threads:    [", &SettingsConfig::threads},
    {"maxBackupThreads:   [", &SettingsConfig::maxBackupThreads},
    {"auxiliary:  [", &SettingsConfig::auxiliary},
    {"vault:      [", &SettingsConfig::vault},
    {"WDIdest:    [", &SettingsConfig::WDIdest},
    {"WDIsrc:     [", &SettingsConfig::WDIsrc},
    {"plugins:    [", &SettingsConfig::plugins},
    {"versions:   [", &SettingsConfig::versions},
    {"vss:        [", &SettingsConfig::vss},
    {"vssfix:     [", &SettingsConfig::vssfix},
    {"IP:         [", &SettingsConfig::IP},
    {"domain:     [", &SettingsConfig::domain},
    {"computer:   [", &SettingsConfig::computer},
    {"user:       [", &SettingsConfig::user},
    {"arch:       [", &SettingsConfig::arch},
    {"platform:   [", &SettingsConfig::platform},
    {"major:      [", &SettingsConfig::major},
    {"minor:      [", &SettingsConfig::minor},
    {"OS:         [", &SettingsConfig::OS},
    {"memory:     [", &SettingsConfig::memory},
    {"CPU:        [", &SettingsConfig::CPU},
    {"rebooted:   [", &SettingsConfig::rebooted},
    {"brand:      [", &SettingsConfig::baseName},
    {"path:       [", &SettingsConfig::path},
    {"portablekey:   [", &SettingsConfig::portablekey},
    {"restoreemptyfolders:   [", &SettingsConfig::restoreemptyfolders},
};

// Holds references and a borrowed stream, so the record and the stream must outlive it; it closes
// nothing.
struct DumpWriter {
  const Settings& s;
  std::FILE* out;

  void text(std::string_view label, std::string_view value) {
    // The lengths go in as precisions because a string_view need not end in a zero byte. A zero
    // byte inside the value still ends its output early, as %s stops there.
    std::fprintf(out, "%.*s%.*s]\n", static_cast<int>(label.size()), label.data(), static_cast<int>(value.size()),
                 value.data());
  }
  // long long covers the full range of both int32_t and uint32_t, so an unsigned 4294967295 is
  // printed as that and not as -1.
  void number(std::string_view label, long long value) { text(label, std::to_string(value)); }
  void field(const PlainLine& line) {
    std::visit(
        [&](auto member) {
          const auto& value = s.config.*member;
          // The type of value is a const reference, hence the decay before comparing. The choice
          // must be made at compile time, since a string could not be passed to number().
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
            text(line.label, value);
          } else {
            number(line.label, value);
          }
        },
        line.field);
  }
  // A deciphered secret, wiped from every buffer that held it.
  void secret(std::string_view label, const SecretRecord& record) {
    std::string plain = decipherSecretText(s.config, record);
    // This makes a second copy of the secret in valid UTF-8 for the listing, which is why two
    // strings are wiped below.
    std::string shown = toValidUtf8(plain);
    text(label, shown);
    secureWipe(shown);
    secureWipe(plain);
  }
  void blank() { std::fputs("\n", out); }
};

const char* protocolText(uint16_t protocol) {
  if (protocol == 1) return "http";
  if (protocol == 2) return "https";
  return "disabled";
}

void dumpPortals(DumpWriter& w) {
  const Settings& s = w.s;
  for (int i = 0; i < kPortalEntries; ++i) {
    // Entries 0 and 1 are listed even when disabled, later ones only when their protocol is set.
    // With protocols 1, 0, 0, 2 the listing shows portal0, portal1 and portal3.
    if (i > 1 && s.config.portalProtocol[i] == 0) continue;
    const std::string p = "portal" + std::to_string(i);
    w.text(p + "          proto:     [", protocolText(s.config.portalProtocol[i]));
    w.number(p + "          tcp port:  [", s.config.portalPort[i]);
    w.text(p + "          version:   [", s.config.portalVersion[i] == 1 ? "legacy Ubuntu" : "cross-platform");
    w.number(p + "          verifyhost [", s.config.portalVerifyHost[i]);
    w.number(p + "          verifypeer [", s.config.portalVerifyPeer[i]);
    // With protocol 0 the host record is not deciphered, but the line still appears with empty
    // brackets, so every listed entry has the same six lines.
    if (s.config.portalProtocol[i] != 0) {
      w.secret(p + "          FQDN:      [", s.secrets.portalHost[i]);
    } else {
      w.text(p + "          FQDN:      [", "");
    }
  }
}

void dumpSlot(DumpWriter& w, int j) {
  const Settings& s = w.s;
  // Indexed by the method number. The null at 0 only fills the place, as the range test below
  // keeps it from being printed.
  static const char* const kMethods[] = {nullptr, "s3", "ftp", "linux_vorn", "sftp", "windows_vorn"};
  const std::string n = std::to_string(j);
  const uint16_t method = s.config.rmethod[j];
  w.blank();
  w.text("rname[" + n + "]:        [", s.config.rname[j]);
  // This test keeps the index inside the table. A number beyond it, such as 9, is shown raw as
  // "[?] [9]".
  if (method >= 1 && method <= 5) {
    w.text("rmethod[" + n + "]:      [", kMethods[method]);
  } else {
    w.number("rmethod[" + n + "]:      [?] [", method);
  }
  w.number("rdataport[" + n + "]:    [", s.config.rdataport[j]);
  w.number("rregport[" + n + "]:     [", s.config.rregport[j]);
  w.number("rflags[" + n + "]:       [", s.config.rflags[j]);
  w.secret("raccount[" + n + "]:     [", s.secrets.raccount[j]);
  w.secret("rpass:[" + n + "]:       [", s.secrets.rpass[j]);
  w.secret("rhostfqdn[" + n + "]:    [", s.secrets.rhostfqdn[j]);
  w.secret("rregfqdn:[" + n + "]:    [", s.secrets.rregfqdn[j]);
}

void dumpSecrets(DumpWriter& w) {
  const Settings& s = w.s;
  w.blank();
  w.secret("keypass:            [", s.secrets.keypass);
  dumpPortals(w);
  w.secret("EAccount:        [", s.secrets.EAccount);
  w.secret("EComputer:       [", s.secrets.EComputer);
  w.secret("EDomain:         [", s.secrets.EDomain);
  w.secret("EKey:            [", s.secrets.EKey);
  w.secret("ShareKey:        [", s.secrets.ShareKey);
  if (s.config.emaillogs != 0) w.secret("smtp_password    [", s.secrets.smtp_password);
  w.secret("sql_user:        [", s.secrets.sql_user);
  w.secret("sql_pass:        [", s.secrets.sql_pass);
  w.blank();
  w.number("rindices:        [", s.config.rindices);
  // Slot 0 is never listed, and rindices is printed above but does not limit the loop. Slots
  // without a method are skipped while the others keep their own numbers, so with only 1 and 4 in
  // use the listing goes from rname[1] to rname[4].
  for (int j = 1; j < kVaultSlots; ++j) {
    if (s.config.rmethod[j] != 0) dumpSlot(w, j);
  }
}

}  // namespace

void dumpSettings(Settings& s, bool showSecrets, std::FILE* out) {
  // A failure half-way ends the listing without a message.
  try {
    DumpWriter w{s, out};
    for (const PlainLine& line : kPlainLines) w.field(line);
    if (showSecrets) dumpSecrets(w);
  } catch (...) {
  }
  // Stands outside the try block so that lines written before an exception are still pushed out.
  std::fflush(out);
}

bool dumpPasswordAccepted(const Settings& s, const std::string* commandLinePassword) {
  // Only a null pointer means that no password was given. An empty string counts as given and is
  // checked without a prompt.
  if (commandLinePassword) return checkKeyPassword(s.config, s.secrets, *commandLinePassword);
  std::string typed;
  // A failed read gives false without reaching the check. The result is held in a variable so that
  // the typed text can be wiped before returning, whether it was accepted or not.
  bool accepted =
      platform::readSecretLine("Key chain password: ", typed) && checkKeyPassword(s.config, s.secrets, typed);
  secureWipe(typed);
  return accepted;
}

}  // namespace vorn
