// The snapshot sequence failing at each checked stage (the scripted
// provider): the Warning names the call, the result and the stage, and the
// backup still runs on the live files.
#include <signal.h>

#include <string>
#include <vector>

#include "platform/fs/files.h"
#include "platform/snapshot/snapshot_fixture.h"

namespace vorn::test {
namespace {

class SnapshotStages : public SnapshotEngine {
 protected:
  void SetUp() override {
    SnapshotEngine::SetUp();
    tree = outside.file("tree");
    runShell("mkdir -p '" + tree + "'");
    writeFile(tree + "/one.txt", "one\n");
    selectFolder(tree);
  }

 public:
  // Runs a backup with the script; the Warning rows of the session.
  std::string backUpWith(const std::string& script, EngineExit& exit) {
    writeFile(dir.file("script"), script);
    setenv("VORN_SNAPSHOT_SCRIPT", dir.file("script").c_str(), 1);
    exit = run({"-upload", "0"});
    unsetenv("VORN_SNAPSHOT_SCRIPT");
    return sql("SELECT msg FROM Message WHERE type='Warning';");
  }

  std::string tree;
};

TEST_F(SnapshotStages, EachCheckedStageReportsItsNumberAndResult) {
  struct Case {
    const char* step;
    const char* result;  // hexadecimal, as the script gives it
    const char* callWarning;
    int stage;
  };
  const std::vector<Case> cases = {
      {"Create", "80042301", "VSS [CreateVssBackupComponents returned VSS_E_BAD_STATE]", 5},
      {"Initialize", "80070005", "VSS [InitializeForBackup returned E_ACCESSDENIED]", 6},
      {"SetBackupState", "80070057", "VSS [SetBackupState returned E_INVALIDARG]", 8},
      {"GatherMetadata", "80042318", "VSS [GatherWriterMetadata returned VSS_E_WRITER_INFRASTRUCTURE]", 9},
      {"WaitMetadata", "80042315", "VSS [Wait on WriterMetadataStatus returned VSS_E_UNEXPECTED_WRITER_ERROR]", 10},
      {"StartSet", "80042316", "VSS [StartSnapshotSet returned VSS_E_SNAPSHOT_SET_IN_PROGRESS]", 13},
      {"Prepare", "80042306", "VSS [PrepareForBackup returned VSS_E_PROVIDER_VETO]", 16},
      {"WaitPrepare", "80042313", "VSS [Wait on PrepareForBackup returned VSS_E_FLUSH_WRITES_TIMEOUT]", 11},
      {"WriterCount", "80042301", "VSS [GetWriterMetadataCount returned VSS_E_BAD_STATE]", 230},
      {"DoSnapshotSet", "8004231F", "VSS [DoSnapshotSet returned VSS_E_INSUFFICIENT_STORAGE]", 24},
      {"WaitSnapshotSet", "80042314", "VSS [Wait on DoSnapshotSet returned VSS_E_HOLD_WRITES_TIMEOUT]", 254},
      {"QuerySnapshotSet", "1", "VSS [DoSnapShotSet QueryStatus returned S_FALSE]", 26},
      {"DoSnapshotSet", "80001234", "VSS [DoSnapshotSet returned E_UNEXPECTED]", 24},
      {"TakeCopies", "8004230F", "VSS [DoSnapshotSet returned VSS_E_UNEXPECTED_PROVIDER_ERROR]", 24},
      {"Initialize", "80004001", "VSS [InitializeForBackup returned E_UNEXPECTED]", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + c.result);
    runShell("rm -f '" + statusDB() + "'");
    EngineExit exit;
    const std::string warnings = backUpWith(std::string(c.step) + " " + c.result + "\n", exit);
    EXPECT_EQ(0, exit.status) << exit.output;
    const unsigned long code = std::stoul(c.result, nullptr, 16);
    EXPECT_NE(std::string::npos, warnings.find(c.callWarning)) << warnings;
    EXPECT_NE(std::string::npos,
              warnings.find("problem encountered starting Microsoft Windows volume shadow copy service code <" +
                            std::to_string(code) + "> msdn <")) << warnings;
    EXPECT_NE(std::string::npos, warnings.find("> stage <" + std::to_string(c.stage) + "> proceeding anyways."))
        << warnings;
    EXPECT_NE(std::string::npos, warnings.find("Please check the Event Viewer")) << warnings;
    EXPECT_FALSE(platform::pathExists(dir.file("script.copy"))) << "a copy outlived the failed sequence";
  }
}

// A sequence that succeeds writes no Warning; the backup reads the file
// live (no volume is in the scripted set) and succeeds.
TEST_F(SnapshotStages, ASuccessfulSequenceWarnsOfNothing) {
  EngineExit exit;
  EXPECT_EQ("", backUpWith("", exit));
  EXPECT_EQ(0, exit.status) << exit.output;
  EXPECT_EQ("one\n", restored(tree, "one.txt"));
  EXPECT_FALSE(platform::pathExists(dir.file("script.copy")));
}

// Each writer component added to the backup hears of success only from a
// backup that was whole: an interrupted one tells it 0. The copy goes
// either way.
TEST_F(SnapshotStages, WritersHearOfSuccessOnlyFromAWholeBackup) {
  describeWriter("app.ini", "[Writer]\nname=App Writer\n[Component Data]\nfile=" + tree + "|*.txt\n");
  writeFile(dir.file("script"), "");
  setenv("VORN_SNAPSHOT_SCRIPT", dir.file("script").c_str(), 1);
  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "interrupted" : "whole");
    runShell("rm -rf '" + dir.file("logs") + "' '" + dir.file("ready") + "'");
    writeIni({"debug=1", interrupted ? "before=" + blockingCommand() : ""});
    auto engine = start({"-upload", "0"});
    if (interrupted) {
      ASSERT_TRUE(appears(dir.file("ready")));
      ASSERT_EQ(0, kill(engine->pid(), SIGINT));
    }
    finish(*engine);
    const std::string told = std::string("VSS [Informing writer [App Writer] [Data] we're closing using ") +
                             "SetBackupSucceeded  == " + (interrupted ? "0" : "1") + "]";
    EXPECT_NE(std::string::npos, sessionLog().find(told));
    EXPECT_FALSE(platform::pathExists(dir.file("script.copy")));
  }
}

// A "$VSS:\<writer>" selection backs up the writer's files, tagged with the
// writer in fs.db; a writer that no description names is one Error.
TEST_F(SnapshotStages, WriterSelectionsTakeTheWritersFiles) {
  describeWriter("app.ini", "[Writer]\nname=App Writer\n[Component Data]\nfile=" + tree + "|*.txt\n");
  writeFile(dir.file("script"), "");
  setenv("VORN_SNAPSHOT_SCRIPT", dir.file("script").c_str(), 1);
  writeFile(dir.file("vorn.sel"), "[Everyday]\n+ $VSS:\\app writer\n+ $VSS:\\Nobody\n");
  run({"-upload", "0"});
  EXPECT_EQ("app writer|1\n", sql("SELECT VSS.name, count(*) FROM Files JOIN VSS ON Files.vssID=VSS.vssID "
                                  "GROUP BY VSS.name;",
                                  dir.file("fs.db")));
  EXPECT_EQ("could not find a matching VSS Writer for selection $VSS:\\Nobody.\n",
            sql("SELECT msg FROM Message WHERE type='Error';"));
  EXPECT_EQ("one\n", restored(tree, "one.txt"));
}

// The selection test takes no snapshot, yet the writers are known from
// their descriptions: a writer selection takes their files, and only a
// writer no description names is an Error.
TEST_F(SnapshotStages, TheSelectionTestResolvesWriterSelectionsWithoutASnapshot) {
  describeWriter("app.ini", "[Writer]\nname=App Writer\n[Component Data]\nfile=" + tree + "|*.txt\n");
  writeFile(dir.file("vorn.sel"), "[Everyday]\n+ $VSS:\\app writer\n+ $VSS:\\Nobody\n");
  const EngineExit exit = run({"-sel"});
  EXPECT_EQ(1, exit.status) << exit.output;
  EXPECT_EQ("app writer|1\n", sql("SELECT VSS.name, count(*) FROM Files JOIN VSS ON Files.vssID=VSS.vssID "
                                  "GROUP BY VSS.name;",
                                  dir.file("fs.db")));
  EXPECT_EQ("could not find a matching VSS Writer for selection $VSS:\\Nobody.\n",
            sql("SELECT msg FROM Message WHERE type='Error';"));
}

// After the sequence the run loads the patterns of files kept out of
// snapshots, each volume it met expanding "$AllVolumes$".
TEST_F(SnapshotStages, TheSequenceLoadsTheFilesKeptOutOfSnapshots) {
  runShell("printf '%s\\n' 'System\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToSnapshot\\App=sz:" + tree +
           "/*.lock' >> '" + dir.file("vorn.reg") + "'");
  writeIni({"debug=1"});
  EngineExit exit;
  backUpWith("", exit);
  EXPECT_EQ(0, exit.status) << exit.output;
  const std::string log = sessionLog();
  EXPECT_NE(std::string::npos, log.find("REGISTRY SNAPSHOT CONVERTED PATTERN EXCLUDE [" + tree + "/*.lock]")) << log;
}

// With INI vss 0 the run says once, at Info, that files are read live, and
// takes no snapshot.
TEST_F(SnapshotStages, VssOffSaysSoOnceAndReadsLive) {
  writeIni({"vss=0"});
  const EngineExit exit = run({"-upload", "0"});
  ASSERT_EQ(0, exit.status) << exit.output;
  const std::string log = sessionLog();
  const std::string line = "Info    : VSS turned off, proceeding anyways.";
  const size_t first = log.find(line);
  EXPECT_NE(std::string::npos, first);
  EXPECT_EQ(std::string::npos, log.find(line, first + 1));
  EXPECT_EQ(std::string::npos, log.find("VSS stage"));
  EXPECT_EQ("one\n", restored(tree, "one.txt"));
}

// The self-test whose snapshot copies no volume fails both its copies: the
// job ends with that one code, said once by its return-code line, in the
// log's exit line (its two Errors) and as the exit status.
TEST_F(SnapshotStages, AFailedSelfTestSaysOneCodeEverywhere) {
  writeFile(dir.file("script"), "");
  setenv("VORN_SNAPSHOT_SCRIPT", dir.file("script").c_str(), 1);
  const EngineExit exit = run({"-vss"});
  EXPECT_EQ(2, exit.status) << exit.output;
  const std::string codeLine = "return code is 2; check log file for more details\n";
  const size_t said = exit.output.find(codeLine);
  EXPECT_NE(std::string::npos, said) << exit.output;
  EXPECT_EQ(std::string::npos, exit.output.find("return code is", said + 1)) << exit.output;
  EXPECT_NE(std::string::npos, exit.output.find("problem encountered during VSS test\n")) << exit.output;
  EXPECT_EQ(std::string::npos, exit.output.find(", code ")) << exit.output;
  const std::string log = sessionLog();
  EXPECT_EQ(std::string::npos, log.find("Exiting with no errors")) << log;
  EXPECT_NE(std::string::npos, log.find("End     : Exiting with 2 errors,")) << log;
}

}  // namespace
}  // namespace vorn::test
