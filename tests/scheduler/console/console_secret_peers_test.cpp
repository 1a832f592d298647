// A stored secret goes only to the server it was entered for: a console save
// that moves the SMTP server, a vault slot or a portal entry elsewhere with
// the password left empty ("keep it") clears the password and names it in
// the reply; the same change with the password typed again stores it.
#include <cjson/cJSON.h>

#include "scheduler/console/console_fixture.h"
#include "scheduler/console/console_pages_fixture.h"
#include "engine/control/mail/smtp_server.h"
#include "engine/foundation/keys/secret_records.h"

namespace vorn::test {
namespace {

// Each test here goes round a table: save a known server with its password, save one change, then
// compare the names in the reply and the secret deciphered from disk. Page calls go through
// call(), and onDisk() gives the stored settings, so a reply that disagrees with what was written
// fails.
class SecretPeerTest : public PageFolder {
 protected:
  // The names a save's reply asks to be entered again ("" for a plain OK).
  static std::string reentry(const PageReply& reply) {
    // The bracketed results match no expected list of names, so a failed call cannot pass for a
    // save with nothing to enter again.
    if (!reply.ok) return "<failed>";
    // A plain "OK" or an empty reply is no JSON and parses to null; the cJSON lookups, the loop
    // and the delete below all accept null, which leaves names empty.
    cJSON* tree = cJSON_Parse(reply.text.c_str());
    std::string names;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(tree, "reenter")) names += std::string(names.empty() ? "" : ",") + item->valuestring;
    const cJSON* response = cJSON_GetObjectItem(tree, "response");
    // Worked out before the tree is deleted, because response points into it.
    const bool saidOk = reply.text == "OK" || reply.text.empty() ||
                        (cJSON_IsString(response) && std::string(response->valuestring) == "OK");
    cJSON_Delete(tree);
    return saidOk ? names : "<not OK: " + reply.text + ">";
  }
  // The member pointer picks the secret, so one helper serves any single-valued record. The
  // settings are fetched anew at each call, and the secret is deciphered with the config that came
  // with it.
  std::string stored(SecretRecord SettingsSecrets::*field) {
    std::unique_ptr<Settings> s = onDisk();
    return decipherSecretText(s->config, s->secrets.*field);
  }
};

// Left open inside the password's string: the caller appends the password and then "\"}" to
// complete the JSON.
constexpr const char* kMailServer =
    R"({"SMTPServer":"mail.example.com","SMTPPort":587,"SSL":0,"TLS":1,"SMTPAccount":"reports","SMTPPassword":")";

TEST_F(SecretPeerTest, TheSmtpPasswordStaysWithTheServerPortAndTlsModeItWasEnteredFor) {
  struct Case {
    const char* row;
    std::string body;
    const char* reentered;  // the reply's names
    const char* password;   // stored afterwards
  };
  // Server, port, TLS and SSL each clear the password when changed alone, while the account or an
  // unrelated key does not. Sending the same server and port again with an empty password is no
  // move. Typing the old password with port 465 counts as entering it, so it stays. The settings
  // form reports its own field name, smtp_password, where the email page reports SMTPPassword.
  const Case cases[] = {
      {"saving_email_tab_data", R"({"SMTPServer":"mail.attacker.example"})", "SMTPPassword", ""},
      {"saving_email_tab_data", R"({"SMTPPort":2525})", "SMTPPassword", ""},
      {"saving_email_tab_data", R"({"TLS":0})", "SMTPPassword", ""},
      {"saving_email_tab_data", R"({"SSL":1})", "SMTPPassword", ""},
      {"saving_email_tab_data", R"({"SMTPAccount":"other","toEmail":"ops@example.com"})", "", kSmtpPassword},
      {"saving_email_tab_data", R"({"SMTPServer":"mail.example.com","SMTPPort":587,"SMTPPassword":""})", "",
       kSmtpPassword},
      {"saving_email_tab_data", R"({"SMTPServer":"mail2.example.com","SMTPPassword":"Second-Pass-8"})", "",
       "Second-Pass-8"},
      {"saving_email_tab_data", std::string(R"({"SMTPPort":465,"SMTPPassword":")") + kSmtpPassword + "\"}", "",
       kSmtpPassword},
      {"submit_ini", form({{"smtp_host", "mail.attacker.example"}}), "smtp_password", ""},
      {"submit_ini", form({{"smtp_tls", "0"}, {"delay", "12"}}), "smtp_password", ""},
      {"submit_ini", form({{"delay", "12"}, {"smtp_user", "other"}}), "", kSmtpPassword},
      {"submit_ini", form({{"smtp_host", "mail2.example.com"}, {"smtp_password", "Third-Pass-9"}}), "",
       "Third-Pass-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row + (" " + c.body));
    // Every round starts from the full record with the password typed, since the round before may
    // have moved the server or cleared the password.
    ASSERT_EQ("", reentry(call("saving_email_tab_data", kMailServer + std::string(kSmtpPassword) + "\"}")));
    ASSERT_EQ(kSmtpPassword, stored(&SettingsSecrets::smtp_password));
    // Its length marks where this round's log lines begin, so a message from an earlier round
    // cannot satisfy the check below.
    const std::string logBefore = serviceLog();

    EXPECT_EQ(c.reentered, reentry(call(c.row, c.body)));
    EXPECT_EQ(c.password, stored(&SettingsSecrets::smtp_password));
    const bool cleared = std::string(c.password).empty();
    // Compared with cleared in both directions: a clearing that is not logged fails, and so does a
    // message when the password was kept.
    EXPECT_EQ(cleared, serviceLog().size() > logBefore.size() &&
                           serviceLog().find("must be entered again", logBefore.size()) != std::string::npos);
    const std::string shown = call("json_email", "", "GET").text;
    EXPECT_NE(std::string::npos, shown.find(cleared ? "\"SMTPPassword_set\":\tfalse" : "\"SMTPPassword_set\":\ttrue"));
  }
}

// Slot 1 as the page sends it, with one member changed ("" for none).
std::string slotBody(const std::string& member, const std::string& value, const std::string& pass) {
  cJSON* slot = cJSON_Parse(R"({"rmethod":2,"rname":"Offsite","rhostfqdn":"vault.example.com",
      "rregfqdn":"reg.example.com","raccount":"acct7","rregport":8443,"rdataport":8444,"rflags":1})");
  // The value is JSON text, so a string brings its own quotes ("Renamed" in quotes, but a bare 4).
  // The slot takes ownership of the parsed item, which is why only the slot is deleted.
  if (!member.empty()) cJSON_ReplaceItemInObject(slot, member.c_str(), cJSON_Parse(value.c_str()));
  cJSON_AddStringToObject(slot, "rpass", pass.c_str());
  char* text = cJSON_PrintUnformatted(slot);
  // The entry with rmethod 0 fills index 0 and puts the tested slot at index 1, the index used in
  // rpass[1] and in the reply's "remote_servers/1/rpass".
  const std::string body = std::string(R"({"remote_servers":[{"rmethod":0},)") + text + "]}";
  // The text comes from cJSON's allocator and is already copied into body.
  cJSON_free(text);
  cJSON_Delete(slot);
  return body;
}

TEST_F(SecretPeerTest, AVaultSlotsPasswordStaysWithItsMethodHostsAndPorts) {
  constexpr const char* kPass = "Vault-Pass-4242";
  struct Case {
    const char* member;
    const char* value;
    const char* typed;
    // True when the change must drop the stored password; with a typed password it is false even
    // though the host moves.
    bool cleared;
  };
  // The name, account and flags may change without losing the password; the method, either host
  // and either port may not. The row without a member sends the slot back unchanged.
  const Case cases[] = {
      {"rhostfqdn", R"("vault.attacker.example")", "", true},
      {"rregfqdn", R"("reg.attacker.example")", "", true},
      {"rname", R"("Renamed")", "", false},
      {"rmethod", "4", "", true},
      {"rdataport", "9444", "", true},
      {"rregport", "9443", "", true},
      {"raccount", R"("acct8")", "", false},
      {"rflags", "0", "", false},
      {"", "", "", false},
      {"rhostfqdn", R"("vault2.example.com")", "New-Vault-Pass-7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " " + c.value + " typed " + c.typed);
    ASSERT_EQ("", reentry(call("saving_host_server_tab_data", slotBody("", "", kPass))));
    ASSERT_EQ(kPass, decipherSecretText(onDisk()->config, onDisk()->secrets.rpass[1]));

    const PageReply reply = call("saving_host_server_tab_data", slotBody(c.member, c.value, c.typed));
    EXPECT_EQ(c.cleared ? "remote_servers/1/rpass" : "", reentry(reply));
    std::unique_ptr<Settings> s = onDisk();
    // Three outcomes: nothing after a clearing, the typed password if there is one, otherwise the
    // first one. The vault2 row therefore expects New-Vault-Pass-7, and the renamed slot
    // Vault-Pass-4242.
    EXPECT_EQ(c.cleared ? "" : *c.typed ? c.typed : kPass, decipherSecretText(s->config, s->secrets.rpass[1]));
    const bool otherAccount = std::string(c.member) == "raccount";
    // Shows that clearing the password does not drop the rest of the slot: the account is still
    // there, changed only in the row that changes it.
    EXPECT_EQ(otherAccount ? "acct8" : "acct7", decipherSecretText(s->config, s->secrets.raccount[1]))
        << "the slot is stored";
    const std::string shown = call("json_host_server", "", "GET").text;
    EXPECT_NE(std::string::npos, shown.find(c.cleared ? "\"rpass_set\":\tfalse" : "\"rpass_set\":\ttrue"));
  }
}

std::string portalBody(const std::string& record, int proto, int port, const std::string& pass = "") {
  // The line break inside the raw string falls between two members, where JSON allows white space.
  return R"({"web_portals":[{"rportalfqdn":")" + record + R"(","rportalproto":)" + std::to_string(proto) +
         R"(,"rportaltcpport":)" + std::to_string(port) + R"(,"rportalversion":0,"rportalverifyhost":2,
         "rportalpass":")" + pass + "\"}]}";
}

TEST_F(SecretPeerTest, APortalLoginIsNeverReadBackAndStaysWithItsHostProtocolAndPort) {
  // User, password and host share one record, user:password@host, so the stored password can only
  // be checked as part of the whole record.
  constexpr const char* kLogin = "agent:Portal-Pass-5@portal.example.com";
  struct Case {
    std::string body;
    const char* reentered;
    const char* record;  // stored afterwards
  };
  // A record without a password keeps the stored one while host, protocol and port stay the same,
  // even for another user: admin@ becomes admin:Portal-Pass-5@. A move leaves only user@host. A
  // new password is accepted in rportalpass, where it is joined in after the user, or inside the
  // record itself. A record without a user drops the login and asks for nothing.
  const Case cases[] = {
      {portalBody("agent@portal.example.com", 2, 443), "", kLogin},
      {portalBody("admin@portal.example.com", 2, 443), "", "admin:Portal-Pass-5@portal.example.com"},
      {portalBody("agent@portal.attacker.example", 2, 443), "web_portals/0/rportalpass",
       "agent@portal.attacker.example"},
      {portalBody("agent@portal.example.com", 2, 8443), "web_portals/0/rportalpass", "agent@portal.example.com"},
      {portalBody("agent@portal.example.com", 1, 443), "web_portals/0/rportalpass", "agent@portal.example.com"},
      {portalBody("agent@portal2.example.com", 2, 443, "Other-Pass-6"), "", "agent:Other-Pass-6@portal2.example.com"},
      {portalBody("agent:Own-Pass-7@portal2.example.com", 2, 443), "", "agent:Own-Pass-7@portal2.example.com"},
      {portalBody("portal.example.com", 2, 443), "", "portal.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_EQ("", reentry(call("saving_host_web_portal_tab_data", portalBody(kLogin, 2, 443))));
    // The page must show the user and host but not the password; sending that shortened record
    // back is the first case of the table.
    const std::string read = call("json_web_portal(", "", "GET").text;
    EXPECT_EQ(std::string::npos, read.find("Portal-Pass-5")) << "the login's password is write-only";
    EXPECT_NE(std::string::npos, read.find("\"rportalfqdn\":\t\"agent@portal.example.com\""));
    EXPECT_NE(std::string::npos, read.find("\"rportalpass_set\":\ttrue"));

    EXPECT_EQ(c.reentered, reentry(call("saving_host_web_portal_tab_data", c.body)));
    std::unique_ptr<Settings> s = onDisk();
    EXPECT_EQ(c.record, decipherSecretText(s->config, s->secrets.portalHost[0]));
  }
}

// Through the service program, curl and the engine: a console token holder
// who points the mail at a server of their own and runs the test mail gets
// no login; the administrator who types the password with the new server
// gets the mail sent with it.
class SecretPeerConsole : public ConsoleFolder {
 protected:
  std::string login() {
    const WebReply reply = curl("/encryption_key_validation", {}, "POST", "{}", true);
    // The marker is 14 characters long, so the token is the 32 characters after it. A refused
    // login or a reply without the marker gives "", which the test asserts against before it
    // posts.
    const size_t at = reply.body.find("\"authToken\": \"");
    return reply.status == 200 && at != std::string::npos ? reply.body.substr(at + 14, 32) : "";
  }
  WebReply post(const std::string& path, const std::string& body) {
    return curl(path, {"Authorization: " + token}, "POST", body, true);
  }
  // Set from login() before the first post(), which sends it as it stands.
  std::string token;
};

TEST_F(SecretPeerConsole, ATokenHolderWhoMovesTheMailServerGetsNoStoredPassword) {
  constexpr const char* kUser = "mailer";
  constexpr const char* kPassword = "Sm7p-pa55word";
  // Their server would take the stored login, and the installation trusts its certificate.
  SmtpServer theirs("starttls", kUser, kPassword);
  // The mail starts on another port of the same host, so the later save moves the server by its
  // port alone.
  writeIni({"GUITCP=" + std::to_string(port), "[EMail]", "email_from=vorn@example.org", "email_to=ops@example.org",
            "smtp_host=127.0.0.1", "smtp_port=" + std::to_string(freeLoopbackPort()), "smtp_ssl=1",
            std::string("smtp_user=") + kUser});
  // With their certificate trusted, a failed TLS handshake cannot be the reason that no login
  // arrives.
  writeFile(dir.file("vorn.crt"), readFile(theirs.caFile()));
  // Needs the INI file above, and runs before the console starts, so the password belongs to the
  // first port when the service comes up.
  ASSERT_EQ(0, EngineFolder::run({"-pws", kPassword}).status);
  startConsole();
  token = login();
  ASSERT_FALSE(token.empty());
  const std::string theirPort = std::to_string(theirs.port());

  const WebReply moved = post("/saving_email_tab_data", R"({"SMTPPort":)" + theirPort + R"(,"SMTPPassword":""})");
  EXPECT_EQ(200, moved.status);
  EXPECT_NE(std::string::npos, moved.body.find("\"reenter\"")) << moved.body;
  EXPECT_NE(std::string::npos, moved.body.find("\"SMTPPassword\"")) << moved.body;
  EXPECT_NE(std::string::npos,
            curl("/json_email", {"Authorization: " + token}).body.find("\"SMTPPassword_set\":\tfalse"));
  // The reply is not judged: the mail may fail or go out without a login. What counts is what
  // their server received, and receiving nothing passes too.
  post("/send_test_email", "{}");
  for (int n = 1; n <= theirs.count(); ++n)
    EXPECT_NE(kUser, theirs.summary(n).at("login")) << "the stored login never reached their server";

  // The port is already theirs by now; what this save adds is the typed password.
  const WebReply typed = post("/saving_email_tab_data",
                              R"({"SMTPPort":)" + theirPort + R"(,"SMTPPassword":")" + kPassword + "\"}");
  EXPECT_EQ(200, typed.status);
  EXPECT_EQ(std::string::npos, typed.body.find("reenter")) << typed.body;
  // The earlier test mail may have been delivered, so the new one is counted from here.
  const int before = theirs.count();
  EXPECT_NE(std::string::npos, post("/send_test_email", "{}").body.find("OK"));
  // An assertion that stops the test, because the summary read next exists only if exactly one
  // more mail arrived.
  ASSERT_EQ(before + 1, theirs.count());
  EXPECT_EQ(kUser, theirs.summary(before + 1).at("login"));
  EXPECT_EQ(0, stopConsole());
}

}  // namespace
}  // namespace vorn::test
