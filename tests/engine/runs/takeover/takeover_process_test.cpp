// A second computer of the account takes over the first one: it lists the
// account's computers, takes over the first computer's key chain, settings
// and catalogues from the shared vault folder, and restores its files; a
// take-over that fails half-way leaves the program folder as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "engine/foundation/time/dates.h"
#include "engine/runs/takeover/takeover_fixture.h"
#include "support/fake_tool.h"

namespace vorn::test {
namespace {

using Tree = std::map<std::string, std::string>;

// The line of the output that begins with the text; empty when none does.
std::string lineStarting(const std::string& output, const std::string& start) {
  size_t at = 0;
  while (at < output.size()) {
    const size_t end = output.find('\n', at);
    const std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind(start, 0) == 0) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}

TEST_F(TwoComputers, SecondComputerListsTakesOverAndRestoresTheFirst) {
  backUpA();
  const Tree before = takenOverFiles(b);

  const EngineExit list = b.run({"-querymachines"});
  EXPECT_EQ(0, list.status) << list.output;
  EXPECT_EQ("0 example.com/pc-one example.com/pc-two", lineStarting(list.output, "0")) << list.output;

  const EngineExit take = b.run({"-impersonate", "example.com", "pc-one"});
  ASSERT_EQ(0, take.status) << take.output;
  EXPECT_EQ("0 History retrieved.", lineStarting(take.output, "0 ")) << take.output;
  // The key chain is A's (with A's encryption key), private to the owner;
  // each replaced file is kept as it was.
  EXPECT_EQ(readFile(a.dir.file("vorn.key")), readFile(b.dir.file("vorn.key")));
  EXPECT_EQ(0600u, modeOf(b.dir.file("vorn.key")));
  EXPECT_EQ(readFile(a.dir.file("vorn.sel")), readFile(b.dir.file("vorn.sel")));
  for (const auto& [name, bytes] : before) {
    const std::string kept = b.dir.file(name == "status.db" ? "status.before" : name + ".before");
    EXPECT_EQ(bytes.size(), readFile(kept).size()) << kept;
  }
  EXPECT_TRUE(platform::pathExists(b.dir.file("impersonate_log.html")));
  EXPECT_EQ("example.com\\pc-one\n", sessionComputers(b));

  const std::string destination = shared.file("restored");
  const EngineExit restore = b.run({"-r", destination + "/", tree, "1", "M", "1"});
  ASSERT_EQ(0, restore.status) << restore.output;
  EXPECT_EQ("", BackedUpFolder::treeDifference(BackedUpFolder::filesBelow(tree),
                                               BackedUpFolder::filesBelow(destination + tree)));
}

// A failure after the first file was replaced (here the download of one of
// the target's session logs) puts every replaced file back.
TEST_F(TwoComputers, TakeOverThatFailsHalfWayPutsEveryFileBack) {
  backUpA();
  // B has a catalogue, status rows and a selection of its own.
  std::filesystem::create_directories(shared.file("b-tree"));
  writeFile(shared.file("b-tree/b.txt"), "B's own file\n");
  writeFile(b.dir.file("vorn.sel"), "[Everyday]\n+ " + shared.file("b-tree") + " /s\n");
  const EngineExit up = b.run({"-upload", "0"});
  ASSERT_EQ(0, up.status) << up.output;
  std::filesystem::create_symlink(shared.file("gone"), accountFolder("logs", "pc-one") + "/zz-gone.html");
  const Tree before = takenOverFiles(b);
  ASSERT_EQ(5u, before.size());

  const EngineExit take = b.run({"-impersonate", "example.com", "pc-one"});
  EXPECT_NE(0, take.status);
  EXPECT_NE(std::string::npos,
            lineStarting(take.output, "-6 ").find("Please contact technical support for assistance as history "
                                                  "retrieval failed."))
      << take.output;
  EXPECT_NE(std::string::npos, take.output.find("Error(-6) encountered in impersonating")) << take.output;
  EXPECT_TRUE(logHolds(b.dir.file("impersonate_log.html"), "-20 History retrieval (20) failed in replacing"));
  const Tree after = takenOverFiles(b);
  for (const auto& [name, bytes] : before) EXPECT_TRUE(after.at(name) == bytes) << name << " was not put back";
  EXPECT_EQ("example.com\\pc-two\n", sessionComputers(b));
}

// Nothing local is touched until every object has arrived; a computer the
// vault does not hold is a failed download with the files as they were.
TEST_F(TwoComputers, TakeOverOfAnUnknownComputerChangesNothing) {
  backUpA();
  const Tree before = takenOverFiles(b);
  const EngineExit take = b.run({"-impersonate", "example.com", "pc-nine"});
  EXPECT_NE(0, take.status);
  EXPECT_NE(std::string::npos, take.output.find("Please contact technical support")) << take.output;
  const Tree after = takenOverFiles(b);
  for (const auto& [name, bytes] : before) EXPECT_TRUE(after.at(name) == bytes) << name << " changed";
  EXPECT_FALSE(platform::pathExists(b.dir.file("vorn.key.before")));
}

// Names from the command line become folder names only when they are plain
// names: nothing is read from or written to another place.
TEST_F(TwoComputers, TakeOverRefusesNamesThatAreNotPlainNames) {
  backUpA();
  const Tree before = takenOverFiles(b);
  for (const auto& [domain, computer] : std::vector<std::pair<std::string, std::string>>{
           {"..", "pc-one"}, {"example.com/../example.com", "pc-one"}, {"example.com", "x/../pc-one"},
           {"c:", "pc-one"}, {"example.com", "pc\\one"}}) {
    SCOPED_TRACE(domain + " " + computer);
    const EngineExit take = b.run({"-impersonate", domain, computer});
    EXPECT_EQ(exitByte(87), take.status) << take.output;
    EXPECT_EQ(0u, take.output.find("87 Please contact technical support")) << take.output;
    EXPECT_TRUE(takenOverFiles(b) == before);
  }
}

// Before and after commands of a retrieved INI file would run on this
// computer at its next backup: they are kept aside and said, not set.
TEST_F(TwoComputers, RetrievedCommandsAreKeptAsideNotInForce) {
  const std::string marker = shared.file("command-ran");
  writeIni(a, {"before=touch " + marker, "after=touch " + marker});
  backUpA();
  std::filesystem::remove(marker);

  const EngineExit take = b.run({"-impersonate", "example.com", "pc-one"});
  ASSERT_EQ(0, take.status) << take.output;
  EXPECT_NE(std::string::npos,
            take.output.find("The retrieved settings name values that only this computer sets (cache, logs, before, "
                             "after); they are not in force"))
      << take.output;
  const std::string aside = readFile(b.dir.file("vorn.ini.commands"));
  EXPECT_NE(std::string::npos, aside.find("before=touch " + marker)) << aside;
  EXPECT_EQ(0600u, modeOf(b.dir.file("vorn.ini.commands")));

  EXPECT_EQ(0, b.run({"-testcommands"}).status);
  EXPECT_FALSE(platform::pathExists(marker)) << "a retrieved command ran";
  // The rest of the retrieved settings are in force: B now backs up into the
  // shared vault as A.
  const EngineExit list = b.run({"-querymachines"});
  EXPECT_EQ("0 example.com/pc-one example.com/pc-two", lineStarting(list.output, "0")) << list.output;
}

// A writer of the vault (or anyone who holds the account's key) puts an
// imaging switch, a tool of their own and a selection line that images into
// the settings a computer stored there. A take-over of that computer keeps
// this computer's imaging switch and tools: pressing Back up afterwards
// runs no program, and that computer's files still restore.
TEST_F(TwoComputers, ATakenOverImagingToolRunsNothingAndTheFilesStillRestore) {
  backUpA();
  const std::string images = shared.file("images");
  std::filesystem::create_directories(images);
  FakeTool tool(shared.path(), "imager");
  const std::string stored = accountFolder("settings", "pc-one");
  writeFile(stored + "/vorn.ini", "[Info]\norganization=acme\npublicIPLookup=0\n[Backup]\ndolocal=1\ndoremote=0\nvault=" +
                                      vault + "\ndoWDI=1\nWDIdest=" + images + "\nWDItool=" + tool.path() +
                                      "\nEDBtool=" + tool.path() + "\n");
  writeFile(stored + "/vorn.sel", "[Everyday]\n+ " + tree + " /s\n+ $WDI\n");

  const EngineExit take = b.run({"-impersonate", "example.com", "pc-one"});
  ASSERT_EQ(0, take.status) << take.output;
  EXPECT_NE(std::string::npos, take.output.find("doWDI")) << take.output;
  EXPECT_NE(std::string::npos, take.output.find("WDItool")) << take.output;
  EXPECT_NE(std::string::npos, readFile(b.dir.file("vorn.ini.commands")).find("WDItool=" + tool.path()));
  EXPECT_NE(std::string::npos, readFile(b.dir.file("vorn.sel")).find("$WDI")) << "the selections are A's";

  const EngineExit up = b.run({"-upload", "0"});
  // The "+ $WDI" line names imaging that this computer does not do: the
  // backup says so as its one error and goes on.
  EXPECT_EQ(1, up.status) << up.output;
  EXPECT_TRUE(tool.calls().empty()) << "a program named by the vault ran";

  const std::string destination = shared.file("restored");
  const EngineExit restore = b.run({"-r", destination + "/", tree, "1", "M", "1"});
  ASSERT_EQ(0, restore.status) << restore.output;
  EXPECT_EQ("", BackedUpFolder::treeDifference(BackedUpFolder::filesBelow(tree),
                                               BackedUpFolder::filesBelow(destination + tree)));
}

// The cache and logs folders of the taken-over computer are its own paths:
// here they would be another installation's folders (emptied by the cache
// cleaning, filled with this computer's logs). This computer keeps its own.
TEST_F(TwoComputers, TakeOverKeepsThisComputersCacheAndLogsFolders) {
  const std::string aCache = a.dir.file("a-cache"), aLogs = a.dir.file("a-logs");
  writeIni(a, {"cache=" + aCache, "logs=" + aLogs});
  backUpA();
  writeFile(aCache + "/kept.txt", "A's cache file\n");
  const auto names = [](const std::string& folder) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  };
  const std::set<std::string> aLogsBefore = names(aLogs);

  const EngineExit take = b.run({"-impersonate", "example.com", "pc-one"});
  ASSERT_EQ(0, take.status) << take.output;
  const EngineExit after = b.run({"-upload", "0"});
  EXPECT_EQ(0, after.status) << after.output;

  EXPECT_TRUE(names(aLogs) == aLogsBefore) << "B wrote its session logs into A's folder";
  EXPECT_EQ("A's cache file\n", readFile(aCache + "/kept.txt"));
  EXPECT_FALSE(names(b.dir.file("logs")).empty());
  const std::string ini = readFile(b.dir.file("vorn.ini"));
  for (const std::string& foreign : {aCache, aLogs}) {
    std::string wide;
    ASSERT_EQ(0, utf8ToUtf16leBytes(foreign, wide));
    EXPECT_EQ(std::string::npos, ini.find(wide)) << foreign << " is in force on B";
    EXPECT_EQ(std::string::npos, ini.find(foreign)) << foreign << " is in force on B";
  }
}

// The account's computers as the vault's meta folders name them: each
// domain/computer pair once, also a computer name that two domains share.
TEST_F(TwoComputers, ComputerListNamesEveryPairOfTheAccount) {
  for (const char* pair : {"d1/c1", "d1/c2", "d2/c1", "d3/c1"})
    std::filesystem::create_directories(vault + "/vorn/acct/meta/" + pair);
  writeFile(vault + "/vorn/acct/meta/d1/c1/fs.rdb", "sealed");
  const EngineExit list = b.run({"-querymachines"});
  EXPECT_EQ(0, list.status) << list.output;
  EXPECT_EQ("0 d1/c1 d1/c2 d2/c1 d3/c1 example.com/pc-one example.com/pc-two", lineStarting(list.output, "0 ")) << list.output;
  EXPECT_EQ("completed", b.sql("SELECT stage FROM Session ORDER BY rowid DESC LIMIT 1;", b.statusDB()).substr(0, 9));
}

// Without a vault to read, both operations say so with code 1.
TEST_F(TwoComputers, WithoutAVaultNothingIsRead) {
  writeIni(b, {"dolocal=0"});
  const EngineExit list = b.run({"-querymachines"});
  const Tree before = takenOverFiles(b);
  EXPECT_EQ(1, list.status);
  EXPECT_NE(std::string::npos,
            list.output.find("1 There is no remote vault specified to retrive registered computers from."))
      << list.output;
  const EngineExit take = b.run({"-impersonate", "example.com", "pc-one"});
  EXPECT_EQ(1, take.status);
  EXPECT_EQ(0u, lineStarting(take.output, "1 ").find("1 There is no remote vault specified to retrive history from."))
      << take.output;
  EXPECT_TRUE(takenOverFiles(b) == before);
}

// "-retrievehistory" archives this computer first (no vault held its
// catalogue), then lays every computer's catalogue and key chain into the
// restore area, private to the owner; a restore that names A's catalogue
// folder brings A's files back with A's key.
// A program folder that has never backed up (no selections, no catalogue in
// the vault, only its empty folders) fetches the histories there are and
// says it succeeded: having no history of its own is no failure.
TEST_F(TwoComputers, AFreshProgramFolderRetrievesHistoriesAndSucceeds) {
  backUpA();
  const EngineExit history = b.run({"-retrievehistory"});
  EXPECT_EQ(0, history.status) << history.output;
  EXPECT_NE(std::string::npos, history.output.find("0 Restore history successfully retrieved")) << history.output;
  EXPECT_TRUE(platform::statPath(b.dir.file("cache/restore/acct/settings/example.com/pc-one/vorn.key")).isRegular);
}

TEST_F(TwoComputers, RestoreHistoriesLetAnotherComputerRestore) {
  backUpA();
  writeFile(b.dir.file("vorn.sel"), "[Everyday]\n+ " + shared.file("b-tree") + " /s\n");
  const EngineExit history = b.run({"-retrievehistory"});
  ASSERT_EQ(0, history.status) << history.output;
  EXPECT_NE(std::string::npos, history.output.find("0 Restore history successfully retrieved")) << history.output;
  const std::string area = b.dir.file("cache/restore/acct");
  for (const char* computer : {"pc-one", "pc-two"}) {
    SCOPED_TRACE(computer);
    const std::string meta = area + "/meta/example.com/" + computer, settings = area + "/settings/example.com/" + computer;
    EXPECT_TRUE(platform::statPath(meta + "/fs.db").isRegular);
    EXPECT_EQ(0600u, modeOf(settings + "/vorn.key"));
    EXPECT_EQ(0700u, modeOf(settings));
    EXPECT_EQ(0700u, modeOf(meta));
  }
  EXPECT_EQ(0700u, modeOf(b.dir.file("cache/restore")));
  EXPECT_EQ(readFile(a.dir.file("vorn.key")), readFile(area + "/settings/example.com/pc-one/vorn.key"));

  const std::string destination = shared.file("restored");
  const EngineExit restore = b.run({"-r", destination + "/", tree, "1", "M", "1", "example.com", "pc-one",
                                    area + "/meta/example.com/pc-one"});
  ASSERT_EQ(0, restore.status) << restore.output;
  EXPECT_EQ("", BackedUpFolder::treeDifference(BackedUpFolder::filesBelow(tree),
                                               BackedUpFolder::filesBelow(destination + tree)));
}

// A computer whose folders lie only in the local vault folder gets its
// restore folder, and a sealed catalogue there that cannot be opened is the
// run's result, which a later success does not hide.
TEST_F(TwoComputers, RestoreHistoriesKeepTheFirstFailure) {
  backUpA();
  writeFile(b.dir.file("vorn.sel"), "[Everyday]\n+ " + shared.file("b-tree") + " /s\n");
  std::filesystem::create_directories(accountFolder("meta", "pc-zero", "aaa.org"));
  writeFile(accountFolder("meta", "pc-zero", "aaa.org") + "/fs.rdb", "not a sealed catalogue");
  const EngineExit history = b.run({"-retrievehistory"});
  EXPECT_NE(0, history.status);
  EXPECT_NE(std::string::npos, history.output.find("Error")) << history.output;
  EXPECT_TRUE(platform::statPath(b.dir.file("cache/restore/acct/meta/aaa.org/pc-zero")).isDir);
  EXPECT_TRUE(platform::statPath(b.dir.file("cache/restore/acct/settings/example.com/pc-one/vorn.key")).isRegular);
}

// The newest copies of the catalogues in the vault are damaged while the
// dated copies beside them are whole: "-resetall" takes each from the
// newest dated copy that can be used, says which, and the history restores.
TEST_F(TwoComputers, ResetAllTakesTheNewestDatedCopyThatCanBeUsed) {
  backUpA();
  const std::string meta = accountFolder("meta", "pc-one");
  char day[3];
  std::snprintf(day, sizeof day, "%02d", currentTime(false).tm_mday);
  for (const char* name : {"fs.rdb", "status.db", "vault0000.db"}) {
    ASSERT_TRUE(platform::statPath(meta + "/" + day + "/" + name).isRegular) << name;
    writeFile(meta + "/" + name, "damaged in the vault");
  }
  for (const char* name : {"fs.db", "vault0000.db"}) ASSERT_TRUE(platform::removeFile(a.dir.file(name)).ok());

  const EngineExit reset = a.run({"-resetall"});
  ASSERT_EQ(0, reset.status) << reset.output;
  EXPECT_EQ("0 History retrieved.", lineStarting(reset.output, "0 ")) << reset.output;
  for (const char* name : {"fs.rdb", "status.db", "vault0000.db"})
    EXPECT_TRUE(logHolds(a.dir.file("impersonate_log.html"), "the newest copy [" + meta + "/" + name +
                                                                 "] cannot be used; took the copy [" + meta + "/" +
                                                                 day + "/" + name + "]"))
        << name;

  const std::string destination = shared.file("restored");
  const EngineExit restore = a.run({"-r", destination + "/", tree, "1", "M", "1"});
  ASSERT_EQ(0, restore.status) << restore.output;
  EXPECT_EQ("", BackedUpFolder::treeDifference(BackedUpFolder::filesBelow(tree),
                                               BackedUpFolder::filesBelow(destination + tree)));
}

// "-test" makes every archive and then empties the day folders of the meta
// and settings folders again; other names there stay.
TEST_F(TwoComputers, ArchiveTestLeavesNoDayFolders) {
  writeFile(a.dir.file("vorn.sel"), "[Everyday]\n+ " + shared.path() + " /s\n");
  const std::string meta = accountFolder("meta", "pc-one"), settings = accountFolder("settings", "pc-one");
  for (const std::string& kept : {meta + "/32", meta + "/abc"}) std::filesystem::create_directories(kept);
  std::filesystem::create_directories(meta + "/02");
  writeFile(meta + "/02/status.db", "an old day's copy");
  const EngineExit test = a.run({"-test"});
  EXPECT_EQ(0, test.status) << test.output;
  EXPECT_TRUE(platform::statPath(settings + "/vorn.ini").isRegular) << "nothing was archived";
  for (const std::string& folder : {meta, settings})
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(entry.is_directory() && name != "32" && name != "abc") << folder << "/" << name << " is left";
    }
  EXPECT_TRUE(platform::statPath(meta + "/32").isDir);
  EXPECT_TRUE(platform::statPath(meta + "/abc").isDir);
}

}  // namespace
}  // namespace vorn::test
