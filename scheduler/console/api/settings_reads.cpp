// The settings and key chain reads: the request's settings snapshot as
// JSON. Secrets (passwords, keys, SMTP, SQL and vault credentials) are never
// sent: their members are empty with a "<name>_set" member beside them.
#include <cstdint>

#include "engine/foundation/keys/secret_records.h"
#include "engine/foundation/keys/secure_wipe.h"
#include "scheduler/console/api/api_handlers.h"
#include "scheduler/console/api/json_reply.h"
#include "scheduler/console/api/json_tree.h"
#include "scheduler/support/json_text.h"

namespace vorn::console {

namespace {

void addText(cJSON* o, const char* name, const std::string& value) { cJSON_AddStringToObject(o, name, value.c_str()); }
void addInt(cJSON* o, const char* name, int64_t value) { cJSON_AddNumberToObject(o, name, static_cast<double>(value)); }

void addIdentity(cJSON* o, const Settings& s) {
  addText(o, "brand", s.baseName);
  addText(o, "account", recordText(s, s.EAccount));
  addText(o, "local_computer", s.computer);
  addText(o, "local_domain", s.domain);
}

void addTexts(cJSON* o, const Settings& s) {
  const struct {
    const char* name;
    const std::string& value;
  } texts[] = {{"cmdBefore", s.before}, {"cmdAfter", s.after}, {"cache", s.cache}, {"logs", s.logs},
               {"vault", s.vault}, {"auxiliary", s.auxiliary}, {"WDIdest", s.WDIdest}, {"WDIsrc", s.WDIsrc},
               {"email_from", s.email_from}, {"email_to", s.email_to}, {"email_cc", s.email_cc},
               {"smtp_host", s.smtp_host}, {"smtp_user", s.smtp_user}, {"service", s.processAccount}};
  for (const auto& t : texts) addText(o, t.name, t.value);
}

void addNumbers(cJSON* o, const Settings& s) {
  const struct {
    const char* name;
    int64_t value;
  } numbers[] = {
      {"priority", s.priority}, {"schedule", s.schedule}, {"pause", s.pause}, {"delay", s.delay},
      {"monfrihr", s.monfrihr}, {"monfrimin", s.monfrimin}, {"satsunhr", s.satsunhr}, {"satsunmin", s.satsunmin},
      {"waituntilday", s.waituntilday}, {"waituntilmonth", s.waituntilmonth}, {"waituntilyear", s.waituntilyear},
      {"hanghours", s.inactivity}, {"ignorelinkwarn", s.ignorelinkwarn}, {"localfirst", s.localfirst},
      {"keepalives", s.keepalives}, {"pausemonfrihr", s.pausemonfrihr}, {"pausemonfrimin", s.pausemonfrimin},
      {"pausesatsunhr", s.pausesatsunhr}, {"pausesatsunmin", s.pausesatsunmin}, {"pauseKBs", s.pausespeed},
      {"rigoroussync", s.rigoroussync}, {"interactiveupgrade", s.interactiveupgrade}, {"archive", s.archive},
      {"experimental", s.experimental}, {"preservedeleted", s.preservedeleted}, {"forcerigorous", s.forcerigorous},
      {"shutdown", s.shutdown}, {"hidesettings", s.hidesettings}, {"hiderestore", s.hiderestore},
      {"maxupload", s.maxupspeed}, {"compress", s.compression}, {"debug", s.debug}, {"disabled", s.disabled},
      {"fileage", s.fileage}, {"keepfree", s.keepfreemb}, {"local", s.dolocal}, {"doauxiliary", s.doauxiliary},
      {"doWDI", s.doWDI}, {"remote", s.doremote}, {"lockGUI", s.lockGUI}, {"logdays", s.logdays},
      {"nodata", s.nodata}, {"noconnect", s.noconnect}, {"quotaMB", s.quotamb}, {"retention", s.retention},
      {"emaillogs", s.emaillogs}, {"smtp_port", s.smtp_port}, {"smtp_ssl", s.smtp_ssl}, {"smtp_tls", s.smtp_tls},
      {"sync", s.sync}, {"threads", s.threads}, {"versions", s.versions}, {"vss", s.vss}, {"vssfix", s.vssfix},
      {"fuzzydates", s.fuzzydates}, {"powersoftwo", s.powersoftwo}, {"doubleencrypt", s.doubleencrypt},
      {"donotfollowlinks", s.donotfollowlinks}, {"dbjournal", s.dbjournal}, {"conservememory", s.conservememory},
      {"blockupgrade", s.blockupgrade}, {"hidekeys", s.hidekeys == 1 ? 0 : 1}, {"GUITCP", s.GUITCP}};
  for (const auto& n : numbers) addInt(o, n.name, n.value);
}

void addPortals(cJSON* root, const Settings& s) {
  cJSON* portals = cJSON_AddArrayToObject(root, "Portals");
  for (size_t i = 0; i < kPortalEntries; ++i) {
    cJSON* p = cJSON_CreateObject();
    addText(p, "rportalfqdn", recordText(s, s.portalHost[i]));
    addInt(p, "rportalproto", s.portalProtocol[i]);
    addInt(p, "rportaltcpport", s.portalPort[i]);
    addInt(p, "rportalversion", s.portalVersion[i]);
    addInt(p, "rportalverifypeer", s.portalVerifyPeer[i]);
    addInt(p, "rportalverifyhost", s.portalVerifyHost[i]);
    cJSON_AddItemToArray(portals, p);
  }
}

void addVaults(cJSON* root, const Settings& s) {
  cJSON* vaults = cJSON_AddArrayToObject(root, "Vaults");
  for (size_t i = 0; i < kVaultSlots; ++i) {
    cJSON* v = cJSON_CreateObject();
    addInt(v, "rmethod", s.rmethod[i]);
    addInt(v, "rdataport", s.rdataport[i]);
    addInt(v, "rregport", s.rregport[i]);
    addInt(v, "rflags", s.rflags[i] & 0xFFFF);
    addInt(v, "rportalverifyhost", s.portalVerifyHost[i]);
    addText(v, "rname", s.rname[i]);
    addText(v, "rhostfqdn", recordText(s, s.rhostfqdn[i]));
    addSecretMember(s, v, "raccount", s.raccount[i]);
    addSecretMember(s, v, "rpass", s.rpass[i]);
    addText(v, "rregfqdn", recordText(s, s.rregfqdn[i]));
    cJSON_AddItemToArray(vaults, v);
  }
}

}  // namespace

std::string recordText(const Settings& s, const SecretRecord& record) { return decipherSecretText(s, record); }

void addSecretMember(const Settings& s, cJSON* object, const char* name, const SecretRecord& record) {
  std::string text = decipherSecretText(s, record);
  cJSON_AddStringToObject(object, name, "");
  cJSON_AddBoolToObject(object, (std::string(name) + "_set").c_str(), !text.empty());
  secureWipe(text);
}

bool jsonIni(ConsoleCall& call) {
  const Settings& s = call.snapshot;
  JsonTree root(cJSON_CreateObject());
  addIdentity(root.get(), s);
  addText(root.get(), "impersonated_computer", recordText(s, s.EComputer));
  addText(root.get(), "impersonated_domain", recordText(s, s.EDomain));
  addText(root.get(), "org", s.organization);
  addTexts(root.get(), s);
  addNumbers(root.get(), s);
  return replyTree(call, root.get());
}

bool jsonBrandComputerInfo(ConsoleCall& call) {
  const Settings& s = call.snapshot;
  JsonTree root(cJSON_CreateObject());
  addIdentity(root.get(), s);
  addInt(root.get(), "GUITCP", s.GUITCP);
  return replyTree(call, root.get());
}

bool jsonKey(ConsoleCall& call) {
  const Settings& s = call.snapshot;
  JsonTree root(cJSON_CreateObject());
  const struct {
    const char* name;
    const SecretRecord& record;
  } secrets[] = {{"keypass", s.keypass}, {"ekey", s.EKey}, {"sharekey", s.ShareKey},
                 {"smtp_pass", s.smtp_password}, {"sql_user", s.sql_user}, {"sql_pass", s.sql_pass}};
  for (const auto& secret : secrets) addSecretMember(s, root.get(), secret.name, secret.record);
  addPortals(root.get(), s);
  addVaults(root.get(), s);
  return replyTree(call, root.get());
}

ConsoleHandlerSet apiHandlers() {
  static const ConsoleHandlerEntry kSet[] = {
      {"vorn_webserver_status", webserverStatus}, {"json_service", jsonService}, {"json_ini", jsonIni},
      {"json_brand_computer_info", jsonBrandComputerInfo}, {"json_key", jsonKey},
  };
  return kSet;
}

}  // namespace vorn::console
