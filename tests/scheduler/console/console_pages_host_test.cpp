// The host pages, the disk image page and its days, the wizard marker, the
// validations and the console state: saves reach the key chain and the
// selections file exactly, reads never carry a secret, and the secret checks
// answer only for the exact secret.
#include <cjson/cJSON.h>

#include "scheduler/console/console_pages_fixture.h"
#include "engine/foundation/keys/secret_records.h"
#include "engine/selection/model/selection_list.h"
#include "scheduler/selections/selections_file.h"
#include "scheduler/service/configured_state.h"

namespace vorn::test {
namespace {

// Each test starts from the folder that the fixture's SetUp builds: an INI file with a before
// command, a key chain with the identity and three secrets, and no selections file. A handler runs
// to its end inside call(), so files() and onDisk() right after it see what the save left behind.
class HostPageTest : public PageFolder {};

// Differs from the fixture's three secrets, so a match in a reply can only come from the slot's
// rpass.
constexpr const char* kSlotPassword = "Vault-Pass-4242";

// Element 0 stands for the local slot and element 1 lands at index 1 of the record's arrays, which
// is why the tests look at rmethod[1] or rpass[1]. The password goes into the JSON text unescaped,
// so it must hold no quote or backslash.
std::string slotBody(const std::string& pass, int method = 2) {
  return R"({"remote_servers":[{"rmethod":0},{"rmethod":)" + std::to_string(method) +
         R"(,"rname":"Offsite","rhostfqdn":"vault.example.com","rregfqdn":"reg.example.com","raccount":"acct7",
           "rpass":")" + pass + R"(","rregport":8443,"rdataport":8444,"rflags":1}]})";
}

TEST_F(HostPageTest, NoReadCarriesASecretAndEachSaysWhetherOneIsStored) {
  // Without this save no slot would hold a password, and the read of the server page would have
  // nothing to leak.
  ASSERT_TRUE(call("saving_host_server_tab_data", slotBody(kSlotPassword)).ok);
  // The names must equal the rows of the handler table to the last character, the open bracket of
  // json_web_portal( included, because call() finds the handler by comparing whole strings.
  const char* reads[] = {"json_email", "json_host_client", "json_host_server", "json_web_portal(", "json_setting",
                         "json_expert", "json_schedule", "json_lock_gui", "json_image_state", "get_show_expert",
                         "get_show_host"};
  std::string all;
  for (const char* row : reads) {
    const PageReply r = call(row, "", "GET");
    EXPECT_TRUE(r.ok) << row;
    // cJSON_Parse answers null for text that is not JSON, and cJSON_Delete accepts null, so a bad
    // reply fails its own check and the loop goes on to the next row.
    cJSON* tree = cJSON_Parse(r.text.c_str());
    EXPECT_NE(nullptr, tree) << row << " answers JSON";
    cJSON_Delete(tree);
    all += r.text;
  }
  for (const char* secret : {kConsolePassword, kEncryptionKey, kSmtpPassword, kSlotPassword})
    EXPECT_EQ(std::string::npos, all.find(secret)) << secret;
  // The searched text spans two neighbouring members of the formatted JSON: it pins the empty
  // value, the flag and their order. The tabs count the nesting, one for a member of the root and
  // three for a member of a slot in the array below, so a change of layout fails here too.
  EXPECT_NE(std::string::npos, all.find("\"ekey\":\t\"\",\n\t\"ekey_set\":\ttrue"));
  EXPECT_NE(std::string::npos, all.find("\"rpass\":\t\"\",\n\t\t\t\"rpass_set\":\ttrue"));
  EXPECT_NE(std::string::npos, all.find("\"SMTPPassword_set\":\ttrue"));
  EXPECT_NE(std::string::npos, all.find("\"rhostfqdn\":\t\"vault.example.com\""));
}

TEST_F(HostPageTest, AVaultSlotSaveStoresTheSlotAndAnEmptyPasswordKeepsTheStoredOne) {
  ASSERT_TRUE(call("saving_host_server_tab_data", slotBody(kSlotPassword)).ok);
  // A fresh record filled from the files, so the checks below can't be satisfied by values that
  // only reached the service's memory.
  auto s = onDisk();
  EXPECT_EQ(2, s->config.rmethod[1]);
  EXPECT_EQ("Offsite", s->config.rname[1]);
  // Host, account and password are kept as enciphered records and need the configuration to be
  // read; the method, name, port and flags are plain fields.
  EXPECT_EQ("vault.example.com", decipherSecretText(s->config, s->secrets.rhostfqdn[1]));
  EXPECT_EQ("acct7", decipherSecretText(s->config, s->secrets.raccount[1]));
  EXPECT_EQ(kSlotPassword, decipherSecretText(s->config, s->secrets.rpass[1]));
  EXPECT_EQ(8444, s->config.rdataport[1]);
  EXPECT_EQ(1u, s->config.rflags[1]);

  // The page sends back the empty password it was shown.
  ASSERT_TRUE(call("saving_host_server_tab_data", slotBody("")).ok);
  s = onDisk();
  EXPECT_EQ(kSlotPassword, decipherSecretText(s->config, s->secrets.rpass[1]));

  // A password that breaks the key chain's rule: FAIL and no file changes.
  const std::string before = files();
  EXPECT_FALSE(call("saving_host_server_tab_data", slotBody("a|b")).ok);
  // The password here is a good one, so the method 9 alone has to cause the refusal.
  EXPECT_FALSE(call("saving_host_server_tab_data", slotBody(kSlotPassword, 9)).ok) << "no such method";
  EXPECT_EQ(before, files());

  // A single element (the local slot) stores nothing and succeeds.
  EXPECT_TRUE(call("saving_host_server_tab_data", R"({"remote_servers":[{"rmethod":3}]})").ok);
  EXPECT_EQ(before, files());
}

TEST_F(HostPageTest, TheClientPageStoresTheQuotaInTheIniAndTheLockLevelInTheKeyChain) {
  // The bytes of the key chain before the quota save; since onDisk() reads both files into one
  // record, only this comparison shows that the quota left the key chain alone.
  const std::string key = readFile(dir.file("vorn.key"));
  ASSERT_TRUE(call("saving_host_client_tab_data", R"({"quotaMB":2048})").ok);
  EXPECT_EQ(2048, onDisk()->config.quotamb);
  EXPECT_EQ(key, readFile(dir.file("vorn.key")));
  ASSERT_TRUE(call("saving_host_client_tab_data", R"({"lockGUI":2})").ok);
  EXPECT_EQ(2, onDisk()->config.lockGUI);
  // The service's own record must follow the file, or the lock would take effect only after the
  // next load.
  EXPECT_EQ(2, state.settings.config.lockGUI);
  EXPECT_NE(std::string::npos, call("json_lock_gui", "", "GET").text.find("\"lockGUI\":\t2"));
  const std::string client = call("json_host_client", "", "GET").text;
  // The save of lockGUI came after the quota and did not name it, so 2048 here also shows that a
  // member left out of the body keeps its stored value.
  EXPECT_NE(std::string::npos, client.find("\"quota\":\ttrue,\n\t\"quotaMB\":\t2048"));
}

TEST_F(HostPageTest, PortalEntriesAreStoredAndTheReadListsTwo) {
  ASSERT_TRUE(call("saving_host_web_portal_tab_data",
                   R"({"web_portals":[{"rportalfqdn":"portal.example.com","rportalproto":1,"rportaltcpport":443,
                       "rportalversion":2,"rportalverifyhost":1},{"rportalfqdn":"p2.example.com"},
                       {"rportalfqdn":"p3.example.com"}]})")
                  .ok);
  auto s = onDisk();
  EXPECT_EQ("portal.example.com", decipherSecretText(s->config, s->secrets.portalHost[0]));
  EXPECT_EQ(443, s->config.portalPort[0]);
  // The third entry is stored although the read below lists two, so the limit belongs to the reply
  // and not to the save.
  EXPECT_EQ("p3.example.com", decipherSecretText(s->config, s->secrets.portalHost[2]));
  cJSON* read = cJSON_Parse(call("json_web_portal(", "", "GET").text.c_str());
  EXPECT_EQ(2, cJSON_GetArraySize(cJSON_GetObjectItem(read, "web_portals")));
  cJSON_Delete(read);
}

TEST_F(HostPageTest, ValidationsAcceptOnlyTheExactStoredSecret) {
  struct Case {
    const char* row;
    std::string body;
    bool ok;
  };
  // The second case differs from the stored key only in letter case, the sixth only by one added
  // character; the others cover an empty value, a body that is not JSON and a number in place of
  // text.
  const Case cases[] = {
      {"encryption_key_validation", std::string(R"({"EncryptionKey":")") + kEncryptionKey + "\"}", true},
      {"encryption_key_validation", R"({"encryptionkey":"enc-key-alpha-9"})", false},
      {"encryption_key_validation", R"({"EncryptionKey":""})", false},
      {"encryption_key_validation", "not json", false},
      {"password_validation", std::string(R"({"password":")") + kConsolePassword + "\"}", true},
      {"password_validation", std::string(R"({"password":")") + kConsolePassword + "x\"}", false},
      {"password_validation", R"({"password":1})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ok, call(c.row, c.body).ok) << c.body;

  // With no key stored, nothing opens the console, not even an empty key.
  service::ServiceSettings& s = state.settings;
  // Clears the stored password through the service's own record, from which call() takes its
  // snapshot.
  ASSERT_EQ(0, setKeyChainEntry(s.config, s.secrets, 0, kKcKeyPassword, "", "", "", "", "", "", 0, 0));
  // Here the empty candidate equals the empty stored value, so a bare comparison would let it in;
  // the handler has to refuse while nothing is stored.
  EXPECT_FALSE(call("password_validation", R"({"password":""})").ok);
  EXPECT_FALSE(call("password_validation", std::string(R"({"password":")") + kConsolePassword + "\"}").ok);
}

TEST_F(HostPageTest, TheAccountPasswordCheckIsGuardedAndLocksAfterRepeatedFailures) {
  console::LoginGuard& guard = console::consoleLoginGuard(state);
  // The fixture allows 1000 failures so that other tests never lock; three make the lock reachable
  // in this loop, and the lock time of 600000 ms, ten minutes, keeps it from running out before
  // the checks.
  guard.times.failuresBeforeLock = 3;
  guard.times.lockTime = std::chrono::milliseconds(600000);
  EXPECT_FALSE(call("validate_credentials", R"({"user":"root"})").ok) << "no password, no check";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(call("validate_credentials", R"({"user":"root","password":"wrong"})").ok);
  // The guard keeps its state by the name of the check: the lock on the account password leaves
  // the console password open to attempts.
  EXPECT_FALSE(console::loginAttemptAllowed(guard, "account password"));
  EXPECT_TRUE(console::loginAttemptAllowed(guard, "console password"));
}

TEST_F(HostPageTest, TheWizardMarkerComesAndGoes) {
  writeFile(dir.file("vorn.ini"), readFile(dir.file("vorn.ini")));
  EXPECT_TRUE(call("start_wizard", "", "GET").ok);
  // While the marker is there the folder counts as not configured, even though its INI file and
  // key chain are complete.
  EXPECT_FALSE(service::isConfiguredIn(dir.path(), "vorn"));
  EXPECT_TRUE(call("end_wizard", "", "GET").ok);
  EXPECT_TRUE(service::isConfiguredIn(dir.path(), "vorn"));
  // Ending a wizard that has no marker left still succeeds; the failed delete shows only in the
  // log.
  EXPECT_TRUE(call("end_wizard", "", "GET").ok);
  EXPECT_NE(std::string::npos, serviceLog().find("Failed on delete wizard file"));
}

TEST_F(HostPageTest, InitializationRemovesAnEmptySelectionsFileAndCountsTheSlotsInUse) {
  // The first content is a bare UTF-16 byte order mark, which counts as empty and is removed; the
  // second has text after no mark at all and stays.
  for (const auto& [bytes, kept] : {std::pair{std::string("\xFF\xFE"), false}, std::pair{std::string("abc"), true}}) {
    writeFile(dir.file("vorn.sel"), bytes);
    EXPECT_TRUE(call("initialization").ok);
    EXPECT_EQ(kept, platform::pathExists(dir.file("vorn.sel")));
  }
  // The flags are set in a record apart from the service's and written straight to the file, so
  // initialization can learn of them only by reading the key chain again.
  Settings keys;
  keys.config.path = dir.path();
  keys.config.baseName = "vorn";
  ASSERT_EQ(0, readKeyChain(keys.config, keys.secrets, keyChainPath(keys.config)));
  keys.config.rflags[1] = 1;
  keys.config.rflags[3] = 2;
  ASSERT_EQ(0, writeKeyChain(keys.config, keys.secrets, keyChainPath(keys.config)));
  EXPECT_TRUE(call("initialization").ok);
  EXPECT_EQ(5, state.settings.config.rindices);
}

TEST_F(HostPageTest, TheDisplayFlagsRoundTripAndOnlyOneCountsAsShown) {
  struct Case {
    const char* set;
    const char* get;
    const char* body;
    bool shown;
  };
  // The value 2 is accepted by the save but read as not shown, while the JSON value true is stored
  // as 1, as the check of showhost after the loop confirms.
  const Case cases[] = {{"set_show_expert", "get_show_expert", R"({"showExpert":1})", true},
                        {"set_show_expert", "get_show_expert", R"({"showExpert":2})", false},
                        {"set_show_host", "get_show_host", R"({"showHost":true})", true}};
  for (const Case& c : cases) {
    const PageReply r = call(c.set, c.body);
    EXPECT_TRUE(r.ok);
    EXPECT_NE(std::string::npos, r.text.find("\"response\":\t\"PASS\""));
    EXPECT_NE(std::string::npos, call(c.get, "", "GET").text.find(c.shown ? "true" : "false")) << c.body;
  }
  EXPECT_EQ(1, onDisk()->config.showhost);
  const std::string before = files();
  // A body without the expected member is refused, not taken as zero, so the flag stored just
  // before survives.
  EXPECT_FALSE(call("set_show_host", R"({"other":1})").ok);
  EXPECT_EQ(before, files());
}

// The "$WDI" lines of each day section of the selections file.
std::string imageDaysOnDisk(const std::string& folder) {
  Settings s;
  s.config.path = folder;
  s.config.baseName = "vorn";
  EXPECT_EQ(SelectionsFileResult::kRead, scheduler::readSelections(s.config, s.run, folder + "/vorn.sel"));
  std::string days;
  // Walks the days in index order and adds the day's name with a plus for an include line and a
  // minus for any other type, so images on Monday and Tuesday give "Monday+ Tuesday+ ".
  for (int day = 0; day < kSelectionDays; ++day)
    for (const Selection& e : s.config.selections[day])
      if (e.path == "$WDI") days += std::string(kSelectionDayNames[day]) + (e.type == kSelInclude ? "+ " : "- ");
  return days;
}

TEST_F(HostPageTest, TheDiskImageDaysReachTheSelectionsFileAndComeBackInTheRead) {
  // A drive letter names no folder here: the engine could not write the
  // image, so the save is refused and nothing changes.
  const std::string before = files();
  // The password is right and a day is chosen, which leaves the destination as the ground for the
  // refusal.
  EXPECT_FALSE(call("saving_disk_image_tab_data",
                    R"({"doWDI":1,"monday":1,"WDIdest":"e:\\images","consolePassword":"Console-Pass-77"})")
                   .ok);
  EXPECT_EQ(before, files());
  ASSERT_TRUE(call("saving_disk_image_tab_data",
                   R"({"doWDI":1,"monday":1,"tuesday":1,"WDIdest":"/mnt/images","Disks_to_image":[
                       {"name":"/data","selected":1},{"name":"/srv","selected":0},{"name":"/home","selected":1}],
                       "consolePassword":"Console-Pass-77"})")
                  .ok);
  EXPECT_EQ("Monday+ Tuesday+ ", imageDaysOnDisk(dir.path()));
  auto s = onDisk();
  EXPECT_EQ(1, s->config.doWDI);
  EXPECT_EQ("/mnt/images", s->config.WDIdest);
  // Only the disks with selected 1 are kept, joined by a comma in the order sent: /srv drops out
  // between /data and /home.
  EXPECT_EQ("/data,/home", s->config.WDIsrc);
  std::string read = call("json_image_state", "", "GET").text;
  // Two single weekdays do not add up to the Weekdays section, so weekdays stays false.
  for (const char* flag : {"\"monday\":\ttrue", "\"tuesday\":\ttrue", "\"wednesday\":\tfalse", "\"weekdays\":\tfalse",
                           "\"WDIdest\":\t\"/mnt/images\""})
    EXPECT_NE(std::string::npos, read.find(flag)) << flag;

  // The form of the days: weekday marks the Weekdays section and no single
  // weekday; the days no longer chosen lose their image line (a comment is
  // not written to the file).
  ASSERT_TRUE(call("sel_day", form({{"weekday", "TRUE"}, {"monday", "true"}})).ok);
  // The form sent monday as well, yet only the section is marked, and TRUE in capitals counted as
  // chosen. Monday and Tuesday from the earlier save are gone, so the form replaces the set of
  // days and does not add to it.
  EXPECT_EQ("Weekdays+ ", imageDaysOnDisk(dir.path()));
  read = call("json_image_state", "", "GET").text;
  // The read spreads the section over its days: friday is true though no line of its own exists in
  // the file.
  for (const char* flag : {"\"weekdays\":\ttrue", "\"friday\":\ttrue", "\"weekend\":\tfalse", "\"everyday\":\tfalse"})
    EXPECT_NE(std::string::npos, read.find(flag)) << flag;

  // Everyday takes precedence over weekday, and the value TRUEX still counts as chosen.
  ASSERT_TRUE(call("sel_day", form({{"everyday", "TRUEX"}, {"weekday", "true"}})).ok);
  EXPECT_EQ("Everyday+ ", imageDaysOnDisk(dir.path()));
  // An empty form means no day at all; the selections file must still be readable afterwards,
  // since the helper expects kRead.
  ASSERT_TRUE(call("sel_day", "").ok);
  EXPECT_EQ("", imageDaysOnDisk(dir.path()));
}

}  // namespace
}  // namespace vorn::test
