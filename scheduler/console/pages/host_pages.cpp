// The host pages: the client settings (quota, the console's lock level),
// the remote vault slots and the web portal entries, behind the host token.
// Passwords and keys are write-only: a read says whether one is stored, and
// a save that leaves a password empty keeps the stored one.
#include <string>

#include "engine/foundation/config/ini.h"
#include "engine/foundation/keys/keychain.h"
#include "scheduler/console/pages/page_handlers_internal.h"
#include "scheduler/console/pages/page_json.h"
#include "scheduler/console/pages/page_save.h"

namespace vorn::console::pages {
namespace {

constexpr int kReadPortals = 2;
constexpr int kHighestSlotMethod = 5;

void addSecretText(cJSON* tree, const Settings& s, const char* key, const SecretRecord& record) {
  SecretText text;
  readSecret(s, record, text);
  cJSON_AddStringToObject(tree, key, text.text.c_str());
}

cJSON* slotObject(const Settings& s, int i) {
  cJSON* slot = cJSON_CreateObject();
  cJSON_AddNumberToObject(slot, "rmethod", s.rmethod[i]);
  cJSON_AddStringToObject(slot, "rname", s.rname[i].c_str());
  addSecretText(slot, s, "rhostfqdn", s.rhostfqdn[i]);
  addSecretText(slot, s, "rregfqdn", s.rregfqdn[i]);
  addSecretText(slot, s, "raccount", s.raccount[i]);
  addSecretState(slot, s, "rpass", s.rpass[i]);
  cJSON_AddNumberToObject(slot, "rregport", s.rregport[i]);
  cJSON_AddNumberToObject(slot, "rdataport", s.rdataport[i]);
  cJSON_AddBoolToObject(slot, "rflags", (s.rflags[i] & 1) != 0);
  return slot;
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
int storeLocalSlot(Settings& w, int i, const SlotForm& f) {
  readKeyChain(w, keyChainPath(w));
  w.rmethod[i] = 0;
  w.rname[i] = f.name;
  w.rflags[i] = f.flags != 0 ? 1 : 0;
  w.rdataport[i] = static_cast<uint16_t>(f.dataPort);
  w.rregport[i] = static_cast<uint16_t>(f.regPort);
  return writeKeyChain(w, keyChainPath(w));
}

int storeSlot(Settings& w, int i, SlotForm& f) {
  if (f.method == 0) return storeLocalSlot(w, i, f);
  if (f.pass.text.empty()) {
    // The page never sees the stored password: empty means "keep it".
    readKeyChain(w, keyChainPath(w));
    readSecret(w, w.rpass[i], f.pass);
  }
  const std::string flags = f.flags != 0 ? "1" : "0";
  return setKeyChainEntry(w, i, f.method, f.name, f.host, f.account, f.pass.text, f.regHost, flags, f.dataPort,
                          f.regPort);
}

}  // namespace

bool json_host_client(ConsoleCall& call) {
  const Settings& s = call.snapshot;
  JsonTree tree(cJSON_CreateObject());
  cJSON_AddBoolToObject(tree.get(), "quota", s.quotamb >= 1);
  cJSON_AddNumberToObject(tree.get(), "quotaMB", s.quotamb);
  addSecretState(tree.get(), s, "ekey", s.EKey);
  cJSON_AddStringToObject(tree.get(), "brand", s.baseName.c_str());
  cJSON_AddNumberToObject(tree.get(), "lockGUI", s.lockGUI);
  return replyWithTree(call, tree.get());
}

bool json_lock_gui(ConsoleCall& call) {
  JsonTree tree(cJSON_CreateObject());
  cJSON_AddNumberToObject(tree.get(), "lockGUI", call.snapshot.lockGUI);
  return replyWithTree(call, tree.get());
}

bool json_host_server(ConsoleCall& call) {
  JsonTree tree(cJSON_CreateObject());
  cJSON* slots = cJSON_AddArrayToObject(tree.get(), "remote_servers");
  for (int i = 0; i < kVaultSlots; ++i) cJSON_AddItemToArray(slots, slotObject(call.snapshot, i));
  return replyWithTree(call, tree.get());
}

bool json_web_portal(ConsoleCall& call) {
  const Settings& s = call.snapshot;
  JsonTree tree(cJSON_CreateObject());
  cJSON* portals = cJSON_AddArrayToObject(tree.get(), "web_portals");
  for (int i = 0; i < kReadPortals; ++i) {
    cJSON* p = cJSON_CreateObject();
    addSecretText(p, s, "rportalfqdn", s.portalHost[i]);
    cJSON_AddNumberToObject(p, "rportalproto", s.portalProtocol[i]);
    cJSON_AddNumberToObject(p, "rportaltcpport", s.portalPort[i]);
    cJSON_AddNumberToObject(p, "rportalversion", s.portalVersion[i]);
    cJSON_AddNumberToObject(p, "rportalverifyhost", s.portalVerifyHost[i]);
    cJSON_AddItemToArray(portals, p);
  }
  return replyWithTree(call, tree.get());
}

bool saving_host_client_tab_data(ConsoleCall& call) {
  JsonTree body = parseBody(call.body);
  PageSave save = beginPageSave(call);
  Settings& w = *save.work;
  bool ok = true;
  if (takeNumber(body.get(), "quotaMB", w.quotamb)) ok = saveIni(save);
  if (ok && takeNumber(body.get(), "lockGUI", w.lockGUI)) {
    const int32_t level = w.lockGUI;
    readKeyChain(w, keyChainPath(w));
    w.lockGUI = level;
    ok = writeKeyChain(w, keyChainPath(w)) == 0;
  }
  return finishPageSave(save, ok);
}

bool saving_host_server_tab_data(ConsoleCall& call) {
  JsonTree body = parseBody(call.body);
  const cJSON* list = cJSON_GetObjectItem(body.get(), "remote_servers");
  PageSave save = beginPageSave(call);
  bool ok = true;
  const int count = cJSON_IsArray(list) ? cJSON_GetArraySize(list) : 0;
  for (int i = 1; i < count && i < kVaultSlots; ++i) {
    SlotForm form;
    ok = readSlotForm(cJSON_GetArrayItem(list, i), form) && storeSlot(*save.work, i, form) == 0 && ok;
  }
  return finishPageSave(save, ok);
}

bool saving_host_web_portal_tab_data(ConsoleCall& call) {
  JsonTree body = parseBody(call.body);
  const cJSON* list = cJSON_GetObjectItem(body.get(), "web_portals");
  PageSave save = beginPageSave(call);
  bool ok = true;
  const int count = cJSON_IsArray(list) ? cJSON_GetArraySize(list) : 0;
  for (int i = 0; i < count && i < kPortalEntries; ++i) {
    const cJSON* item = cJSON_GetArrayItem(list, i);
    int32_t proto = 0, port = 0, version = 0, verifyHost = 0;
    std::string host;
    takeNumber(item, "rportalproto", proto);
    takeNumber(item, "rportaltcpport", port);
    takeNumber(item, "rportalversion", version);
    takeNumber(item, "rportalverifyhost", verifyHost);
    ok = takeText(item, "rportalfqdn", host, 255) &&
         write_portal(*save.work, i, proto, port, version, host, 0, verifyHost) == 0 && ok;
  }
  return finishPageSave(save, ok);
}

}  // namespace vorn::console::pages
