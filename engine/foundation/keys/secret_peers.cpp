/*
 * Ties stored secrets to the peers they were entered for. SMTP and slot peers are plain values
 * compared member by member, with slot hosts deciphered first so that the comparison works on
 * text, not on cipher bytes. Forgetting the SMTP password goes through the key chain's reader and
 * setter, while portal records are only split or shown here.
 */
#include "engine/foundation/keys/secret_peers.h"

#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/keys/secret_records.h"
#include "platform/fs/files.h"

namespace vorn {

SmtpPeer smtpPeerOf(const SettingsConfig& config) {
  return {config.smtp_host, config.smtp_port, config.smtp_ssl, config.smtp_tls};
}

int forgetSmtpPassword(SettingsConfig& config, SettingsSecrets& secrets, bool& forgotten) {
  forgotten = false;
  // Reading the file first also catches a password the other program stored meanwhile. With none
  // stored, the key chain is not rewritten.
  const std::string path = keyChainPath(config);
  // A file that cannot be read is logged by the reader; the values stay as held.
  if (platform::pathExists(path)) (void)readKeyChain(config, secrets, path);
  std::string stored = decipherSecretText(config, secrets.smtp_password);
  const bool any = !stored.empty();
  secureWipe(stored);
  if (!any) return 0;
  const int rc = setKeyChainEntry(config, secrets, 0, kKcSmtpPassword, "", "", "", "", "", "", 0, 0);
  forgotten = rc == 0;
  return rc;
}

SlotPeer storedSlotPeer(const SettingsConfig& config, const SettingsSecrets& secrets, int slot) {
  const size_t i = static_cast<size_t>(slot);
  return {config.rmethod[i], decipherSecretText(config, secrets.rhostfqdn[i]),
          decipherSecretText(config, secrets.rregfqdn[i]), config.rdataport[i], config.rregport[i]};
}

PortalRecord::~PortalRecord() {
  secureWipe(user);
  secureWipe(password);
}

void splitPortalRecord(std::string_view record, PortalRecord& out) {
  // Searching from the end lets the login itself contain '@': "a@b:c:d@h" gives user "a@b",
  // password "c:d" and host "h".
  const size_t at = record.rfind('@');
  out.login = at != std::string_view::npos;
  out.host.assign(out.login ? record.substr(at + 1) : record);
  if (!out.login) return;
  const std::string_view login = record.substr(0, at);
  const size_t colon = login.find(':');
  out.user.assign(login.substr(0, colon));
  if (colon != std::string_view::npos) out.password.assign(login.substr(colon + 1));
}

std::string portalRecordShown(const PortalRecord& record) {
  return record.login ? record.user + "@" + record.host : record.host;
}

}  // namespace vorn
