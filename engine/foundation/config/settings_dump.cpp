/*
 * Prints the settings as bracketed text lines for a person to read. The unconditional block is
 * driven by a table that pairs labels with pointers to members; the second block holds deciphered
 * secrets and is written only when the caller asks for it. Both go through one writer that carries
 * the settings and the output stream, so each line ends in the same closing bracket. The password
 * check stands apart: dumpSettings does not call it, it just obeys the flag it is given.
 */
#include "engine/foundation/config/settings_dump.h"

#include <string_view>
#include <type_traits>
#include <variant>

#include "engine/foundation/keys/secret_records.h"
#include "engine/foundation/keys/secure_wipe.h"
#include "engine/foundation/text/text.h"
#include "platform/process/terminal.h"

namespace vorn {

namespace {

using Field = std::variant<std::string Settings::*, int32_t Settings::*, uint32_t Settings::*>;

// One line of the plain block. The label carries its own padding and the opening bracket;
// DumpWriter::text adds the closing one, so a new label must end in "[".
struct PlainLine {
  const char* label;
  Field field;
};

// The plain block, in the order it is printed.
const PlainLine kPlainLines[] = {
    {"account:    [", &Settings::account},
    {"firstname:  [", &Settings::userfirstname},
    {"lastname:   [", &Settings::userlastname},
    {"phone:      [", &Settings::userphone},
    {"email:      [", &Settings::useremail},
    {"billcode:   [", &Settings::billcode},
    {"org:        [", &Settings::organization},
    {"cache:      [", &Settings::cache},
    {"logs:       [", &Settings::logs},
    {"log:        [", &Settings::log},
    {"archive:    [", &Settings::archive},
    {"beta:       [", &Settings::experimental},
    {"blockupgrade: [", &Settings::blockupgrade},
    {"compress:   [", &Settings::compression},
    {"conservememory:\t[", &Settings::conservememory},
    {"dbjournal:\t[", &Settings::dbjournal},
    {"debug:      [", &Settings::debug},
    {"disabled:   [", &Settings::disabled},
    {"doubleencrypt:   [", &Settings::doubleencrypt},
    {"donotfollowlinks:   [", &Settings::donotfollowlinks},
    {"skipEDBValidation:   [", &Settings::skipEDBValidation},
    {"disableHyperV:   [", &Settings::disableHyperV},
    {"email_to:   [", &Settings::email_to},
    {"email_from: [", &Settings::email_from},
    {"email_cc:   [", &Settings::email_cc},
    {"fileage:    [", &Settings::fileage},
    {"fuzzydates: [", &Settings::fuzzydates},
    {"hidekeys:   [", &Settings::hidekeys},
    {"ignorelinkwarn:      [", &Settings::ignorelinkwarn},
    {"interactiveupgrade: [", &Settings::interactiveupgrade},
    {"keepalives: [", &Settings::keepalives},
    {"dolocal:    [", &Settings::dolocal},
    {"doauxiliary:[", &Settings::doauxiliary},
    {"localfirst: [", &Settings::localfirst},
    {"lockGUI:    [", &Settings::lockGUI},
    {"logdays:    [", &Settings::logdays},
    {"noconnect:  [", &Settings::noconnect},
    {"nodata:     [", &Settings::nodata},
    {"powersoftwo:[", &Settings::powersoftwo},
    {"preservedeleted: [", &Settings::preservedeleted},
    {"rigoroussync: [", &Settings::rigoroussync},
    {"GUITCP: [", &Settings::GUITCP},
    {"showexpert: [", &Settings::showexpert},
    {"showhost: [", &Settings::showhost},
    {"quotamb:    [", &Settings::quotamb},
    {"retention:  [", &Settings::retention},
    {"emaillogs:  [", &Settings::emaillogs},
    {"smtp_host:  [", &Settings::smtp_host},
    {"smtp_port:  [", &Settings::smtp_port},
    {"smtp_ssl:   [", &Settings::smtp_ssl},
    {"smtp_tls:   [", &Settings::smtp_tls},
    {"smtp_user:  [", &Settings::smtp_user},
    {"forcerigorous:[", &Settings::forcerigorous},
    {"sync:       [", &Settings::sync},
    {"threads:    [", &Settings::threads},
    {"maxBackupThreads:   [", &Settings::maxBackupThreads},
    {"auxiliary:  [", &Settings::auxiliary},
    {"vault:      [", &Settings::vault},
    {"WDIdest:    [", &Settings::WDIdest},
    {"WDIsrc:     [", &Settings::WDIsrc},
    {"plugins:    [", &Settings::plugins},
    {"versions:   [", &Settings::versions},
    {"vss:        [", &Settings::vss},
    {"vssfix:     [", &Settings::vssfix},
    {"IP:         [", &Settings::IP},
    {"domain:     [", &Settings::domain},
    {"computer:   [", &Settings::computer},
    {"user:       [", &Settings::user},
    {"arch:       [", &Settings::arch},
    {"platform:   [", &Settings::platform},
    {"major:      [", &Settings::major},
    {"minor:      [", &Settings::minor},
    {"OS:         [", &Settings::OS},
    {"memory:     [", &Settings::memory},
    {"CPU:        [", &Settings::CPU},
    {"rebooted:   [", &Settings::rebooted},
    {"brand:      [", &Settings::baseName},
    {"path:       [", &Settings::path},
    {"portablekey:   [", &Settings::portablekey},
    {"restoreemptyfolders:   [", &Settings::restoreemptyfolders},
};

struct DumpWriter {
  const Settings& s;
  std::FILE* out;

  // Label and value go out by length through "%.*s", because a string_view need not end in a zero
  // byte. With the label "logdays:    [" and the value "30" the line reads "logdays:    [30]".
  void text(std::string_view label, std::string_view value) {
    std::fprintf(out, "%.*s%.*s]\n", static_cast<int>(label.size()), label.data(), static_cast<int>(value.size()),
                 value.data());
  }
  // long long holds the full range of both int32_t and uint32_t, so a uint32_t of 4294967295
  // prints as that and not as -1.
  void number(std::string_view label, long long value) { text(label, std::to_string(value)); }
  void field(const PlainLine& line) {
    // The lambda is compiled once for each pointer type in Field, and the variant's current type
    // picks which one runs. The test has to be "if constexpr", since text would not compile for an
    // integer member nor number for a string. A further integer type added to Field would work
    // unchanged.
    std::visit(
        [&](auto member) {
          const auto& value = s.*member;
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
    std::string plain = decipherSecretText(s, record);
    // The valid UTF-8 form is a second string holding the secret, so both are wiped, and only
    // after text has finished reading from the shown one.
    std::string shown = toValidUtf8(plain);
    text(label, shown);
    secureWipe(shown);
    secureWipe(plain);
  }
  void blank() { std::fputs("\n", out); }
};

// Every value other than 1 and 2 comes out as "disabled", 0 included. dumpPortals makes its own
// test against 0 to decide whether an entry is listed and whether its host is deciphered.
const char* protocolText(uint16_t protocol) {
  if (protocol == 1) return "http";
  if (protocol == 2) return "https";
  return "disabled";
}

void dumpPortals(DumpWriter& w) {
  const Settings& s = w.s;
  for (int i = 0; i < kPortalEntries; ++i) {
    // Entries 0 and 1 are listed even when their protocol is 0; later ones appear only when a
    // protocol is set.
    if (i > 1 && s.portalProtocol[i] == 0) continue;
    const std::string p = "portal" + std::to_string(i);
    w.text(p + "          proto:     [", protocolText(s.portalProtocol[i]));
    w.number(p + "          tcp port:  [", s.portalPort[i]);
    // Only version 1 has a word of its own; any other number, 0 included, reads "cross-platform".
    w.text(p + "          version:   [", s.portalVersion[i] == 1 ? "legacy Ubuntu" : "cross-platform");
    w.number(p + "          verifyhost [", s.portalVerifyHost[i]);
    w.number(p + "          verifypeer [", s.portalVerifyPeer[i]);
    // With no protocol set the stored host record is not deciphered at all, and the line shows
    // empty brackets so that the entry keeps its shape.
    if (s.portalProtocol[i] != 0) {
      w.secret(p + "          FQDN:      [", s.portalHost[i]);
    } else {
      w.text(p + "          FQDN:      [", "");
    }
  }
}

// Prints one vault slot after a blank line. The caller passes only slots whose method is not 0,
// and j must be below kVaultSlots because it indexes the slot arrays unchecked.
void dumpSlot(DumpWriter& w, int j) {
  const Settings& s = w.s;
  static const char* const kMethods[] = {nullptr, "s3", "ftp", "linux_vorn", "sftp", "windows_vorn"};
  const std::string n = std::to_string(j);
  const uint16_t method = s.rmethod[j];
  w.blank();
  w.text("rname[" + n + "]:        [", s.rname[j]);
  // The range test keeps the index inside kMethods and away from its null first element, which
  // could not become a string_view. A method without a name is shown by number: 9 in slot 3 gives
  // "rmethod[3]:      [?] [9]".
  if (method >= 1 && method <= 5) {
    w.text("rmethod[" + n + "]:      [", kMethods[method]);
  } else {
    w.number("rmethod[" + n + "]:      [?] [", method);
  }
  w.number("rdataport[" + n + "]:    [", s.rdataport[j]);
  w.number("rregport[" + n + "]:     [", s.rregport[j]);
  w.number("rflags[" + n + "]:       [", s.rflags[j]);
  w.secret("raccount[" + n + "]:     [", s.raccount[j]);
  w.secret("rpass:[" + n + "]:       [", s.rpass[j]);
  w.secret("rhostfqdn[" + n + "]:    [", s.rhostfqdn[j]);
  w.secret("rregfqdn:[" + n + "]:    [", s.rregfqdn[j]);
}

void dumpSecrets(DumpWriter& w) {
  const Settings& s = w.s;
  w.blank();
  w.secret("keypass:            [", s.keypass);
  dumpPortals(w);
  w.secret("EAccount:        [", s.EAccount);
  w.secret("EComputer:       [", s.EComputer);
  w.secret("EDomain:         [", s.EDomain);
  w.secret("EKey:            [", s.EKey);
  w.secret("ShareKey:        [", s.ShareKey);
  // The mail password is deciphered only while log mailing is switched on.
  if (s.emaillogs != 0) w.secret("smtp_password    [", s.smtp_password);
  w.secret("sql_user:        [", s.sql_user);
  w.secret("sql_pass:        [", s.sql_pass);
  w.blank();
  w.number("rindices:        [", s.rindices);
  // Starts at 1 because slot 0 is the local vault, which setRunDefaults names "Local"; this
  // listing covers the others that have a method set.
  for (int j = 1; j < kVaultSlots; ++j) {
    if (s.rmethod[j] != 0) dumpSlot(w, j);
  }
}

}  // namespace

// The plain block comes first, so it is already written if deciphering a secret throws later on.
void dumpSettings(Settings& s, bool showSecrets, std::FILE* out) {
  // A failure half-way ends the listing without a message.
  try {
    DumpWriter w{s, out};
    for (const PlainLine& line : kPlainLines) w.field(line);
    if (showSecrets) dumpSecrets(w);
  } catch (...) {
  }
  // Stands after the catch so that the lines written before a failure reach the stream's target
  // too.
  std::fflush(out);
}

// A password from the command line decides alone: if it is wrong, the user is not prompted for
// another. The pointer is null when none was given.
bool dumpPasswordAccepted(const Settings& s, const std::string* commandLinePassword) {
  if (commandLinePassword) return checkKeyPassword(s, *commandLinePassword);
  std::string typed;
  // The && skips the key check when no line could be read, so a failed read counts as a refusal.
  // The result is kept in a variable so that the typed text can be wiped before returning.
  bool accepted = platform::readSecretLine("Key chain password: ", typed) && checkKeyPassword(s, typed);
  secureWipe(typed);
  return accepted;
}

}  // namespace vorn
