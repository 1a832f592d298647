// A stored secret goes only to the peer it was entered for: the SMTP
// password to the INI's SMTP server, port and TLS mode; a vault slot's
// password to the slot's method, hosts and ports (its bucket follows from
// the installation's name; the slot's name is a label); a portal
// entry's login to the entry's host, protocol and port. A change that moves
// a kept secret to another peer forgets the secret instead, so that whoever
// changed the peer must enter the secret for it. A change that comes with
// the secret typed again keeps the new one.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/config/settings.h"

namespace vorn {

// Where the SMTP password goes.
struct SmtpPeer {
  std::string host;
  int32_t port = 0, ssl = 0, tls = 0;
  bool operator==(const SmtpPeer&) const = default;
};
SmtpPeer smtpPeerOf(const SettingsConfig& config);

// Empties the stored SMTP password and rewrites the key chain, for a change
// of the SMTP peer that came without the password. forgotten says whether a
// password was stored. 0, or the key chain setter's result (then nothing
// changed and the caller must not move the peer either).
[[nodiscard]] int forgetSmtpPassword(SettingsConfig& config, SettingsSecrets& secrets, bool& forgotten);

// Where a vault slot's password goes.
struct SlotPeer {
  int method = 0;
  std::string host, regHost;
  int dataPort = 0, regPort = 0;
  bool operator==(const SlotPeer&) const = default;
};
// The peer slot is stored for (its host records deciphered).
SlotPeer storedSlotPeer(const SettingsConfig& config, const SettingsSecrets& secrets, int slot);

// A portal entry's record: "[user[:password]@]host". The host is what
// follows the last '@'; the login before it, up to its first ':', is the
// user.
struct PortalRecord {
  std::string user, password, host;
  bool login = false;  // the record has a login part ('@')
  ~PortalRecord();
};
void splitPortalRecord(std::string_view record, PortalRecord& out);
// The record without its password: "user@host", or the host alone.
std::string portalRecordShown(const PortalRecord& record);

}  // namespace vorn
