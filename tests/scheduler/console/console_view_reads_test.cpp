// The settings reads answer from the request's view alone: each secret is
// deciphered under the view's own configuration, whatever the service's
// live record holds at that moment.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine/foundation/keys/secret_records.h"
#include "scheduler/console/api/api_handlers.h"
#include "scheduler/console/pages/page_handlers.h"
#include "scheduler/console/recorded_reply.h"
#include "scheduler/service/service_state.h"
#include "scheduler/service/settings_snapshot.h"

namespace vorn::test {
namespace {

// Enciphers a set of secrets into a settings record, takes a view of that record and calls the
// console's handlers directly, with no server between, to check the JSON they reply with. Each
// case finds its handler by row name, passes it a call that carries both the view and a live
// service state, and reads one member out of the parsed reply. The live state has another base
// name and no secrets, so an answer drawn from it would not match the expected text.
console::ConsoleHandler handlerOf(const std::string& row) {
  // The API set is searched before the pages and the first exact match wins, so a row is given as
  // the table spells it, "json_web_portal(" with its parenthesis.
  for (console::ConsoleHandlerSet set : {console::apiHandlers(), console::pageHandlers()})
    for (const console::ConsoleHandlerEntry& e : set)
      if (row == e.row) return e.handler;
  return nullptr;
}

// The member at a path of names and array indexes ("Vaults/1/rhostfqdn") as
// text: a string as it stands, a boolean as "true" or "false".
std::string memberText(const cJSON* tree, const std::string& path) {
  const cJSON* at = tree;
  // For "Vaults/1/rhostfqdn" (18 characters) the steps start at 0, 7 and 9; then from becomes 19
  // and the loop ends. A missing member makes at null and ends it early.
  for (size_t from = 0; at != nullptr && from <= path.size();) {
    // The last step has no slash after it: find gives npos, which min cuts to the path's length.
    const size_t to = std::min(path.find('/', from), path.size());
    const std::string step = path.substr(from, to - from);
    // The node decides how a step is read: under an array it must be a number, or std::stoi
    // throws.
    at = cJSON_IsArray(at) ? cJSON_GetArrayItem(at, std::stoi(step)) : cJSON_GetObjectItem(at, step.c_str());
    from = to + 1;
  }
  if (cJSON_IsString(at)) return at->valuestring;
  if (cJSON_IsBool(at)) return cJSON_IsTrue(at) ? "true" : "false";
  // Numbers, nulls, objects and arrays end here too, not just missing members.
  return "<absent>";
}

TEST(ConsoleViewReadsTest, EachReadDeciphersItsSecretsUnderTheViewsOwnConfiguration) {
  // A record of another installation than the live one: its records are
  // enciphered under its own base name.
  Settings record;
  // Set before the secrets are enciphered, since encipherSecret works from this configuration.
  record.config.baseName = "acme-office";
  const struct {
    // A reference, so that enciphering through the table fills the record itself.
    SecretRecord& field;
    const char* text;
  } secrets[] = {{record.secrets.EAccount, "acct-17"},
                 {record.secrets.EComputer, "pc-seven"},
                 {record.secrets.EDomain, "corp.example"},
                 {record.secrets.EKey, "Enc-Key-41"},
                 {record.secrets.smtp_password, "Smtp-Pass-99"},
                 {record.secrets.rhostfqdn[1], "vault.example.com"},
                 {record.secrets.raccount[1], "acct7"},
                 {record.secrets.rpass[1], "Vault-Pass-5"},
                 {record.secrets.portalHost[0], "ops:Portal-Pass-3@portal.example.com"},
                 {record.secrets.portalHost[1], "p2.example.com"}};
  for (const auto& s : secrets) ASSERT_EQ(0, encipherSecret(record.config, s.field, s.text, true, "test"));
  const service::SettingsView view = service::settingsViewOf(record.config, record.secrets);
  service::ServiceState live;  // holds no secret, under another base name
  live.settings.config.baseName = "vorn";

  const struct {
    const char* row;
    const char* member;
    const char* expected;
  } cases[] = {
      {"json_ini", "account", "acct-17"},
      {"json_ini", "impersonated_computer", "pc-seven"},
      {"json_ini", "impersonated_domain", "corp.example"},
      {"json_brand_computer_info", "account", "acct-17"},
      {"json_key", "ekey_set", "true"},
      {"json_key", "sharekey_set", "false"},
      {"json_key", "Vaults/1/rhostfqdn", "vault.example.com"},
      {"json_key", "Vaults/1/rpass_set", "true"},
      {"json_key", "Portals/0/rportalfqdn", "ops@portal.example.com"},
      {"json_key", "Portals/0/rportalpass_set", "true"},
      {"json_key", "Portals/1/rportalfqdn", "p2.example.com"},
      {"json_key", "Portals/1/rportalpass_set", "false"},
      {"json_email", "SMTPPassword_set", "true"},
      {"json_host_client", "ekey_set", "true"},
      {"json_host_client", "brand", "acme-office"},
      {"json_host_server", "remote_servers/1/rhostfqdn", "vault.example.com"},
      {"json_host_server", "remote_servers/1/raccount", "acct7"},
      {"json_host_server", "remote_servers/1/rpass_set", "true"},
      {"json_host_server", "remote_servers/2/rpass_set", "false"},
      {"json_web_portal(", "web_portals/0/rportalfqdn", "ops@portal.example.com"},
      {"json_web_portal(", "web_portals/0/rportalpass_set", "true"},
      {"json_web_portal(", "web_portals/1/rportalfqdn", "p2.example.com"},
      {"json_web_portal(", "web_portals/1/rportalpass_set", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.row) + " " + c.member);
    const console::ConsoleHandler handler = handlerOf(c.row);
    ASSERT_NE(nullptr, handler);
    std::string reply;
    RecordedReply stream;
    console::ConsoleCall call{live, view, c.row, "GET", "", reply, stream, "127.0.0.1"};
    ASSERT_TRUE(handler(call));
    cJSON* tree = cJSON_Parse(reply.c_str());
    ASSERT_NE(nullptr, tree) << reply;
    EXPECT_EQ(c.expected, memberText(tree, c.member));
    // Checked for every row, whichever member the case names: passwords and keys may show only as
    // flags, while accounts and host names are expected in clear.
    for (const char* secret : {"Enc-Key-41", "Smtp-Pass-99", "Vault-Pass-5", "Portal-Pass-3"})
      EXPECT_EQ(std::string::npos, reply.find(secret)) << secret;
    cJSON_Delete(tree);
  }
}

}  // namespace
}  // namespace vorn::test
