// The status strip through the phases of a run, and the selections tree's
// exclusions, in headless Chromium against the real vorn_scheduler -w and
// engine; pages_progress_driver.py drives the browser. Screenshots go to
// console_pages_shots in the build folder, at 360 and 1280 px.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "scheduler/console/console_fixture.h"
#include "scheduler/console/generated_catalogue.h"
#include "engine/control/backed_up_fixture.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/status_db.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/vaults/backends/winsvc/winsvc_server.h"
#include "engine/vaults/slots/vault_slots.h"
#include "scheduler/engine_control/engine_process.h"
#include "scheduler/selections/selections_file.h"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

class ProgressPages : public ConsoleFolder {
 protected:
  void SetUp() override {
    ConsoleFolder::SetUp();
    ASSERT_EQ(0, EngineFolder::run({"-pwe", kBackupKey}).status);
    fs::copy(fs::path(builtProgram("vorn_scheduler")).parent_path() / "WWW", dir.file("WWW"),
             fs::copy_options::recursive);
  }

  // Runs a scenario of pages_progress_driver.py; its report on failure.
  void drive(const std::string& scenario, const std::vector<std::string>& args = {}) {
    platform::SpawnRequest request;
    request.argv = {"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/tests/WWW/pages_progress_driver.py",
                    scenario, url(""), std::string(VORN_BINARY_DIR) + "/console_pages_shots",
                    "status_db=" + dir.file("status.db")};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.workingFolder = dir.path();
    request.environment = {"HOME=" + dir.path()};
    platform::ChildProcess driver;
    ASSERT_EQ(0u, platform::spawnChild(request, driver));
    const EngineExit exit = finish(driver);
    EXPECT_EQ(0, exit.status) << exit.output;
    EXPECT_NE(std::string::npos, exit.output.find("PASS " + scenario)) << exit.output;
  }

  // Statements on status.db with the engine's schema.
  void record(std::initializer_list<const char*> statements) {
    DBHandle db;
    ASSERT_EQ(0, openStatusDB(dir.file("status.db"), db));
    for (const char* sql : statements) EXPECT_EQ(0, execSQLRetry(db, sql)) << sql;
    (void)closeDB(db);
  }

  // A copy of sleep as the folder's engine, at work until the test ends.
  void engineRuns() {
    standIn = startStandInEngine(dir.path(), 300);
    for (int i = 0; i < 500 && service::isRunningInternal("vorn", dir.path()) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::unique_ptr<platform::ChildProcess> standIn;
};

// A copy of sleep as the engine, at work before its session row: the strip
// says the run is starting, not the outcome of the run before. Then phases
// written to status.db as the engine writes them: archiving moves the bar
// and says for how long, the vault's speeds in megabits; a sync shows its
// blocks and bytes, a time left once its count moves, and none, rather than
// one that grows, once the count stands still.
TEST_F(ProgressPages, TheStripTellsEachPhaseOfARunAsItIs) {
  record({"INSERT INTO Session (sessionID,startdate,date,operation,stage,errors,retcode) "
          "VALUES (1,datetime('now','-1 hour'),datetime('now','-1 hour'),'upload','completed',0,0);"});
  engineRuns();
  startConsole();
  drive("phases");
}

// A real backup of 80 MB through the service to a winsvc vault on this
// machine whose upload the INI caps (maxupspeed per transfer thread), after
// a run that ended a few minutes ago: from the click to the outcome, no
// answer shows the earlier outcome as this run's phase, every moving bar
// says how long its phase has taken, every ETA is a time and every speed
// names its unit.
TEST_F(ProgressPages, TheStripFollowsARunToACappedVaultPhaseByPhase) {
  WinsvcServer server;
  ASSERT_GT(server.port(), 0);
  Settings keys;
  keys.config.path = dir.path();
  keys.config.baseName = "vorn";
  ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, 1, VDB_WINSVC, "winsvc-test", "127.0.0.1", "acct",
                                "vault-pass-1", "127.0.0.1", "1", server.port(), server.port()));
  TempDir outside;  // outside the program folder, which a backup leaves out
  const std::string data = outside.file("big");
  fs::create_directories(data);
  for (int i = 0; i < 8; ++i) writeFile(data + "/part" + std::to_string(i) + ".bin", noise(10 << 20, 200 + i));
  writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + data + " /s\n");
  constexpr int kCapKiB = 2048;  // tens of seconds of transfer, so the page answers many times
  writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\npublicIPLookup=0\n[Backup]\ndolocal=0\ndoremote=1\n"
                                  "vault=" + vaultFolder() + "\nmaxupspeed=" + std::to_string(kCapKiB) +
                                  "\nblockupgrade=1\n[Expert]\nmaxBackupThreads=2\nGUITCP=" + std::to_string(port) +
                                  "\n");
  record({"INSERT INTO Session (sessionID,startdate,date,operation,stage,errors,retcode) "
          "VALUES (1,datetime('now','-9 minutes'),datetime('now','-5 minutes'),'upload','completed',0,0);"});
  // The engine keeps its CA bundle in step with this source: the test CA.
  startConsole({}, {}, {"VORN_CA_SOURCE=" + server.caFile()});
  drive("longrun");
}

// A mail folder's files at a phone's and a desktop's width: every name whole
// in its row; the sessions list, with a backup in progress at its head,
// keeps each session's result and errors in view.
TEST_F(ProgressPages, NamesAndOutcomesStayInViewAtBothWidths) {
  {
    GeneratedCatalogueWriter catalogue(dir.file("fs.db"));
    catalogue.addBigFiles(40, -1, "msg_%06d.eml");
  }
  record({"INSERT INTO Session (sessionID,startdate,date,operation,stage,errors,retcode) VALUES "
          "(3,'2024-11-28 08:00:00','2024-11-28 08:00:00','upload','completed',0,0),"
          "(4,'2024-11-29 08:00:00','2024-11-29 08:00:00','upload','failed to load the vault',3,0),"
          "(5,datetime('now','-1 hour'),datetime('now'),'upload','backup',0,0);",
          "INSERT INTO Message (sessionID,type,msg,fname) VALUES (4,'Error','cannot read','/data/a.doc'),"
          "(4,'Warning','locked file','/data/c.db');",
          "INSERT INTO Backup (sessionID,date,stage,src_bytes,total_files,inprogress_file,total_bytes,"
          "inprogress_bytes,percent_bytes,inprogress_name,cur_file_transfer_percent,perc) VALUES "
          "(5,datetime('now'),'transferring',2000000,1200,400,4000000000,2000000000,50,"
          "'/home/someone/Documents/Quarterly reports/2024/summary.xlsx',40,30);"});
  engineRuns();
  startConsole();
  drive("widths", {"folder=/big/", "sessions=3"});
}

// A folder inside an included one unticked in the tree: the service writes
// its exclusion and the tree shows it; ticked again, the file is back byte
// for byte. A folder the text excluded, ticked: its exclusion goes and no
// line says the opposite. The selection test names what it found and the
// path of a problem.
TEST_F(ProgressPages, UntickingAFolderExcludesItAndTheTestSaysWhatItFound) {
  TempDir outside;
  const std::string folder = outside.file("data");
  for (const char* sub : {"/inner", "/excluded", "/kept"}) fs::create_directories(folder + sub);
  writeFile(folder + "/inner/a.txt", "a");
  writeFile(folder + "/kept/b.txt", "bb");
  writeFile(folder + "/excluded/c.txt", "ccc");
  const std::string missing = outside.file("gone");
  const std::string sel = dir.file("vorn.sel");
  // The file as the service itself writes it.
  ASSERT_EQ(0, scheduler::writeSelections_scheduler("[Everyday]\r\n+ " + folder + "/ /s\r\n- " + folder +
                                                        "/excluded/ /s\r\n+ " + missing + "/ /s\r\n",
                                                    sel));
  Settings read;
  read.config.path = dir.path();
  read.config.baseName = "vorn";
  ASSERT_EQ(SelectionsFileResult::kRead, scheduler::readSelections(read.config, read.run, sel));
  ASSERT_EQ(0, scheduler::writeSelections_scheduler(scheduler::formatSelections(read.config, ""), sel));
  startConsole();
  drive("exclude", {"sel=" + sel, "folder=" + folder, "files=3", "problem=" + missing});
}

// A console started with -w and no service: the set-up's last step says that
// no backup runs as scheduled. An upload limit edited on the settings page
// survives a switch to another tab and back and is saved; the limit the
// engine's -settings then writes is what the page reads next.
TEST_F(ProgressPages, EveryPageTellsTheSettingsAndTheScheduleInForce) {
  constexpr const char* kPassword = "Console-Pass-77";
  Settings keys;
  keys.config.path = dir.path();
  keys.config.baseName = "vorn";
  ASSERT_EQ(0, readKeyChain(keys.config, keys.secrets, keyChainPath(keys.config)));
  ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, 0, kKcKeyPassword, "", "", "", kPassword, "", "", 0, 0));
  startConsole();
  drive("inforce", {"marker=" + dir.file("wizard_processing.txt"), "vault=" + dir.file("first vault"),
                    std::string("password=") + kPassword, "ini=" + dir.file("vorn.ini"), "engine=" + dir.file("vorn")});
}

// A session log of 6.7 million characters: opened at its end summary, paged
// back a piece at a time with every line whole and in order, and a button
// back to its end.
TEST_F(ProgressPages, ALongSessionLogOpensAtItsEndAndPagesBack) {
  constexpr int kLines = 220000;
  std::string log = "\xFF\xFE";
  const auto add = [&log](const std::string& ascii) {
    for (char c : ascii) log += std::string(1, c) + '\0';
  };
  char line[64];
  for (int i = 1; i <= kLines; ++i) {
    std::snprintf(line, sizeof line, "<p>line %06d of the run</p>\n", i);
    add(line);
  }
  add("<p>Exiting with no errors (code 0)</p>\n");
  fs::create_directories(dir.file("logs"));
  writeFile(dir.file("logs/long.html"), log);
  {
    DBHandle db;
    ASSERT_EQ(0, openStatusDB(dir.file("status.db"), db));
    DBStatement st(db.db, "INSERT INTO Session (sessionID,startdate,date,operation,stage,errors,retcode,logpath,log) "
                          "VALUES (9,'2024-11-28 08:00:00','2024-11-28 09:00:00','upload','completed',0,0,?,?);");
    ASSERT_EQ(SQLITE_OK, st.bindAll(dir.file("logs"), std::string("long.html")));
    ASSERT_EQ(SQLITE_DONE, st.step());
    st.finalize();
    (void)closeDB(db);
  }
  startConsole();
  drive("longlog", {"last=Exiting with no errors (code 0)", "lines=" + std::to_string(kLines)});
}

}  // namespace
}  // namespace vorn::test
