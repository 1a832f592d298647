// The host pages: the client settings (quota, the console's lock level),
// the remote vault slots and the web portal entries, behind the host token.
// Passwords and keys are write-only: a read says whether one is stored, and
// a save that leaves a password empty keeps the stored one.
#include <string>

#include "engine/foundation/config/ini.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/keys/secret_peers.h"
#include "engine/foundation/config/secure_wipe.h"
#include "scheduler/console/pages/page_handlers_internal.h"
#include "scheduler/console/pages/page_json.h"
#include "scheduler/console/pages/page_save.h"
#include "scheduler/console/pages/secret_reentry.h"

namespace vorn::console::pages {
namespace {

constexpr int kReadPortals = 2;
constexpr int kHighestSlotMethod = 5;

void addSecretText(cJSON* tree, const SettingsConfig& config, const char* key, const SecretRecord& record) {
  SecretText text;
  readSecret(config, record, text);
  cJSON_AddStringToObject(tree, key, text.text.c_str());
}

cJSON* slotObject(const service::SettingsView& s, int i) {
  cJSON* slot = cJSON_CreateObject();
  cJSON_AddNumberToObject(slot, "rmethod", s.config.rmethod[i]);
  cJSON_AddStringToObject(slot, "rname", s.config.rname[i].c_str());
  addSecretText(slot, s.config, "rhostfqdn", s.secrets.rhostfqdn[i]);
  addSecretText(slot, s.config, "rregfqdn", s.secrets.rregfqdn[i]);
  addSecretText(slot, s.config, "raccount", s.secrets.raccount[i]);
  addSecretState(slot, s.config, "rpass", s.secrets.rpass[i]);
  cJSON_AddNumberToObject(slot, "rregport", s.config.rregport[i]);
  cJSON_AddNumberToObject(slot, "rdataport", s.config.rdataport[i]);
  cJSON_AddBoolToObject(slot, "rflags", (s.config.rflags[i] & 1) != 0);
  return slot;
}

struct PortalForm {
  int32_t proto = 0, port = 0, version = 0, verifyHost = 0;
  SecretText record, pass;  // the record may carry a password typed into it
};

// "user:password@host", built in place so that no copy of the password is
// left behind unwiped.
void joinPortalLogin(const std::string& user, const std::string& password, const std::string& host,
                     std::string& record) {
  record.clear();
  record.append(user).append(":").append(password).append("@").append(host);
}

struct SlotForm {
  int32_t method = 0, regPort = 0, dataPort = 0, flags = 0;
  std::string name, host, regHost, account;
  SecretText pass;
};

bool readSlotForm(const cJSON* item, SlotForm& f) {
  takeNumber(item, "rmethod", f.method);
  takeNumber(item, "rregport", f.regPort);
  takeNumber(item, "rdataport", f.dataPort);
  takeNumber(item, "rflags", f.flags);
  return takeText(item, "rname", f.name, 255) && takeText(item, "rhostfqdn", f.host, 255) &&
         takeText(item, "rregfqdn", f.regHost, 255) && takeText(item, "raccount", f.account, 255) &&
         takeText(item, "rpass", f.pass.text, 255) && f.method >= 0 && f.method <= kHighestSlotMethod;
}

// A local slot (method 0) carries no credentials: the key chain setters
// take only remote methods, so its fields are stored and the file rewritten.
int storeLocalSlot(service::ServiceSettings& w, int i, const SlotForm& f) {
  // A key chain that cannot be read leaves the records as the copy holds them.
  (void)readKeyChain(w.config, w.secrets, keyChainPath(w.config));
  w.config.rmethod[i] = 0;
  w.config.rname[i] = f.name;
  w.config.rflags[i] = f.flags != 0 ? 1 : 0;
  w.config.rdataport[i] = static_cast<uint16_t>(f.dataPort);
  w.config.rregport[i] = static_cast<uint16_t>(f.regPort);
  return writeKeyChain(w.config, w.secrets, keyChainPath(w.config));
}

int storeSlot(service::ServiceSettings& w, int i, SlotForm& f, Reentry& reentry) {
  if (f.method == 0) return storeLocalSlot(w, i, f);
  const std::string flags = f.flags != 0 ? "1" : "0";
  if (f.pass.text.empty()) {
    // The page never sees the stored password: empty means "keep it", for
    // the vault it was entered for only.
    // A key chain that cannot be read leaves the records as the copy holds them.
    (void)readKeyChain(w.config, w.secrets, keyChainPath(w.config));
    readSecret(w.config, w.secrets.rpass[i], f.pass);
    const SlotPeer typed{f.method, f.host, f.regHost, f.dataPort, f.regPort};
    if (!f.pass.text.empty() && storedSlotPeer(w.config, w.secrets, i) != typed) {
      const int rc = setSlotWithoutPassword(w.config, w.secrets, i, f.method, f.name, f.host, f.account, f.regHost,
                                            flags, f.dataPort, f.regPort);
      if (rc == 0) {
        reentry.push_back("remote_servers/" + std::to_string(i) + "/rpass");
        logForgotten(reentry.back());
      }
      return rc;
    }
  }
  return setKeyChainEntry(w.config, w.secrets, i, f.method, f.name, f.host, f.account, f.pass.text, f.regHost, flags,
                          f.dataPort, f.regPort);
}

// The record of portal entry i that a save stores: a password typed in the
// record or beside it is taken; else the stored one is kept for the host,
// protocol and port it was entered for, and forgotten when any of them
// changes.
void portalRecordToStore(const service::ServiceSettings& w, int i, const PortalForm& f, std::string& record,
                         Reentry& reentry) {
  PortalRecord posted;
  splitPortalRecord(f.record.text, posted);
  record = f.record.text;
  if (!posted.login || !posted.password.empty()) return;
  if (!f.pass.text.empty()) {
    joinPortalLogin(posted.user, f.pass.text, posted.host, record);
    return;
  }
  SecretText storedText;
  readSecret(w.config, w.secrets.portalHost[i], storedText);
  PortalRecord stored;
  splitPortalRecord(storedText.text, stored);
  if (stored.password.empty()) return;
  const size_t e = static_cast<size_t>(i);
  if (stored.host == posted.host && f.proto == w.config.portalProtocol[e] && f.port == w.config.portalPort[e]) {
    joinPortalLogin(posted.user, stored.password, posted.host, record);
    return;
  }
  reentry.push_back("web_portals/" + std::to_string(i) + "/rportalpass");
}

}  // namespace

bool json_host_client(ConsoleCall& call) {
  const service::SettingsView& s = call.snapshot;
  JsonTree tree(cJSON_CreateObject());
  cJSON_AddBoolToObject(tree.get(), "quota", s.config.quotamb >= 1);
  cJSON_AddNumberToObject(tree.get(), "quotaMB", s.config.quotamb);
  addSecretState(tree.get(), s.config, "ekey", s.secrets.EKey);
  cJSON_AddStringToObject(tree.get(), "brand", s.config.baseName.c_str());
  cJSON_AddNumberToObject(tree.get(), "lockGUI", s.config.lockGUI);
  return replyWithTree(call, tree.get());
}

bool json_lock_gui(ConsoleCall& call) {
  JsonTree tree(cJSON_CreateObject());
  cJSON_AddNumberToObject(tree.get(), "lockGUI", call.snapshot.config.lockGUI);
  return replyWithTree(call, tree.get());
}

bool json_host_server(ConsoleCall& call) {
  JsonTree tree(cJSON_CreateObject());
  cJSON* slots = cJSON_AddArrayToObject(tree.get(), "remote_servers");
  for (int i = 0; i < kVaultSlots; ++i) cJSON_AddItemToArray(slots, slotObject(call.snapshot, i));
  return replyWithTree(call, tree.get());
}

bool json_web_portal(ConsoleCall& call) {
  const service::SettingsView& s = call.snapshot;
  JsonTree tree(cJSON_CreateObject());
  cJSON* portals = cJSON_AddArrayToObject(tree.get(), "web_portals");
  for (int i = 0; i < kReadPortals; ++i) {
    cJSON* p = cJSON_CreateObject();
    // The record's login without its password, which is write-only.
    SecretText record;
    readSecret(s.config, s.secrets.portalHost[i], record);
    PortalRecord parts;
    splitPortalRecord(record.text, parts);
    std::string shown = portalRecordShown(parts);
    cJSON_AddStringToObject(p, "rportalfqdn", shown.c_str());
    secureWipe(shown);
    cJSON_AddStringToObject(p, "rportalpass", "");
    cJSON_AddBoolToObject(p, "rportalpass_set", !parts.password.empty());
    cJSON_AddNumberToObject(p, "rportalproto", s.config.portalProtocol[i]);
    cJSON_AddNumberToObject(p, "rportaltcpport", s.config.portalPort[i]);
    cJSON_AddNumberToObject(p, "rportalversion", s.config.portalVersion[i]);
    cJSON_AddNumberToObject(p, "rportalverifyhost", s.config.portalVerifyHost[i]);
    cJSON_AddItemToArray(portals, p);
  }
  return replyWithTree(call, tree.get());
}

bool saving_host_client_tab_data(ConsoleCall& call) {
  JsonTree body = parseBody(call.body);
  PageSave save = beginPageSave(call);
  service::ServiceSettings& w = *save.work;
  bool ok = true;
  if (takeNumber(body.get(), "quotaMB", w.config.quotamb)) ok = saveIni(save);
  if (ok && takeNumber(body.get(), "lockGUI", w.config.lockGUI)) {
    const int32_t level = w.config.lockGUI;
    // A key chain that cannot be read leaves the records as the copy holds them.
    (void)readKeyChain(w.config, w.secrets, keyChainPath(w.config));
    w.config.lockGUI = level;
    ok = writeKeyChain(w.config, w.secrets, keyChainPath(w.config)) == 0;
  }
  return finishPageSave(save, ok);
}

bool saving_host_server_tab_data(ConsoleCall& call) {
  JsonTree body = parseBody(call.body);
  const cJSON* list = cJSON_GetObjectItem(body.get(), "remote_servers");
  PageSave save = beginPageSave(call);
  bool ok = true;
  Reentry reentry;
  const int count = cJSON_IsArray(list) ? cJSON_GetArraySize(list) : 0;
  for (int i = 1; i < count && i < kVaultSlots; ++i) {
    SlotForm form;
    ok = readSlotForm(cJSON_GetArrayItem(list, i), form) && storeSlot(*save.work, i, form, reentry) == 0 && ok;
  }
  return replySaved(call, finishPageSave(save, ok), reentry);
}

bool saving_host_web_portal_tab_data(ConsoleCall& call) {
  JsonTree body = parseBody(call.body);
  const cJSON* list = cJSON_GetObjectItem(body.get(), "web_portals");
  PageSave save = beginPageSave(call);
  service::ServiceSettings& w = *save.work;
  // A key chain that cannot be read leaves the records as the copy holds them.
  (void)readKeyChain(w.config, w.secrets, keyChainPath(w.config));
  bool ok = true;
  Reentry reentry;
  const int count = cJSON_IsArray(list) ? cJSON_GetArraySize(list) : 0;
  for (int i = 0; i < count && i < kPortalEntries; ++i) {
    const cJSON* item = cJSON_GetArrayItem(list, i);
    PortalForm f;
    takeNumber(item, "rportalproto", f.proto);
    takeNumber(item, "rportaltcpport", f.port);
    takeNumber(item, "rportalversion", f.version);
    takeNumber(item, "rportalverifyhost", f.verifyHost);
    if (!takeText(item, "rportalfqdn", f.record.text, 255) || !takeText(item, "rportalpass", f.pass.text, 255)) {
      ok = false;
      continue;
    }
    SecretText record;
    const size_t before = reentry.size();
    portalRecordToStore(w, i, f, record.text, reentry);
    const bool stored =
        write_portal(w.config, w.secrets, i, f.proto, f.port, f.version, record.text, 0, f.verifyHost) == 0;
    if (stored && reentry.size() != before) logForgotten(reentry.back());
    ok = stored && ok;
  }
  return replySaved(call, finishPageSave(save, ok), reentry);
}

}  // namespace vorn::console::pages
