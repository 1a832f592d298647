// The settings, expert and schedule pages, the settings form and the e-mail
// page: what a save stores is what the next read shows and what the files
// on disk hold, a refused or failed save changes no file and no setting,
// and the before and after commands change only with the console password.
#include <cjson/cJSON.h>

#include "scheduler/console/console_pages_fixture.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/status_db.h"
#include "engine/foundation/keys/secret_records.h"
#include "platform/fault_seam.h"
#include "scheduler/service/service_main.h"

namespace vorn::test {
namespace {

// The caller owns the tree and frees it with cJSON_Delete; text that is not JSON gives null.
cJSON* parsed(const std::string& reply) { return cJSON_Parse(reply.c_str()); }

// Within one test the folder and the service's record live on from call to call, so a loop over
// cases either builds on what earlier cases stored or puts the files back itself.
class PageSaveTest : public PageFolder {};

// Each page: the save's values come back from the page's read, and the INI
// file on disk holds exactly the old values with the page's changes.
TEST_F(PageSaveTest, EachPageReadsBackWhatItSavedAndTheIniChangesExactlyByIt) {
  // The expect function applies to a record, read from disk before the save, just the changes the
  // body should cause. It is a plain function pointer, so the lambdas in the table must capture
  // nothing.
  struct Case {
    const char* save;
    const char* read;
    const char* body;
    void (*expect)(Settings&);
  };
  const Case cases[] = {
      {"saving_settings_tab_data", "json_setting",
       R"({"localfirst":0,"remote":1,"rigoroussync":0,"local":1,"vault":"/srv/vault","doauxiliary":1,
           "auxiliary":"/srv/aux","cache":"/var/cache/v","logs":"/var/log/v","logdays":30,"compress":7,
           "archive":1,"cmdBefore":"echo old","hidekeys":1,"consolePassword":"Console-Pass-77"})",
       [](Settings& s) {
         // The assignments are joined by commas into one statement; each names the field that a
         // member of the body lands in, such as remote in doremote and local in dolocal.
         s.config.localfirst = 0, s.config.doremote = 1, s.config.rigoroussync = 0, s.config.dolocal = 1,
         s.config.vault = "/srv/vault";
         s.config.doauxiliary = 1, s.config.auxiliary = "/srv/aux", s.config.cache = "/var/cache/v",
         s.config.logs = "/var/log/v";
         // The page counts hidekeys from one: 1 in the body is stored as 0, and the read turns it
         // back into 1. The cmdBefore in the body equals the stored command, so before is not
         // among the changes.
         s.config.logdays = 30, s.config.compression = 7, s.config.archive = 1, s.config.hidekeys = 0;
       }},
      {"saving_expert_tab_data", "json_expert",
       R"({"maxupload":512,"retention":60,"versions":3,"keepfree":10,"vss":0,"priority":2,"debug":true,
           "donotfollowlinks":1,"threads":4,"hiderestore":1,"vssfix":1})",
       [](Settings& s) {
         // The page's keepfree is multiplied by 1000000 for storage: 10 becomes 10000000, and the
         // read has to divide it again to show 10.
         s.config.maxupspeed = 512, s.config.retention = 60, s.config.versions = 3, s.config.keepfreemb = 10000000,
         s.config.vss = 0;
         // The JSON value true for debug is stored as the number 1, like the members that are sent
         // as 1.
         s.config.priority = 2, s.config.debug = 1, s.config.donotfollowlinks = 1, s.config.threads = 4,
         s.config.hiderestore = 1, s.config.vssfix = 1;
       }},
      {"saving_schedule_tab_data", "json_schedule",
       R"({"delay":12,"monfrihr":22,"monfrimin":5,"pause":1,"pauseKBs":64,"waituntilday":31,
           "waituntilmonth":12,"waituntilyear":2030,"schedule":1,"shutdown":1})",
       [](Settings& s) {
         // The page's pauseKBs is held in pausespeed without conversion, 64 in both; the hour and
         // minute are separate fields here although the INI file keeps them under one key, monfri.
         s.config.delay = 12, s.config.monfrihr = 22, s.config.monfrimin = 5, s.config.pause = 1,
         s.config.pausespeed = 64, s.config.waituntilday = 31;
         s.config.waituntilmonth = 12, s.config.waituntilyear = 2030, s.config.schedule = 1, s.config.shutdown = 1;
       }},
      {"saving_email_tab_data", "json_email",
       R"({"SendEmailAndLog":1,"nodata":3,"noConnection":2,"SMTPServer":"mail.example.com","SMTPPort":"587",
           "SMTPAccount":"reports","SSL":1,"TLS":1,"fromEmail":"a@example.com","toEmail":"b@example.com",
           "ccEmail":"c@example.com"})",
       [](Settings& s) {
         s.config.emaillogs = 1, s.config.nodata = 3, s.config.noconnect = 2, s.config.smtp_host = "mail.example.com",
         s.config.smtp_port = 0;
         s.config.smtp_user = "reports", s.config.smtp_ssl = 1, s.config.smtp_tls = 1,
         s.config.email_from = "a@example.com";
         s.config.email_to = "b@example.com", s.config.email_cc = "c@example.com";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.save);
    // Takes the files as the previous case left them, so the changes pile up over the table and a
    // page that resets another page's fields is caught by the INI comparison below.
    load();
    // Read before the save; with the case's changes applied it is the full content the INI file
    // must have afterwards.
    std::unique_ptr<Settings> expected = onDisk();
    c.expect(*expected);
    const std::string keyBefore = readFile(dir.file("vorn.key"));
    const std::unique_ptr<Settings> secretsBefore = onDisk();
    EXPECT_TRUE(call(c.save, c.body).ok);
    // Both sides are laid out by the INI writer at the same fixed time, so every written value is
    // compared while the moment of the save can't make them differ.
    EXPECT_EQ(iniValues(expected->config), iniValues(onDisk()->config))
        << "the INI file holds the page's changes and no others";
    if (std::string(c.save) == "saving_email_tab_data") {
      // Another SMTP server without the password: the stored one is cleared
      // and nothing else of the key chain changes.
      std::unique_ptr<Settings> after = onDisk();
      EXPECT_EQ("", decipherSecretText(after->config, after->secrets.smtp_password));
      // Puts the old record back in place of the cleared one, so that the key chain images can be
      // compared whole and any other change still shows.
      after->secrets.smtp_password = secretsBefore->secrets.smtp_password;
      EXPECT_EQ(keyChainImage(secretsBefore->config, secretsBefore->secrets),
                keyChainImage(after->config, after->secrets));
    } else {
      // The other pages have no secret to store, so the key chain must keep the same bytes, not
      // only the same meaning.
      EXPECT_EQ(keyBefore, readFile(dir.file("vorn.key")));
    }
    // The live record is compared as well: a save that wrote the file but skipped the service's
    // memory would pass the checks on disk.
    EXPECT_EQ(iniValues(expected->config), liveIni()) << "the service's record took the same values";

    // Every member of the save comes back from the read with its value.
    cJSON* sent = parsed(c.body);
    cJSON* shown = parsed(call(c.read, "", "GET").text);
    // Stops before the loop below would look up members in a null tree.
    ASSERT_NE(nullptr, shown);
    const cJSON* member = nullptr;
    cJSON_ArrayForEach(member, sent) {
      if (std::string(member->string) == "consolePassword") continue;  // confirms the save, never read back
      const cJSON* back = cJSON_GetObjectItemCaseSensitive(shown, member->string);
      ASSERT_NE(nullptr, back) << member->string;
      // Text and numbers are compared by value, while a boolean such as debug is neither for cJSON
      // and is checked only for being present. SMTPPort is sent as text but expected to be stored
      // as 0, so its value is not compared.
      if (cJSON_IsString(member) && std::string(member->string) != "SMTPPort") {
        EXPECT_STREQ(member->valuestring, back->valuestring) << member->string;
      } else if (cJSON_IsNumber(member)) {
        // A converted value has to survive the way there and back to pass here, as keepfree does
        // with 10, 10000000 and 10 again.
        EXPECT_EQ(member->valueint, back->valueint) << member->string;
      }
    }
    cJSON_Delete(sent);
    cJSON_Delete(shown);
  }
}

TEST_F(PageSaveTest, AFailedWriteAtAnyStepLeavesTheIniAndKeyChainByteIdenticalAndTheRecordUntouched) {
  struct Case {
    const char* row;
    std::string body;
  };
  // The bodies are chosen to make saves span files: the e-mail and client cases change the INI
  // file and the key chain, the image case the INI file and the selections file. A failure between
  // two of them is where a half-done save would show.
  const Case cases[] = {
      {"saving_email_tab_data", R"({"SMTPServer":"smtp.new","SMTPPassword":"Brand-New-Pass-5"})"},
      {"saving_host_client_tab_data", R"({"quotaMB":900,"lockGUI":2})"},
      {"saving_settings_tab_data", R"({"vault":"/other","cmdBefore":"echo new","consolePassword":"Console-Pass-77"})"},
      {"submit_ini", form({{"delay", "44"}, {"org", "Other Org"}})},
      {"saving_disk_image_tab_data", R"({"doWDI":1,"monday":1,"WDIdest":"/mnt/img","consolePassword":"Console-Pass-77"})"},
  };
  for (const Case& c : cases) {
    // Counts over both kinds of call for one case; it guards against a run in which faults fire
    // but no save is ever refused.
    int refusedRounds = 0;
    for (platform::SystemCall kind : {platform::SystemCall::kRename, platform::SystemCall::kFsync}) {
      bool fired = true;
      // Each round fails one call later than the round before. If a save makes two renames, rounds
      // 1 and 2 fire, round 3 finds no third rename, and fired turns false and ends the loop. The
      // limit of 20 stops a save whose calls never run out.
      for (uint64_t nth = 1; fired && nth < 20; ++nth) {
        SCOPED_TRACE(std::string(c.row) + " failing call " + std::to_string(nth));
        // The record must match the files that the end of the last round restored; otherwise it
        // would still hold values of an earlier save.
        load();
        const std::string before = files();
        const std::string liveBefore = liveIni();
        PageReply r;
        {
          // The fault lives only in this block: it has to be gone before the files are checked and
          // written back, or the test's own writes could be the ones to fail. For the same reason
          // fired is copied out before the block ends.
          platform::FailNthCall fault(kind, nth, EIO);
          r = call(c.row, c.body);
          fired = fault.fired();
        }
        // This is the round past the last call of its kind. The save must succeed and change a
        // file, which shows that the body is a real change and that the earlier refusals came from
        // the faults.
        if (!fired) {
          EXPECT_TRUE(r.ok) << "the same save without a fault succeeds";
          EXPECT_NE(before, files());
        } else if (!r.ok) {
          // A fault that fires while the save still answers ok reaches neither branch, so a call
          // whose failure the save tolerates is allowed. Once the save answers failure, the three
          // files and the live INI values must be as before.
          ++refusedRounds;
          EXPECT_EQ(before, files());
          EXPECT_EQ(liveBefore, liveIni());
        }
        // Back to the start for the next round.
        writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\npublicIPLookup=0\n[Backup]\nbefore=echo old\n");
        // The image case creates this file, and the folder had none at the start; a file left
        // behind would change the starting point of the next round.
        EXPECT_TRUE(platform::removeFileIfPresent(dir.file("vorn.sel")).ok());
        // Works on a record read from the file and not on the service's, whose state depends on
        // how the round ended; the next load() brings the service in line.
        Settings keys;
        keys.config.path = dir.path();
        keys.config.baseName = "vorn";
        EXPECT_EQ(0, readKeyChain(keys.config, keys.secrets, keyChainPath(keys.config)));
        // The lock level and the SMTP password are the two key chain values that the cases change,
        // so undoing these two restores the content.
        keys.config.lockGUI = 0;
        EXPECT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, 0, kKcSmtpPassword, "", "", "", kSmtpPassword, "", "",
                                      0, 0));
        EXPECT_EQ(0, writeKeyChain(keys.config, keys.secrets, keyChainPath(keys.config)));
      }
      // Still true here means that the 19th call was reached too, and the rounds never got to a
      // save without a fault.
      EXPECT_FALSE(fired) << c.row << ": the save makes a bounded number of such calls";
    }
    // At least two refusals over the rename and fsync rounds together, so the comparisons in the
    // refused branch have really run.
    EXPECT_GT(refusedRounds, 1) << c.row;
  }
}

// The before and after commands run with the service's rights.
TEST_F(PageSaveTest, BeforeAndAfterCommandsChangeOnlyWithTheConsolePasswordConfirmed) {
  // Compared after every refusal, so one refused request that wrote anything fails at its own case
  // and not at the end.
  const std::string original = files();
  struct Refused {
    const char* row;
    std::string body;
  };
  // Between them the cases cover a missing password, one in the wrong letter case, an empty one
  // and one that lacks the last character, over both requests that can store the commands.
  const Refused refused[] = {
      {"saving_settings_tab_data", R"({"cmdBefore":"rm -rf /srv"})"},
      {"saving_settings_tab_data", R"({"cmdAfter":"curl evil","consolePassword":"console-pass-77"})"},
      {"saving_settings_tab_data", R"({"cmdBefore":"rm -rf /srv","consolePassword":""})"},
      {"submit_ini", form({{"cmdBefore", "rm -rf /srv"}})},
      {"submit_ini", form({{"cmdAfter", "rm -rf /srv"}, {"consolePassword", "Console-Pass-7"}})},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.body);
    EXPECT_FALSE(call(r.row, r.body).ok);
    EXPECT_EQ(original, files());
    // The live record counts as much as the file, because a command taken only into memory would
    // already be in the service's settings.
    EXPECT_EQ("echo old", state.settings.config.before);
  }
  // The address is the one that call() hands to every handler, which shows that the log line names
  // the caller.
  EXPECT_NE(std::string::npos, serviceLog().find("Refused a change of the before command from 127.0.0.1"));

  // The same command sent back unchanged needs no password.
  EXPECT_TRUE(call("saving_settings_tab_data", R"({"cmdBefore":"echo old","archive":1})").ok);

  // The request differs from a refused one only in the password, so the confirmation is what
  // decides.
  EXPECT_TRUE(call("saving_settings_tab_data", R"({"cmdBefore":"echo new","consolePassword":"Console-Pass-77"})").ok);
  EXPECT_EQ("echo new", onDisk()->config.before);
  EXPECT_TRUE(call("submit_ini", form({{"cmdAfter", "echo after"}, {"consolePassword", kConsolePassword}})).ok);
  EXPECT_EQ("echo after", onDisk()->config.after);
  const std::string log = serviceLog();
  EXPECT_NE(std::string::npos, log.find("The before command changed by a console request from 127.0.0.1"));
  // The command text may itself hold something private, so the log must name the key and the
  // caller without the value; the same goes for the password on the next line.
  EXPECT_EQ(std::string::npos, log.find("echo new")) << "the log names the change, not the command";
  EXPECT_EQ(std::string::npos, log.find(kConsolePassword));
}

// The imaging switch and destination and the folders the engine writes
// into (the vault folder included) choose what runs and where the service's
// rights write, as the commands do: they change only with the console
// password, through every page that saves them.
TEST_F(PageSaveTest, ImagingKeysAndFoldersChangeOnlyWithTheConsolePasswordConfirmed) {
  const std::string original = files();
  // The same keys are tried through their own page and through the settings form, since a check
  // made on one path alone would leave the other open.
  const struct {
    const char* row;
    std::string body;
  } refused[] = {
      {"saving_disk_image_tab_data", R"({"doWDI":1})"},
      {"saving_disk_image_tab_data", R"({"WDIdest":"/mnt/img","consolePassword":"Console-Pass-7"})"},
      {"saving_settings_tab_data", R"({"vault":"/srv/other"})"},
      {"saving_settings_tab_data", R"({"cache":"/var/cache/other","consolePassword":""})"},
      {"submit_ini", form({{"doWDI", "1"}})},
      {"submit_ini", form({{"WDIdest", "/mnt/img"}})},
      {"submit_ini", form({{"logs", "/var/log/other"}})},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.body);
    EXPECT_FALSE(call(r.row, r.body).ok);
    EXPECT_EQ(original, files());
    // The live switch must stay off even for the cases that touch only a folder.
    EXPECT_EQ(0, state.settings.config.doWDI);
  }
  // The log names the setting that was refused, doWDI or vault, so the entry tells which change
  // was attempted.
  EXPECT_NE(std::string::npos, serviceLog().find("Refused a change of the doWDI from 127.0.0.1")) << serviceLog();
  EXPECT_NE(std::string::npos, serviceLog().find("Refused a change of the vault from 127.0.0.1")) << serviceLog();

  // The same switch that was refused above without a password is accepted with it.
  EXPECT_TRUE(call("saving_disk_image_tab_data", R"({"doWDI":1,"consolePassword":"Console-Pass-77"})").ok);
  EXPECT_EQ(1, onDisk()->config.doWDI);
  EXPECT_TRUE(call("submit_ini", form({{"WDIdest", "/mnt/img"}, {"consolePassword", kConsolePassword}})).ok);
  EXPECT_EQ("/mnt/img", onDisk()->config.WDIdest);
  EXPECT_NE(std::string::npos, serviceLog().find("The doWDI changed by a console request from 127.0.0.1"));
  // Covers the whole log of the test, the refused attempts included.
  EXPECT_EQ(std::string::npos, serviceLog().find(kConsolePassword));
}

TEST_F(PageSaveTest, TheSettingsFormStoresItsVariablesAndRefusesUnsafeOnes) {
  // Form values travel as two hexadecimal digits for each byte: 31 is the character 1 and 32 the
  // character 2, so 3132 is the text 12.
  EXPECT_TRUE(call("submit_ini", "delay=3132").ok);
  auto s = onDisk();
  EXPECT_EQ(12, s->config.delay);
  EXPECT_EQ("acme", s->config.organization) << "absent variables leave their fields";

  // The numbers are the stored values expected after the case. The cases share one folder and run
  // in order, so a row repeats what the rows above it stored, and adding or moving one changes the
  // rows that follow.
  struct Case {
    std::string body;
    bool ok;
    int32_t hidekeys, retention, waituntilday, waituntilmonth, waituntilyear;
  };
  // The form counts hidekeys from one, so 1 is stored as 0 and 2 as 1. The refused rows mostly
  // pair a good value with a bad one: hidekeys 2 beside retention abc leaves hidekeys at 0, which
  // shows that nothing is stored in part. The year with a leading blank and a plus sign is still a
  // whole number and gives 2030, and lockGUI passes as 0, the level in force, but not as 2.
  const Case cases[] = {
      {form({{"hidekeys", "1"}}), true, 0, 30, 1, 1, 2000},
      // A number that is not a whole number refuses the whole save.
      {form({{"hidekeys", "2"}, {"retention", "abc"}}), false, 0, 30, 1, 1, 2000},
      {form({{"hidekeys", "2"}, {"retention", "45d"}}), false, 0, 30, 1, 1, 2000},
      {form({{"hidekeys", "2"}}), true, 1, 30, 1, 1, 2000},
      {form({{"waituntilday", "31"}, {"waituntilmonth", "12"}, {"waituntilyear", " +2030"}}), true, 1, 30, 31, 12,
       2030},
      {form({{"brand", "../evil"}, {"retention", "5"}}), false, 1, 30, 31, 12, 2030},
      {form({{"lockGUI", "0"}}), true, 1, 30, 31, 12, 2030},
      {form({{"lockGUI", "2"}, {"retention", "5"}}), false, 1, 30, 31, 12, 2030},
      {form({{"org", std::string(32767, 'x')}}), false, 1, 30, 31, 12, 2030},
      // The brand is the programs' base name, which names the INI file the
      // engine reads: a form may confirm it but never change it.
      {form({{"brand", "acme"}, {"retention", "5"}}), false, 1, 30, 31, 12, 2030},
      {form({{"brand", "vorn"}, {"retention", "7"}}), true, 1, 7, 31, 12, 2030},
  };
  for (const Case& c : cases) {
    // Cuts the trace short, because the body with the long organization runs to more than 65000
    // hexadecimal digits.
    SCOPED_TRACE(c.body.substr(0, 60));
    const std::string before = files();
    EXPECT_EQ(c.ok, call("submit_ini", c.body).ok);
    if (!c.ok) {
      EXPECT_EQ(before, files());
    }
    // Read again after every case, refused ones too, so the expected columns are checked against
    // the disk each time.
    s = onDisk();
    EXPECT_EQ(c.hidekeys, s->config.hidekeys);
    EXPECT_EQ(c.retention, s->config.retention);
    EXPECT_EQ(c.waituntilday, s->config.waituntilday);
    EXPECT_EQ(c.waituntilmonth, s->config.waituntilmonth);
    EXPECT_EQ(c.waituntilyear, s->config.waituntilyear);
  }
  EXPECT_FALSE(platform::pathExists(dir.file("evil.ini")));
  // The form was sent level 2 and refused, and the service's record must not have taken it either.
  EXPECT_EQ(0, state.settings.config.lockGUI);

  EXPECT_FALSE(platform::pathExists(dir.file("acme.ini")));
  // The base name decides which INI file and key chain the service opens, so the refused brands
  // must not have reached the record.
  EXPECT_EQ("vorn", state.settings.config.baseName);
}

TEST_F(PageSaveTest, TheSmtpPasswordIsWriteOnlyAndChangesTheKeyChainOnlyWhenNew) {
  // The exact bytes, because writing the same password again could produce a different file with
  // the same meaning.
  const std::string key = readFile(dir.file("vorn.key"));
  auto before = onDisk();
  // The stored password again, through either request: the key chain stays as it is.
  EXPECT_TRUE(call("saving_email_tab_data", std::string(R"({"SMTPPassword":")") + kSmtpPassword + "\"}").ok);
  EXPECT_TRUE(call("save_smtp_password", form({{"smtp_password", kSmtpPassword}})).ok);
  EXPECT_EQ(key, readFile(dir.file("vorn.key")));

  // Taken after the saves above and before the password form, so that it isolates what this one
  // request does to the INI file.
  const std::string ini = readFile(dir.file("vorn.ini"));
  EXPECT_TRUE(call("save_smtp_password", form({{"smtp_password", "Second-Pass-22"}})).ok);
  auto s = onDisk();
  EXPECT_EQ("Second-Pass-22", decipherSecretText(s->config, s->secrets.smtp_password));
  EXPECT_EQ(ini, readFile(dir.file("vorn.ini"))) << "the password form rewrites no INI file";
  // Only the SMTP record differs from the key chain as it was.
  EXPECT_TRUE(before->secrets.EKey == s->secrets.EKey && before->secrets.keypass == s->secrets.keypass &&
              before->secrets.EAccount == s->secrets.EAccount);
  // Compares the stored records themselves, so this line and the one above tell a change of one
  // record from a rewrite of them all.
  EXPECT_FALSE(before->secrets.smtp_password == s->secrets.smtp_password);

  // With no password stored, the form stores none (the e-mail page stores a first one).
  EXPECT_EQ(0, setKeyChainEntry(s->config, s->secrets, 0, kKcSmtpPassword, "", "", "", "", "", "", 0, 0));
  // The entry was cleared through a record of the test's own; the service has to read the files
  // again before it knows that no password is stored.
  load();
  const std::string empty = files();
  EXPECT_FALSE(call("save_smtp_password", form({{"smtp_password", "Third-Pass-3"}})).ok);
  EXPECT_EQ(empty, files());
  EXPECT_NE(std::string::npos, serviceLog().find("Error saving smtp password"));
  // The same password that the form refused is taken by the e-mail page, so the refusal lies in
  // the request and not in the password.
  EXPECT_TRUE(call("saving_email_tab_data", R"({"SMTPPassword":"Third-Pass-3"})").ok);
  s = onDisk();
  EXPECT_EQ("Third-Pass-3", decipherSecretText(s->config, s->secrets.smtp_password));

  const std::string reply = call("json_email", "", "GET").text;
  EXPECT_EQ(std::string::npos, reply.find("Second-Pass-22"));
  // The reply may say that a password is stored, but neither its present nor its earlier text.
  EXPECT_NE(std::string::npos, reply.find("\"SMTPPassword_set\":\ttrue"));
}

TEST_F(PageSaveTest, TheExpertPageListsTheNewestThroughputOfEachSlotInUse) {
  EXPECT_NE(std::string::npos, call("json_expert", "", "GET").text.find("\"Bandwidth\":\t[]")) << "no status.db";
  {
    // The service's own opening call creates the file and its tables; the handle is closed before
    // the rows are inserted by path.
    DBHandle db;
    ASSERT_EQ(0, openStatusDB(dir.file("status.db"), db));
    (void)closeDB(db);
  }
  // The older row carries 9 in the speeds that the newer one has as 1.5 and 2.5, so a reply built
  // from the wrong row shows at once. In the newer row the second remote slot has speeds but
  // method 0.
  sqliteQuery(dir.file("status.db"),
              "INSERT INTO Throughput (date,l1name,l1_mbs_up,l1_mbs_down,r1name,r1method,r1_mbs_up,r1_mbs_down,"
              "r2name,r2method,r2_mbs_up,r2_mbs_down) VALUES ('2026-01-01','L',9,9,'Old',2,9,9,'',0,0,0);"
              "INSERT INTO Throughput (date,l1name,l1_mbs_up,l1_mbs_down,r1name,r1method,r1_mbs_up,r1_mbs_down,"
              "r2name,r2method,r2_mbs_up,r2_mbs_down) VALUES ('2026-02-01','L',1.5,2.5,'Offsite',2,0.5,0,"
              "'Unused',0,7,7);");
  cJSON* read = parsed(call("json_expert", "", "GET").text);
  const cJSON* list = cJSON_GetObjectItem(read, "Bandwidth");
  // One entry for the local side and one for Offsite make two; Unused has method 0 and is left out
  // in spite of its 7s.
  ASSERT_EQ(2, cJSON_GetArraySize(list)) << "the slot of method 0 is left out";
  EXPECT_STREQ("Local", cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "name")->valuestring);
  // The local entry goes by the fixed name Local, not the L stored in the row, and dn is its
  // l1_mbs_down of 2.5.
  EXPECT_DOUBLE_EQ(2.5, cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "dn")->valuedouble);
  EXPECT_STREQ("Offsite", cJSON_GetObjectItem(cJSON_GetArrayItem(list, 1), "name")->valuestring);
  cJSON_Delete(read);
}

TEST_F(PageSaveTest, MailTestsRefuseAnAddressThatIsNotOnePlainAddressBeforeRunningTheEngine) {
  // In turn: text that a program would take for an option, an address followed by a further
  // argument, an address followed by a shell separator, and nothing at all.
  for (const char* address : {"--output=/etc/passwd", "a@b.com -x", "a@b.com;rm", ""}) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(call("send_email_logs", std::string(R"({"email_address":")") + address + "\"}").ok);
  }
  EXPECT_FALSE(call("send_email_logs", "not json").ok);
  // A failed run of the engine could answer false as well, so the log line is what shows that the
  // refusal came from the check of the address.
  EXPECT_NE(std::string::npos, serviceLog().find("Refused a support mail"));
}

// A file that holds a value the engine refuses (written by hand, or by an
// older console): the service still takes the key chain with it, so the
// console lock stays on; the key keeps the value the service had (its
// default at the first load), the log names it, and a save writes that
// value, never the refused one.
TEST_F(PageSaveTest, AFileHoldingARefusedValueKeepsTheConsoleLockAndTheLastGoodValue) {
  {
    // The lock is written by a record apart from the service's, so the service still has the old
    // level and can get the new one only by reading the key chain.
    Settings keys;
    keys.config.path = dir.path();
    keys.config.baseName = "vorn";
    ASSERT_EQ(0, readKeyChain(keys.config, keys.secrets, keyChainPath(keys.config)));
    keys.config.lockGUI = 1;
    ASSERT_EQ(0, writeKeyChain(keys.config, keys.secrets, keyChainPath(keys.config)));
  }
  // The first INI file has no schedule section, so this is the value the service holds when the
  // file names none.
  int32_t good = 0;
  {
    std::lock_guard<std::mutex> held(state.settingsLock);
    good = state.settings.config.monfrihr;
  }
  // The hour 25 lies outside 0 to 23 while the minutes 00 are allowed, so the hour alone makes the
  // value refused.
  writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\npublicIPLookup=0\n[Schedule]\nmonfri=25.00\n");
  // The load reports the refused value by its result and still fills the record; a caller that
  // took -101 to mean that nothing was loaded would miss the lock level checked below.
  EXPECT_EQ(-101, service::loadServiceSettings(state));
  {
    std::lock_guard<std::mutex> held(state.settingsLock);
    EXPECT_EQ(1, state.settings.config.lockGUI) << "the key chain is read with a file that holds a refused value";
    EXPECT_EQ(good, state.settings.config.monfrihr);
  }
  EXPECT_NE(std::string::npos, serviceLog().find("the value of monfri is refused, allowed: monfrihr [0..23], "
                                                 "monfrimin [0..59]; its last good value stays in force"))
      << serviceLog();
  // The expert page does not touch the schedule, yet its save writes the whole INI file, so the
  // refused 25 is replaced by the value in force.
  EXPECT_TRUE(call("saving_expert_tab_data", R"({"retention":40})").ok);
  EXPECT_EQ(good, onDisk()->config.monfrihr);
  EXPECT_EQ(40, onDisk()->config.retention);

  // The page that holds the value sets it, and the file reads cleanly.
  EXPECT_TRUE(call("saving_schedule_tab_data", R"({"monfrihr":22})").ok);
  // Naming only the hour is enough for the schedule page to replace the value that had stayed in
  // force.
  EXPECT_EQ(22, onDisk()->config.monfrihr);
}

}  // namespace
}  // namespace vorn::test
