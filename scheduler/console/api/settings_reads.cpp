// The settings and key chain reads: the request's settings view as JSON
// (the secrets' members deciphered under the view's own configuration).
// Secrets (passwords, keys, SMTP, SQL and vault credentials) are never
// sent: their members are empty with a "<name>_set" member beside them.
#include <cstdint>

#include "engine/foundation/keys/secret_peers.h"
#include "engine/foundation/keys/secret_records.h"
#include "engine/foundation/config/secure_wipe.h"
#include "scheduler/console/api/api_handlers.h"
#include "scheduler/console/common/json_reply.h"
#include "scheduler/console/api/json_tree.h"
#include "scheduler/support/json_text.h"

namespace vorn::console {

namespace {

// The value passes as a C string, so the member ends at the first NUL byte, if the text holds one.
void addText(cJSON* o, const char* name, const std::string& value) { cJSON_AddStringToObject(o, name, value.c_str()); }
// JSON numbers are doubles here: integers are exact up to 2^53, and larger ones may be rounded.
void addInt(cJSON* o, const char* name, int64_t value) { cJSON_AddNumberToObject(o, name, static_cast<double>(value)); }

// The members that json_ini and json_brand_computer_info share; a change here shows in both
// replies. Only the account is deciphered, the other three are plain configuration.
void addIdentity(cJSON* o, const service::SettingsView& s) {
  addText(o, "brand", s.config.baseName);
  addText(o, "account", recordText(s.config, s.secrets.EAccount));
  addText(o, "local_computer", s.config.computer);
  addText(o, "local_domain", s.config.domain);
}

void addTexts(cJSON* o, const service::SettingsView& s) {
  // The table holds references into the view instead of copies, so it must not outlive the view;
  // it is built and used up within this call. The member name on the left is what the page reads
  // and need not equal the field, as with "cmdBefore" and config.before.
  const struct {
    const char* name;
    const std::string& value;
  } texts[] = {
      {"cmdBefore", s.config.before},    {"cmdAfter", s.config.after},        {"cache", s.config.cache},
      {"logs", s.config.logs},           {"vault", s.config.vault},           {"auxiliary", s.config.auxiliary},
      {"WDIdest", s.config.WDIdest},     {"WDIsrc", s.config.WDIsrc},         {"email_from", s.config.email_from},
      {"email_to", s.config.email_to},   {"email_cc", s.config.email_cc},     {"smtp_host", s.config.smtp_host},
      {"smtp_user", s.config.smtp_user}, {"service", s.config.processAccount}};
  for (const auto& t : texts) addText(o, t.name, t.value);
}

void addNumbers(cJSON* o, const service::SettingsView& s) {
  // The values are copied and widened to int64_t, so fields of different integer types fit one
  // table. Several members are named differently from their field: "hanghours" is inactivity,
  // "pauseKBs" is pausespeed, "maxupload" is maxupspeed and "keepfree" is keepfreemb. "hidekeys"
  // is sent inverted: a stored 1 becomes 0, and any other value, such as 0 or 2, becomes 1. Code
  // that writes the setting back has to undo that.
  const struct {
    const char* name;
    int64_t value;
  } numbers[] = {{"priority", s.config.priority},
                 {"schedule", s.config.schedule},
                 {"pause", s.config.pause},
                 {"delay", s.config.delay},
                 {"monfrihr", s.config.monfrihr},
                 {"monfrimin", s.config.monfrimin},
                 {"satsunhr", s.config.satsunhr},
                 {"satsunmin", s.config.satsunmin},
                 {"waituntilday", s.config.waituntilday},
                 {"waituntilmonth", s.config.waituntilmonth},
                 {"waituntilyear", s.config.waituntilyear},
                 {"hanghours", s.config.inactivity},
                 {"ignorelinkwarn", s.config.ignorelinkwarn},
                 {"localfirst", s.config.localfirst},
                 {"keepalives", s.config.keepalives},
                 {"pausemonfrihr", s.config.pausemonfrihr},
                 {"pausemonfrimin", s.config.pausemonfrimin},
                 {"pausesatsunhr", s.config.pausesatsunhr},
                 {"pausesatsunmin", s.config.pausesatsunmin},
                 {"pauseKBs", s.config.pausespeed},
                 {"rigoroussync", s.config.rigoroussync},
                 {"interactiveupgrade", s.config.interactiveupgrade},
                 {"archive", s.config.archive},
                 {"experimental", s.config.experimental},
                 {"preservedeleted", s.config.preservedeleted},
                 {"forcerigorous", s.config.forcerigorous},
                 {"shutdown", s.config.shutdown},
                 {"hidesettings", s.config.hidesettings},
                 {"hiderestore", s.config.hiderestore},
                 {"maxupload", s.config.maxupspeed},
                 {"compress", s.config.compression},
                 {"debug", s.config.debug},
                 {"disabled", s.config.disabled},
                 {"fileage", s.config.fileage},
                 {"keepfree", s.config.keepfreemb},
                 {"local", s.config.dolocal},
                 {"doauxiliary", s.config.doauxiliary},
                 {"doWDI", s.config.doWDI},
                 {"remote", s.config.doremote},
                 {"lockGUI", s.config.lockGUI},
                 {"logdays", s.config.logdays},
                 {"nodata", s.config.nodata},
                 {"noconnect", s.config.noconnect},
                 {"quotaMB", s.config.quotamb},
                 {"retention", s.config.retention},
                 {"emaillogs", s.config.emaillogs},
                 {"smtp_port", s.config.smtp_port},
                 {"smtp_ssl", s.config.smtp_ssl},
                 {"smtp_tls", s.config.smtp_tls},
                 {"sync", s.config.sync},
                 {"threads", s.config.threads},
                 {"versions", s.config.versions},
                 {"vss", s.config.vss},
                 {"vssfix", s.config.vssfix},
                 {"fuzzydates", s.config.fuzzydates},
                 {"powersoftwo", s.config.powersoftwo},
                 {"doubleencrypt", s.config.doubleencrypt},
                 {"donotfollowlinks", s.config.donotfollowlinks},
                 {"dbjournal", s.config.dbjournal},
                 {"conservememory", s.config.conservememory},
                 {"blockupgrade", s.config.blockupgrade},
                 {"hidekeys", s.config.hidekeys == 1 ? 0 : 1},
                 {"GUITCP", s.config.GUITCP}};
  for (const auto& n : numbers) addInt(o, n.name, n.value);
}

// Every entry gets an object, also an unused one, so the position in the array equals the entry's
// index in the configuration arrays.
void addPortals(cJSON* root, const service::SettingsView& s) {
  cJSON* portals = cJSON_AddArrayToObject(root, "Portals");
  for (size_t i = 0; i < kPortalEntries; ++i) {
    cJSON* p = cJSON_CreateObject();
    // The entry's login without its password, which is write-only, as the
    // portal page shows it.
    std::string text = recordText(s.config, s.secrets.portalHost[i]);
    // The deciphered record holds the login and the password together. It is split first and then
    // wiped, because the parts are all that is needed from here on; wiping before the split would
    // leave nothing to take apart.
    PortalRecord parts;
    splitPortalRecord(text, parts);
    secureWipe(text);
    std::string shown = portalRecordShown(parts);
    // cJSON copies the string into the tree, so the local copy can be wiped right after it is
    // added.
    addText(p, "rportalfqdn", shown);
    secureWipe(shown);
    // The page learns only whether a password is stored: an empty one gives false, and its text
    // never enters the tree.
    cJSON_AddBoolToObject(p, "rportalpass_set", !parts.password.empty());
    addInt(p, "rportalproto", s.config.portalProtocol[i]);
    addInt(p, "rportaltcpport", s.config.portalPort[i]);
    addInt(p, "rportalversion", s.config.portalVersion[i]);
    addInt(p, "rportalverifypeer", s.config.portalVerifyPeer[i]);
    addInt(p, "rportalverifyhost", s.config.portalVerifyHost[i]);
    // The array takes ownership of the object, which is then freed with the tree; it must not be
    // deleted here.
    cJSON_AddItemToArray(portals, p);
  }
}

// One object for each slot, used or not, in slot order, so a reader can match the array position
// to the slot. The two host names are deciphered and sent as text, while the account and the
// password go through addSecretMember and leave only their "_set" flags.
void addVaults(cJSON* root, const service::SettingsView& s) {
  cJSON* vaults = cJSON_AddArrayToObject(root, "Vaults");
  for (size_t i = 0; i < kVaultSlots; ++i) {
    cJSON* v = cJSON_CreateObject();
    addInt(v, "rmethod", s.config.rmethod[i]);
    addInt(v, "rdataport", s.config.rdataport[i]);
    addInt(v, "rregport", s.config.rregport[i]);
    // Only the low 16 bits are sent: a stored 0x12345 arrives as 0x2345. A reader therefore cannot
    // tell whether higher bits are set.
    addInt(v, "rflags", s.config.rflags[i] & 0xFFFF);
    addInt(v, "rportalverifyhost", s.config.portalVerifyHost[i]);
    addText(v, "rname", s.config.rname[i]);
    addText(v, "rhostfqdn", recordText(s.config, s.secrets.rhostfqdn[i]));
    addSecretMember(s.config, v, "raccount", s.secrets.raccount[i]);
    addSecretMember(s.config, v, "rpass", s.secrets.rpass[i]);
    addText(v, "rregfqdn", recordText(s.config, s.secrets.rregfqdn[i]));
    cJSON_AddItemToArray(vaults, v);
  }
}

}  // namespace

// Returns the deciphered text as an ordinary string, which the caller may send or has to wipe. It
// suits records that may be shown, such as account and host names; a record that must stay hidden
// belongs in addSecretMember.
std::string recordText(const SettingsConfig& config, const SecretRecord& record) {
  return decipherSecretText(config, record);
}

// The record is deciphered only to learn whether it holds any text. With a stored password,
// "rpass" gives "rpass": "" and "rpass_set": true; a record that deciphers to an empty text gives
// false. The plain text is wiped before returning and never reaches the tree.
void addSecretMember(const SettingsConfig& config, cJSON* object, const char* name, const SecretRecord& record) {
  std::string text = decipherSecretText(config, record);
  cJSON_AddStringToObject(object, name, "");
  cJSON_AddBoolToObject(object, (std::string(name) + "_set").c_str(), !text.empty());
  secureWipe(text);
}

// Builds the full settings reply from the request's snapshot, so the members all come from one
// view of the settings. The helpers append to the same root object, and the order of the calls is
// the order of the members in the reply.
bool jsonIni(ConsoleCall& call) {
  const service::SettingsView& s = call.snapshot;
  JsonTree root(cJSON_CreateObject());
  addIdentity(root.get(), s);
  addText(root.get(), "impersonated_computer", recordText(s.config, s.secrets.EComputer));
  addText(root.get(), "impersonated_domain", recordText(s.config, s.secrets.EDomain));
  addText(root.get(), "org", s.config.organization);
  addTexts(root.get(), s);
  addNumbers(root.get(), s);
  return replyTree(call, root.get());
}

// A small subset of json_ini, with the same names and values for the members they share.
bool jsonBrandComputerInfo(ConsoleCall& call) {
  const service::SettingsView& s = call.snapshot;
  JsonTree root(cJSON_CreateObject());
  addIdentity(root.get(), s);
  addInt(root.get(), "GUITCP", s.config.GUITCP);
  return replyTree(call, root.get());
}

// Replies with the state of the stored credentials: six single records, then the portal and vault
// arrays. The snapshot's records stay enciphered; each is deciphered briefly by the helper that
// adds it.
bool jsonKey(ConsoleCall& call) {
  const service::SettingsView& s = call.snapshot;
  JsonTree root(cJSON_CreateObject());
  // A record added to this table is reported by its "_set" flag alone, since the loop below passes
  // each one through addSecretMember. The entries refer to the snapshot's records and do not copy
  // them.
  const struct {
    const char* name;
    const SecretRecord& record;
  } secrets[] = {{"keypass", s.secrets.keypass},   {"ekey", s.secrets.EKey},
                 {"sharekey", s.secrets.ShareKey}, {"smtp_pass", s.secrets.smtp_password},
                 {"sql_user", s.secrets.sql_user}, {"sql_pass", s.secrets.sql_pass}};
  for (const auto& secret : secrets) addSecretMember(s.config, root.get(), secret.name, secret.record);
  addPortals(root.get(), s);
  addVaults(root.get(), s);
  return replyTree(call, root.get());
}

// Ties the request names to the functions that answer them. The json names are spelled in full, as
// in the json rows of the request table, so a renamed row needs the same change here. The table is
// static so that its entries outlive the call.
ConsoleHandlerSet apiHandlers() {
  static const ConsoleHandlerEntry kSet[] = {
      {"vorn_webserver_status", webserverStatus}, {"json_service", jsonService}, {"json_ini", jsonIni},
      {"json_brand_computer_info", jsonBrandComputerInfo}, {"json_key", jsonKey},
  };
  return kSet;
}

}  // namespace vorn::console
