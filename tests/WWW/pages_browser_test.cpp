// The console's pages in headless Chromium: the real vorn_scheduler -w on a
// loopback port, in a program folder whose local vault holds real backups,
// with the pages of the build beside it; pages_driver.py drives the browser
// through chromedriver and reports what it saw. Screenshots go to
// console_pages_shots in the build folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "scheduler/console/console_fixture.h"
#include "scheduler/console/generated_catalogue.h"
#include "engine/control/backed_up_fixture.h"
#include "engine/control/mail/smtp_server.h"
#include "engine/foundation/catalogue/status_db.h"
#include "engine/foundation/config/ini.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/keys/secret_records.h"
#include "engine/selection/model/selection_list.h"
#include "engine/vaults/slots/vault_slots.h"
#include "scheduler/engine_control/engine_process.h"
#include "scheduler/selections/selections_file.h"
#include "engine/vaults/backends/winsvc/winsvc_server.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kJan10 = 1736510400;  // 2025-01-10 12:00 UTC

class PagesBrowser : public BackedUpFolder {
 protected:
  void SetUp() override {
    BackedUpFolder::SetUp();
    const fs::path built = fs::path(builtProgram("vorn_scheduler"));
    const std::string program = dir.file("vorn_scheduler");
    writeFile(program, readFile(built.string()));
    chmod(program.c_str(), 0755);
    fs::copy(built.parent_path() / "WWW", dir.file("WWW"), fs::copy_options::recursive);
    ASSERT_TRUE(platform::makeDirectory(dir.file("units")).ok());
    port = freeLoopbackPort();
    ASSERT_NE(0, port);
    writeIni({"GUITCP=" + std::to_string(port)});
  }

  // The console password that a change of the commands, the folders or the
  // imaging asks for.
  static constexpr const char* kConsolePassword = "Console-Pass-77";
  void setConsolePassword() {
    Settings keys;
    keys.config.path = dir.path();
    keys.config.baseName = "vorn";
    ASSERT_EQ(0, readKeyChain(keys.config, keys.secrets, keyChainPath(keys.config)));
    ASSERT_EQ(
        0, setKeyChainEntry(keys.config, keys.secrets, 0, kKcKeyPassword, "", "", "", kConsolePassword, "", "", 0, 0));
  }

  void TearDown() override {
    stopConsole();
    if (standIn) {
      kill(standIn->pid(), SIGKILL);
      finish(*standIn);
    }
    BackedUpFolder::TearDown();
  }

  void startConsole() {
    platform::SpawnRequest request;
    request.argv = {dir.file("vorn_scheduler"), "-w"};
    request.workingFolder = dir.path();
    const char* path = std::getenv("PATH");
    request.environment = {"PATH=" + std::string(VORN_FIXTURES) + "/service:" + (path ? path : "/usr/bin:/bin"),
                           "FAKE_SYSTEMCTL_DIR=" + dir.path(), "VORN_SYSTEMD_UNIT_DIR=" + dir.file("units")};
    request.environment.insert(request.environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    console = std::make_unique<platform::ChildProcess>();
    ASSERT_EQ(0u, platform::spawnChild(request, *console));
    bool up = false;
    for (int i = 0; i < 1000 && !up; ++i) {
      const int fd = connectTo("127.0.0.1", port);
      up = fd >= 0;
      if (up) close(fd);
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up) << "the console did not start";
  }

  void stopConsole() {
    if (!console) return;
    kill(console->pid(), SIGTERM);
    finish(*console);
    console.reset();
  }

  // Runs a scenario of the driver; its report on failure.
  void drive(const std::string& scenario, const std::vector<std::string>& args = {}) {
    platform::SpawnRequest request;
    request.argv = {"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/tests/WWW/pages_driver.py", scenario,
                    "https://127.0.0.1:" + std::to_string(port), std::string(VORN_BINARY_DIR) + "/console_pages_shots"};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.workingFolder = dir.path();
    request.environment = {"HOME=" + dir.path()};
    platform::ChildProcess driver;
    ASSERT_EQ(0u, platform::spawnChild(request, driver));
    const EngineExit exit = finish(driver);
    EXPECT_EQ(0, exit.status) << exit.output;
    EXPECT_NE(std::string::npos, exit.output.find("PASS " + scenario)) << exit.output;
  }

  // A copy of sleep as the installation's engine: the service then sees an
  // engine at work.
  void engineRuns() {
    standIn = startStandInEngine(dir.path(), 120);
    for (int i = 0; i < 500 && service::isRunningInternal("vorn", dir.path()) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The INI holds the logs folder saved and the before-command unchanged.
  void expectSaved(const std::string& logs);
  // A record of this program folder, for reading back what the pages saved.
  void ofThisFolder(Settings& s) const {
    s.config.path = dir.path();
    s.config.baseName = "vorn";
  }

  int port = 0;
  std::unique_ptr<platform::ChildProcess> console, standIn;
  // More of the service's environment, which its engines inherit.
  std::vector<std::string> extraEnvironment;
};

// status.db with the engine's schema, open for the scope.
struct StatusDb : DBHandle {
  ~StatusDb() { (void)closeDB(*this); }
};

std::string utf16Log(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) out += std::string(1, c) + '\0';
  return out;
}

TEST_F(PagesBrowser, EveryPageLoadsCleanAtPhoneAndDesktopSize) {
  startConsole();
  drive("pages");
}

TEST_F(PagesBrowser, TheStripPollsOnceASecondAndRarelyWhenHidden) {
  startConsole();
  drive("polling");
}

// Other stages: no engine at work long after a finished backup, a scan in
// progress (no ETA: it has none), and a run that has just ended.
TEST_F(PagesBrowser, TheStripShowsEachStage) {
  // Statements on status.db with the engine's schema.
  const auto record = [&](std::initializer_list<const char*> statements) {
    StatusDb db;
    ASSERT_EQ(0, openStatusDB(dir.file("status.db"), db));
    for (const char* sql : statements) ASSERT_EQ(0, execSQLRetry(db, sql)) << sql;
  };
  record({"INSERT INTO Session (sessionID,startdate,date,operation,stage,errors,retcode) "
          "VALUES (1,'2024-03-05 14:07:09','2024-03-05 14:07:09','upload','completed',0,0);"});
  startConsole();
  drive("strip", {"stage=Idle: no backup or restore is running", "value=0", "files=", "bytes=", "eta="});
  stopConsole();
  record({"INSERT INTO Session (sessionID,startdate,date,operation,stage,errors,retcode) "
          "VALUES (77,'2024-03-05 15:07:09','2024-03-05 15:07:09','upload','scanning - checking',0,0);",
          "INSERT INTO Scan (sessionID,processed,selnum,nsels,selname) VALUES (77,120,3,4,'/data');"});
  engineRuns();
  startConsole();
  // The scan cannot know its total: the bar moves without a share.
  drive("strip", {"stage=Scanning", "value=", "files=120 files found, selection 3 of 4", "bytes=", "eta="});
  stopConsole();
  kill(standIn->pid(), SIGKILL);
  finish(*standIn);
  standIn.reset();
  // A run that just ended with errors and a warning: its outcome in words
  // and the link to its session, not "Idle".
  record({"INSERT INTO Session (sessionID,startdate,date,operation,stage,errors,retcode) "
          "VALUES (78,datetime('now','-5 minutes'),datetime('now'),'upload','completed (with errors)',2,0);",
          "INSERT INTO Message (sessionID,type,msg) VALUES (78,'Error','cannot read'),(78,'Error','cannot read'),"
          "(78,'Warning','locked file');"});
  startConsole();
  drive("strip", {"stage=Backup completed with 2 errors and 1 warning", "value=100", "files=", "bytes=", "eta=",
                  "link=78"});
}

// A backup half done: the strip shows its phase, the bytes done of the
// total as its value, files and bytes done of the totals, a real ETA and
// the file in hand; the overview lists the finished sessions and the failed one's
// errors grouped with counts and its log; when the service stops, the
// stale banner appears.
TEST_F(PagesBrowser, StripAndOverviewShowTheSessionsOfStatusDb) {
  writeIni({"GUITCP=" + std::to_string(port), "schedule=3", "monfri=22.05", "satsun=22.05"});
  fs::create_directories(dir.file("logs"));
  writeFile(dir.file("logs/2024-11-29.html"), utf16Log("<p>backup of /data stopped: vault full</p>\n"));
  std::time_t started = 0;  // the running session's start, an hour ago
  {
    StatusDb db;
    ASSERT_EQ(0, openStatusDB(dir.file("status.db"), db));
    const std::string sessions[][4] = {{"3", "2024-11-28 08:00:00", "completed", ""},
                                       {"4", "2024-11-29 08:00:00", "failed to load the vault", "2024-11-29.html"},
                                       {"5", "", "backup", ""}};
    for (const auto& s : sessions) {
      DBStatement st(db.db, "INSERT INTO Session (sessionID,startdate,date,operation,stage,errors,retcode,logpath,log) "
                            "VALUES (?,?,?,'upload',?,?,0,?,?);");
      ASSERT_EQ(SQLITE_OK, st.bindAll(std::stoll(s[0]), s[1], s[1], s[2], s[0] == "4" ? 3 : 0, dir.file("logs"), s[3]));
      ASSERT_EQ(SQLITE_DONE, st.step());
    }
    for (const char* file : {"/data/a.doc", "/data/b.doc"}) {
      DBStatement st(db.db, "INSERT INTO Message (sessionID,type,msg,fname) VALUES (4,'Error','cannot read',?);");
      ASSERT_EQ(SQLITE_OK, st.bindAll(std::string(file)));
      ASSERT_EQ(SQLITE_DONE, st.step());
    }
    DBStatement m(db.db, "INSERT INTO Message (sessionID,type,msg,fname) VALUES (4,'Warning','locked file','/data/c.db');");
    ASSERT_EQ(SQLITE_DONE, m.step());
    // An older restore, and the sizes of the finished sessions.
    ASSERT_EQ(0, execSQLRetry(db, "INSERT INTO Session (sessionID,startdate,date,operation,stage,errors,retcode) "
                                  "VALUES (2,'2024-11-27 08:00:00','2024-11-27 08:00:00','download','completed',0,0);"));
    ASSERT_EQ(0, execSQLRetry(db, "INSERT INTO Restore (sessionID,total_files,total_bytes) VALUES (2,1,1500);"));
    ASSERT_EQ(0, execSQLRetry(db, "INSERT INTO Backup (sessionID,total_files,total_bytes) VALUES (3,12,3400000);"));
    // Started an hour ago (local time), half of the bytes sent.
    started = std::time(nullptr) - 3600;
    ASSERT_EQ(0, execSQLRetry(db, "UPDATE Session SET startdate=datetime('now','-1 hour','localtime'),"
                                  "date=datetime('now','-1 hour','localtime') WHERE sessionID=5;"));
    ASSERT_EQ(0, execSQLRetry(db,
                              "INSERT INTO Backup (sessionID,date,stage,src_bytes,total_files,inprogress_file,"
                              "total_bytes,inprogress_bytes,percent_bytes,inprogress_name,cur_file_transfer_percent,"
                              "perc) VALUES (5,datetime('now','-1 hour','localtime'),'transferring',2000000,10,4,"
                              "4000000,2000000,50,'/data/big.bin',40,30);"));
  }
  engineRuns();
  startConsole();
  drive("progress", {"stage=Backing up: transferring", "value=50", "files=4 of 10 files",
                     "bytes=2.0 MB of 4.0 MB", "file=Now: /data/big.bin",
                     R"x(eta=ETA (\d\d:)?\d\d:\d\d:\d\d)x", "eta_start=" + std::to_string(started), "sessions=4",
                     "running=in progress: Backing up: transferring",
                     R"x(results=["failed to load the vault (2 errors and 1 warning)", "completed", "completed"])x",
                     R"x(operations=["Backup", "Backup", "Restore"])x", R"x(data=["0 B", "3.4 MB", "1.5 KB"])x",
                     "last_good=2024-11-28 08:00:00", "next=22:05",
                     R"x(groups=["Error: cannot read (2)", "Warning: locked file (1)"])x",
                     R"x(paths=["/data/a.doc", "/data/b.doc", "/data/c.db"])x", "log=vault full",
                     "console_pid=" + std::to_string(console->pid()), "status_db=" + dir.file("status.db"),
                     "pace=250 KB/s", "eta_after=ETA 00:04"});
}

// A real backup of 300 MB started through the service, held at its before
// command until the strip shows it in progress. Its only vault is a winsvc
// server on this machine, and the INI caps its upload as a user caps a slow
// line (maxupspeed, one transfer thread), so the transfer cannot pass between
// two polls of the page, however fast the machine: the strip shows the
// phase, files and bytes done of the totals, a pace within the cap, an ETA
// and the file in hand while it runs, then its outcome with a link that
// opens its session; the overview lists the session without a reload.
TEST_F(PagesBrowser, TheStripFollowsARealBackupToItsOutcome) {
  WinsvcServer server;
  ASSERT_GT(server.port(), 0);
  // The engine keeps its CA bundle in step with this source: the test CA.
  extraEnvironment = {"VORN_CA_SOURCE=" + server.caFile()};
  Settings keys;
  ofThisFolder(keys);
  ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, 1, VDB_WINSVC, "winsvc-test", "127.0.0.1", "acct",
                                "vault-pass-1", "127.0.0.1", "1", server.port(), server.port()));
  // Outside the program folder, which a backup leaves out.
  TempDir outside;
  const std::string data = outside.file("big");
  fs::create_directories(data);
  for (int i = 0; i < 30; ++i) writeFile(data + "/part" + std::to_string(i) + ".bin", noise(10 << 20, 100 + i));
  writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + data + " /s\n");
  constexpr int kCapKiB = 16384;  // per transfer thread
  writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\npublicIPLookup=0\n[Backup]\ndolocal=0\ndoremote=1\n"
                                  "vault=" + vaultFolder() + "\nmaxupspeed=" + std::to_string(kCapKiB) +
                                  "\nblockupgrade=1\nbefore=" + blockingCommand() + "\n[Expert]\nmaxBackupThreads=2\n"
                                  "GUITCP=" + std::to_string(port) + "\n");
  startConsole();
  drive("run", {"data=" + data, "outcome=Backup completed", "ready=" + dir.file("ready"), "go=" + dir.file("go"),
                "cap=" + std::to_string(kCapKiB * 1024)});
  EXPECT_GE(server.count("put"), 300) << "the blocks went to the winsvc vault";
}

// The overview's actions through the real service and engine: the test
// e-mail and the support mail reach the local SMTP server, the support mail
// only once its confirmation was answered (a cancelled one sends nothing);
// Back up now starts a backup, held at its before command, that Stop ends,
// and the overview shows that outcome.
TEST_F(PagesBrowser, TheOverviewActionsRunThroughTheService) {
  SmtpServer mail("starttls");
  TempDir outside;  // outside the program folder, which a backup leaves out
  writeFile(outside.file("a.txt"), "a\n");
  writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + outside.path() + " /s\n");
  writeIni({"GUITCP=" + std::to_string(port), "blockupgrade=1", "before=" + blockingCommand(), "[EMail]",
            "email_from=vorn@example.org", "email_to=ops@example.org", "smtp_host=127.0.0.1",
            "smtp_port=" + std::to_string(mail.port()), "smtp_ssl=1"});
  writeFile(dir.file("vorn.crt"), readFile(mail.caFile()));
  startConsole();
  drive("actions", {"support_to=someone@else.example.org", "ready=" + dir.file("ready"),
                    "outcome=Backup interrupted: stopped by user", "result=interrupted: stopped by user"});
  ASSERT_EQ(2, mail.count()) << "the test e-mail and one support mail";
  EXPECT_EQ("ops@example.org", mail.summary(1).at("rcpt"));
  EXPECT_EQ("someone@else.example.org", mail.summary(2).at("rcpt"));
}

// A file thirty folders deep and the older version of one of another
// folder, each found by search and opened in the tree, restored through the
// page by the real engine: the restored bytes are the backed-up ones of the
// versions chosen, nothing else is restored, and the page shows the
// restores' recorded results. A destination
// inside the vault is refused first, and the page says no restore ran.
TEST_F(PagesBrowser, FilesFoundBySearchInTwoFoldersAreRestoredByteIdentical) {
  std::string deep;
  for (int i = 1; i <= 30; ++i) deep += "level" + std::to_string(i) + "/";
  put(deep + "needle report.txt", noise(70000, 7), kJan10);
  put("docs/other.txt", "other\n", kJan10);
  put("docs/third.txt", "third\n", kJan10);
  backUp(catalogueDate(2026, 1, 5));
  // A newer version of the third file, which the page does not choose.
  put("docs/third.txt", "third, changed later\n", kJan10 + 86400);
  backUp(catalogueDate(2026, 2, 5));
  const std::string original = readFile(tree + "/" + deep + "needle report.txt");
  startConsole();
  const std::string out = dir.file("restored");
  drive("restore", {"name=needle", "path=" + tree + "/" + deep + "needle report.txt", "also_name=third",
                    "also_path=" + tree + "/docs/third.txt", "destination=" + out,
                    "refused=" + vaultFolder() + "/inside"});
  const std::string restored = out + tree + "/" + deep + "needle report.txt";
  ASSERT_TRUE(platform::pathExists(restored)) << restored;
  EXPECT_TRUE(original == readFile(restored)) << "the restored file differs";
  EXPECT_EQ("third\n", readFile(out + tree + "/docs/third.txt"));
  EXPECT_FALSE(platform::pathExists(out + tree + "/docs/other.txt")) << "more than the selection was restored";
}

// A folder of 100,000 catalogue entries: its first rows within half a
// second of the click (measured in the page), only the rows in view in the
// page as it scrolls to its end, the filter answered by the service, both
// versions of a file offered, and the restore runs asked for with the chosen
// version's date and a moment's; screenshots at 360 and 1280 px, light and
// dark.
TEST_F(PagesBrowser, AFolderOfAHundredThousandEntriesShowsOnlyTheRowsInView) {
  {
    GeneratedCatalogueWriter catalogue(dir.file("fs.db"));
    catalogue.addBigFiles(100000, 1);
  }
  startConsole();
  // The older version was backed up at 2022-06-17 04:26:40.
  drive("bigfolder", {"folder=/big/", "count=100000", "versions=file_000001", "older_until=2022-06-17+04:26:41"});
}

// Folders larger than a page of the tree: 205 sub-folders, 205 files.
TEST_F(PagesBrowser, LargeFoldersComeInPages) {
  for (int i = 0; i < 205; ++i) {
    const std::string n = std::to_string(1000 + i);
    put("wide/d" + n + "/x.txt", n, kJan10);
    put("bulk/f" + n + ".txt", n, kJan10);
  }
  backUp(catalogueDate(2026, 1, 5));
  startConsole();
  drive("paging", {"folders=" + tree + "/wide/", "files=" + tree + "/bulk/", "count=205"});
}

// Answers that come late on the restore page: the tree of the computer
// shown first, the files of the folder clicked first and the results of the
// first search arrive (or fail) after those of the next choice; the page
// shows the next choice's only.
TEST_F(PagesBrowser, TheRestorePageShowsOnlyTheNewestTreeFilesAndSearch) {
  put("early/e-1.txt", "1", kJan10);
  put("early/e-2.txt", "2", kJan10);
  put("late/l-1.txt", "3", kJan10);
  backUp(catalogueDate(2026, 1, 5));
  startConsole();
  drive("late", {"folder=" + tree + "/", "other=pc-two@example.com"});
}

// The token lapses while a setting is being edited: the save signs in again,
// keeps the edit and stores it; a changed before-command is held back
// without the console password. Without a key from this computer (lockGUI
// 0), and with the encryption key typed into the sign-in dialog (lockGUI 1).
TEST_F(PagesBrowser, ASaveAfterTheTokenLapsedSignsInAgainAndKeepsTheEdit) {
  for (const char* lock : {"0", "1"}) {
    SCOPED_TRACE(std::string("lockGUI ") + lock);
    writeIni({"GUITCP=" + std::to_string(port), "before=echo old", std::string("lockGUI=") + lock});
    Settings keys;
    keys.config.path = dir.path();
    keys.config.baseName = "vorn";
    ASSERT_EQ(0, readKeyChain(keys.config, keys.secrets, keyChainPath(keys.config)));
    keys.config.lockGUI = lock[0] - '0';
    ASSERT_EQ(0, writeKeyChain(keys.config, keys.secrets, keyChainPath(keys.config)));
    setConsolePassword();
    startConsole();
    std::vector<std::string> args = {"logs=" + dir.file(std::string("newlogs") + lock), "before=echo old",
                                     std::string("password=") + kConsolePassword};
    if (lock[0] == '1') args.push_back(std::string("key=") + kBackupKey);
    drive("relogin", args);
    stopConsole();
    expectSaved(dir.file(std::string("newlogs") + lock));
  }
}

// A folder outside the program folder included from the selections tree
// and taken out again: the file the service writes changes, then is back
// byte for byte; the engine's selection test passes on the result.
TEST_F(PagesBrowser, ASelectionToggledOnAndOffLeavesTheFileAsItWas) {
  TempDir outside;
  const std::string folder = outside.file("data"), kept = outside.file("keep");
  fs::create_directories(folder + "/inner");
  fs::create_directories(kept);
  writeFile(folder + "/inner/file.txt", "x");
  writeFile(kept + "/k.txt", "k");
  // The file as the service itself writes it.
  const std::string sel = dir.file("vorn.sel");
  ASSERT_EQ(0, scheduler::writeSelections_scheduler("[Everyday]\r\n+ " + kept + "/ /s\r\n", sel));
  Settings read;
  read.config.path = dir.path();
  read.config.baseName = "vorn";
  ASSERT_EQ(SelectionsFileResult::kRead, scheduler::readSelections(read.config, read.run, sel));
  ASSERT_EQ(0, scheduler::writeSelections_scheduler(scheduler::formatSelections(read.config, ""), sel));
  startConsole();
  drive("selections", {"sel=" + sel, "folder=" + folder, "kept=" + kept, "verdict=Successful test selections"});
}

// The settings pages in words, switches, time pickers and the engine's
// ranges: a value out of range is refused by the service and the page says
// why beside it; the corrected value and a new weekday start time reach the
// INI file.
TEST_F(PagesBrowser, SettingsReadInWordsAndARefusedSaveSaysWhyBesideTheValue) {
  writeIni({"GUITCP=" + std::to_string(port), "monfri=22.05"});
  startConsole();
  drive("settings",
        {"ini=" + dir.file("vorn.ini"), "monfri=22:05",
         R"(setting_switches=["local", "remote", "localfirst", "rigoroussync", "doauxiliary", "archive", "hidekeys"])",
         R"(expert_switches=["vss", "debug", "preservedeleted", "donotfollowlinks", "blockupgrade"])",
         R"(schedule_switches=["schedule-1", "schedule-2", "pause-1", "pause-2"])",
         R"(email_switches=["SendEmailAndLog", "SSL", "TLS"])"});
  stopConsole();
  Settings saved;
  ofThisFolder(saved);
  ASSERT_EQ(0, parseINI(saved.config, iniPathOf(saved.config)));
  EXPECT_EQ(7, saved.config.compression);
  EXPECT_EQ(6, saved.config.monfrihr);
  EXPECT_EQ(30, saved.config.monfrimin);
  EXPECT_EQ(1, saved.config.schedule);
}

// The selections file edited as text and a snapshot writer included from
// its tree, through the real service and the engine's writer probe: what
// the engine's check refuses is never written; the writer and the folder
// of the text saved end up in the file.
TEST_F(PagesBrowser, TheSelectionsTextAndTheWritersGoThroughTheEnginesCheck) {
  TempDir outside;
  const std::string folder = outside.file("data"), kept = outside.file("keep"), app = outside.file("app");
  for (const std::string& f : {folder, kept, app}) fs::create_directories(f);
  writeFile(app + "/store.dat", noise(5000, 3));
  fs::create_directories(dir.file("writers"));
  writeFile(dir.file("writers/app.ini"), "[Writer]\nname=App Writer\n[Component Store]\nfile=" + app + "|*.dat\n");
  const std::string sel = dir.file("vorn.sel");
  ASSERT_EQ(0, scheduler::writeSelections_scheduler("[Everyday]\r\n+ " + kept + "/ /s\r\n", sel));
  startConsole();
  drive("seltext", {"sel=" + sel, "kept=" + kept, "folder=" + folder, "writer=App Writer", "writer_file=store.dat"});
  stopConsole();
  Settings read;
  ofThisFolder(read);
  ASSERT_EQ(SelectionsFileResult::kRead, scheduler::readSelections(read.config, read.run, sel));
  std::set<std::string> included;
  Selection entry;
  for (size_t i = 0; selectionAt(read.config, kEveryday, i, entry); ++i)
    if (entry.type == kSelInclude) included.insert(entry.path);
  EXPECT_TRUE(included.count(folder + "/")) << "the text's folder";
  EXPECT_TRUE(included.count("$VSS:\\App Writer")) << "the writer";
  EXPECT_TRUE(included.count(kept + "/")) << "the line that was there";
}

// The commands test holds the engine at its before command: the firewall
// test asked for meanwhile shows the busy reply.
TEST_F(PagesBrowser, TheTestsPageShowsTheBusyReplyWhileATestRuns) {
  writeIni({"GUITCP=" + std::to_string(port), "before=" + blockingCommand()});
  startConsole();
  drive("busy", {"ready=" + dir.file("ready"), "go=" + dir.file("go")});
}

// The host pages open only with the console password; no read puts a
// secret into the page, and a vault slot saved from the page keeps the
// stored password that the page never saw.
TEST_F(PagesBrowser, TheHostPagesNeedThePasswordAndNeverShowASecret) {
  constexpr const char* kPassword = "Console-Pass-77";
  constexpr const char* kSlotPassword = "Vault-Pass-4242";
  {
    Settings keys;
    keys.config.path = dir.path();
    keys.config.baseName = "vorn";
    ASSERT_EQ(0, readKeyChain(keys.config, keys.secrets, keyChainPath(keys.config)));
    ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, 0, kKcKeyPassword, "", "", "", kPassword, "", "", 0, 0));
    ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, 1, 2, "Offsite", "vault.example.com", "acct7",
                                  kSlotPassword, "reg.example.com", "1", 8444, 8443));
  }
  startConsole();
  drive("host", {std::string("password=") + kPassword, "host=vault.example.com", "name=Offsite two",
                 std::string("secrets=[\"") + kPassword + "\", \"" + kSlotPassword + "\", \"" + kBackupKey + "\"]"});
  stopConsole();
  Settings saved;
  saved.config.path = dir.path();
  saved.config.baseName = "vorn";
  ASSERT_EQ(0, readKeyChain(saved.config, saved.secrets, keyChainPath(saved.config)));
  EXPECT_EQ("Offsite two", saved.config.rname[1]);
  EXPECT_EQ(2, saved.config.rmethod[1]);
  EXPECT_EQ(kSlotPassword, decipherSecretText(saved.config, saved.secrets.rpass[1]));
  EXPECT_EQ("vault.example.com", decipherSecretText(saved.config, saved.secrets.rhostfqdn[1]));
}

// The set-up wizard from start to end through the real service: the vault
// folder reaches the INI, the users' home folders the selections file, and
// the set-up marker is there only while the set-up runs.
TEST_F(PagesBrowser, TheSetUpWizardStoresTheVaultAndTheFirstSelections) {
  setConsolePassword();
  startConsole();
  const std::string vault = dir.file("first vault");
  drive("wizard", {"marker=" + dir.file("wizard_processing.txt"), "vault=" + vault,
                   std::string("password=") + kConsolePassword});
  stopConsole();
  Settings saved;
  saved.config.path = dir.path();
  saved.config.baseName = "vorn";
  ASSERT_EQ(0, parseINI(saved.config, iniPathOf(saved.config)));
  EXPECT_EQ(vault, saved.config.vault);
  EXPECT_EQ(1, saved.config.dolocal);
  ASSERT_EQ(SelectionsFileResult::kRead, scheduler::readSelections(saved.config, saved.run, dir.file("vorn.sel")));
  Selection entry;
  bool home = false;
  for (size_t i = 0; selectionAt(saved.config, 0, i, entry); ++i)
    home = home || (entry.type == kSelInclude && entry.path == "/home/");
  EXPECT_TRUE(home) << "the users' home folders are not selected";
}

// The disk image page: an image on Mondays to a folder reaches the INI and
// the Monday list of the selections file.
TEST_F(PagesBrowser, TheDiskImageDaysAndDestinationAreSaved) {
  setConsolePassword();
  startConsole();
  drive("image", {"dest=/mnt/images", std::string("password=") + kConsolePassword});
  stopConsole();
  Settings saved;
  ofThisFolder(saved);
  ASSERT_EQ(0, parseINI(saved.config, iniPathOf(saved.config)));
  EXPECT_EQ(1, saved.config.doWDI);
  EXPECT_EQ("/mnt/images", saved.config.WDIdest);
  ASSERT_EQ(SelectionsFileResult::kRead, scheduler::readSelections(saved.config, saved.run, dir.file("vorn.sel")));
  const auto imaged = [&](int day) {
    Selection entry;
    for (size_t i = 0; selectionAt(saved.config, day, i, entry); ++i)
      if (entry.type == kSelInclude && entry.path == "$WDI") return true;
    return false;
  };
  EXPECT_TRUE(imaged(2)) << "Monday";
  EXPECT_FALSE(imaged(3)) << "Tuesday";
  EXPECT_FALSE(imaged(0)) << "every day";
}

void PagesBrowser::expectSaved(const std::string& logs) {
  Settings saved;
  ofThisFolder(saved);
  ASSERT_EQ(0, parseINI(saved.config, iniPathOf(saved.config)));
  EXPECT_EQ(logs, saved.config.logs);
  EXPECT_EQ("echo old", saved.config.before);
}

}  // namespace
}  // namespace vorn::test
