// The agent's rounds against the scripted portal on loopback, in a program
// folder with the real engine program: the check-in form, callbacks whose
// results are posted to "/rmj/<id>/", engine command lines that run the
// engine or nothing, replies that fail their check, a portal with another
// CA's certificate, and a portal that drops its answers.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/config/ini.h"
#include "platform/fs/files.h"
#include "platform/standins/registry.h"
#include "scheduler/remote/fake_portal.h"
#include "scheduler/engine_control/engine_process.h"
#include "scheduler/remote/rmgr_agent.h"
#include "scheduler/service/service_identity.h"
#include "scheduler/service/service_log.h"
#include "support/test_support.h"

namespace vorn::remote {
namespace {

using test::FakePortal;
using test::portalReply;

// Scripts the replies of a local portal, runs the agent's round against it, then checks what the
// portal received, what the engine did and what stayed on disk. AgentRound holds the service state
// and the agent, which keep their values between the rounds of one test. A test calls usePortal
// before its round, because the portal's address and CA file go into the settings the round works
// with. rmmgr can return while an engine it started still runs, so waitEngineSpawns comes before a
// look at that engine's output. Two tests run checkPortalThread on a thread of their own and end
// it through the stop event.
struct JsonDeleter {
  // Frees the whole document under the root. Items found with cJSON_GetObjectItemCaseSensitive or
  // cJSON_GetArrayItem are borrowed from it: they end with the root and must not get a Json of
  // their own.
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

class AgentRound : public test::EngineFolder {
 protected:
  void SetUp() override {
    EngineFolder::SetUp();
    // The registry file and the service log are set for the whole process, not for this fixture,
    // so TearDown has to set both back to an empty name.
    platform::setRegistryFile(dir.file("vorn.reg"));
    service::setServiceLogFile(dir.file("vorn_scheduler.log"));
    service::splitModulePath(state.id, dir.file("vorn_scheduler"), dir.path());
    // With pauses of zero to ten milliseconds, a retry or the next round of checkPortalThread
    // comes almost at once.
    agent.postRetryPause = std::chrono::milliseconds(10);
    agent.firstStartWait = agent.settingsWait = std::chrono::milliseconds(0);
    agent.pollSecond = std::chrono::milliseconds(1);
  }
  void TearDown() override {
    // An engine still running could write into the folder while it is torn down. EXPECT rather
    // than ASSERT lets the resets below run even when the wait times out.
    EXPECT_TRUE(service::waitEngineSpawns(std::chrono::seconds(60)));
    platform::setRegistryFile("");
    service::setServiceLogFile("");
    EngineFolder::TearDown();
  }

  // The service's settings as its start loads them, for this portal.
  void usePortal(const FakePortal& portal, const std::vector<std::string>& extraIni = {}) {
    std::vector<std::string> lines = {"rmgrportal=" + portal.base() + "/", "cache=" + dir.file("cache")};
    // The extra lines follow the default ones, and a test may repeat a key:
    // ARestoreThatCannotStartIsAnError passes a second "cache=" line and relies on it winning over
    // the first.
    lines.insert(lines.end(), extraIni.begin(), extraIni.end());
    writeIni(lines);
    // Tests that loop over cases make a new portal each time, so the CA file is copied again
    // together with the new address.
    test::writeFile(dir.file("vorn.crt"), test::readFile(portal.caFile()));
    (void)platform::makeDirectory(dir.file("cache"), 0700);  // one already there serves as well
    service::ServiceSettings& s = state.settings;
    s.config.baseName = "vorn";
    s.config.path = dir.path();
    // A failed ASSERT leaves only this helper, not the test that called it. The account, computer
    // and domain are set after the parse, so the INI cannot replace them.
    ASSERT_EQ(0, parseINI(s.config, dir.file("vorn.ini")));
    s.config.account = "acct";
    s.config.computer = "pc-one";
    s.config.domain = "example.com";
  }

  void backUp() {
    // The tree lies in a folder apart from the program folder, because the engine leaves the
    // program folder out of its scans.
    tree = data.file("tree");
    (void)platform::makeDirectory(tree, 0755);  // one already there serves as well
    // The names come in pairs that differ by one special character, so a "%" or "'" that is not
    // taken literally in a search shows up as a wrong or an extra hit.
    for (const char* name : {"/50% off.txt", "/50 off.txt", "/it's.txt", "/its.txt"})
      test::writeFile(tree + name, std::string("content of ") + name);
    ASSERT_EQ(0, run({"-pwe", "correct horse battery"}).status);
    test::writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + tree + " /s\n");
    const test::EngineExit backup = run({"-upload", "0"});
    ASSERT_EQ(0, backup.status) << backup.output;
  }

  // The result documents left in the cache folder.
  int cacheFiles() {
    std::vector<platform::DirEntry> entries;
    (void)platform::listDirectory(dir.file("cache"), entries);  // an absent folder lists nothing
    int n = 0;
    // rfind from position 0 can match only at the start: "jsn_12" counts, "old_jsn_12" does not.
    for (const platform::DirEntry& e : entries) n += e.name.rfind("jsn_", 0) == 0 ? 1 : 0;
    return n;
  }

  // Reads the file anew on each call, so a loop that polls it sees lines another thread has added.
  std::string log() { return test::readFile(dir.file("vorn_scheduler.log")); }

  service::ServiceState state;
  RmgrAgent agent;
  test::TempDir data;
  // Empty until backUp has run; the restore and search tests build their expected paths from it.
  std::string tree;
};

TEST_F(AgentRound, TheFirstCheckinSendsTheStoredIdInTheForm) {
  FakePortal portal;
  portal.script({portalReply("\"sleep\":600")});
  usePortal(portal);
  // The stored id goes out with the first check-in only: the second round below sends 0 although
  // nothing here resets it.
  state.params.rmgrId = 41;
  ASSERT_EQ(kRmgrRoundDone, rmmgr(state, agent));
  ASSERT_EQ(1, portal.count());
  EXPECT_EQ("/rm/", portal.request(1)["path"]);
  const std::string body = portal.body(1);
  const std::string date = portal.request(1)["form.date"];
  // The time of the request is not known beforehand, so its form is checked here and the value
  // received is then put into the expected body. The rest is compared as one string, which also
  // fixes the order of the fields.
  EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})"))) << date;
  EXPECT_EQ("APIversion=1&platform=0&rm_id=41&engine=0&mem=0&CPU=0&sleep=30&brand=766F726E&account=61636374&"
            "actual_cpu=70632D6F6E65406578616D706C652E636F6D&date=" + date,
            body);
  EXPECT_EQ(600, agent.pollSeconds);
  // The next round starts again from id 0 and reports the new interval.
  portal.script({portalReply("\"sleep\":600"), portalReply("\"sleep\":0")});
  ASSERT_EQ(kRmgrRoundDone, rmmgr(state, agent));
  EXPECT_EQ("0", portal.request(2)["form.rm_id"]);
  EXPECT_EQ("600", portal.request(2)["form.sleep"]);
  // A "sleep" of 0 is not taken as an interval: the agent goes from 600 back to 30, the value it
  // reported at its very first check-in.
  EXPECT_EQ(30, agent.pollSeconds);
}


TEST_F(AgentRound, CallbacksPostTheTreeAndTheSearchAsJson) {
  backUp();
  FakePortal portal;
  // Each reply asks for the document that the next request delivers. Reply 1 asks for the tree,
  // posted as request 2; the reply to that post asks for the "%" search, posted as request 3; the
  // next asks for "'", posted as request 4. The last reply has callback 0 and ends the round.
  portal.script({portalReply("\"callback\":1,\"command\":\"FSDBTREE\",\"ID\":77"),
                 portalReply("\"callback\":1,\"command\":\"FSDBSEARCH\",\"argc\":1,\"argv\":[\"%\"]"),
                 portalReply("\"callback\":1,\"command\":\"FSDBSEARCH\",\"argc\":1,\"argv\":[\"'\"]"),
                 portalReply("\"callback\":0,\"command\":\"NO-OP\"")});
  usePortal(portal);
  ASSERT_EQ(kRmgrRoundDone, rmmgr(state, agent));
  ASSERT_EQ(4, portal.count());
  EXPECT_EQ("/rm/", portal.request(1)["path"]);
  // Only the first reply names an ID, yet all three posts go to "/rmj/77/": the id holds for the
  // rest of the round until a reply brings another.
  for (int n = 2; n <= 4; ++n) EXPECT_EQ("/rmj/77/", portal.request(n)["path"]) << n;

  Json treeDoc(cJSON_Parse(portal.body(2).c_str()));
  ASSERT_NE(nullptr, treeDoc) << portal.body(2);
  EXPECT_STREQ("FSDBTREE", cJSON_GetObjectItemCaseSensitive(treeDoc.get(), "command")->valuestring);
  // valuestring is null for a JSON number, so this also checks that the id is sent back as a
  // string.
  EXPECT_STREQ("77", cJSON_GetObjectItemCaseSensitive(treeDoc.get(), "rm_id")->valuestring);
  EXPECT_TRUE(cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(treeDoc.get(), "TREE")));
  EXPECT_NE(std::string::npos, portal.body(2).find("\"Computer\""));

  // As a wildcard, "%" would match every file of the tree; taken literally it finds one. The pairs
  // hold the number of the request and the single path its list must have.
  const std::pair<int, std::string> searches[] = {{3, tree + "/50% off.txt"}, {4, tree + "/it's.txt"}};
  for (const auto& [n, path] : searches) {
    Json doc(cJSON_Parse(portal.body(n).c_str()));
    ASSERT_NE(nullptr, doc) << portal.body(n);
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(doc.get(), "LIST");
    ASSERT_EQ(1, cJSON_GetArraySize(list)) << portal.body(n);
    EXPECT_EQ(path, cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(list, 0), "path")->valuestring);
  }
  // Every result file was removed once posted.
  EXPECT_EQ(0, cacheFiles());
}

TEST_F(AgentRound, ARestoreRequestStartsTheEngineRestore) {
  backUp();
  FakePortal portal;
  const std::string out = data.file("out");
  const std::string restore = "{\"computer\":\"pc-one@example.com (local)\",\"destination\":\"" + out +
                              "\",\"RestoreList\":[{\"path\":\"" + tree + "/\",\"recurse\":1}],\"OverWrite\":0,"
                              "\"RestoreDate\":1,\"RestoreType\":0,\"AllVersion\":1}";
  // The restore request is a JSON text carried inside a JSON string. Building the array with cJSON
  // escapes its inner quotes, which pasting it into the reply by hand would not.
  Json argv(cJSON_CreateArray());
  cJSON_AddItemToArray(argv.get(), cJSON_CreateString(restore.c_str()));
  char* printed = cJSON_PrintUnformatted(argv.get());
  portal.script({portalReply("\"callback\":1,\"command\":\"RSTRDATA\",\"argc\":1,\"argv\":" + std::string(printed))});
  // The reply text already holds its own copy, so the buffer cJSON allocated can be freed before
  // the round starts.
  cJSON_free(printed);
  usePortal(portal);
  ASSERT_EQ(kRmgrRoundDone, rmmgr(state, agent));
  ASSERT_TRUE(service::waitEngineSpawns(std::chrono::seconds(120)));
  // Every version comes back under a name that carries its dates.
  std::vector<platform::DirEntry> restored;
  // The restore rebuilds the full source path under the destination: with out "/t/out" and tree
  // "/t/tree" the files are in "/t/out/t/tree".
  ASSERT_TRUE(platform::listDirectory(out + tree, restored).ok());
  int found = 0;
  for (const platform::DirEntry& e : restored) {
    // "_it's.txt" has 9 characters. The size test comes first because size() - 9 would wrap round
    // for a shorter name and compare would throw.
    if (e.name.size() < 9 || e.name.compare(e.name.size() - 9, 9, "_it's.txt") != 0) continue;
    ++found;
    EXPECT_EQ("content of /it's.txt", test::readFile(out + tree + "/" + e.name));
  }
  // One backup was made, so the file has exactly one version to bring back.
  EXPECT_EQ(1, found);
}

// A restore the agent could not start (here: its list of selections cannot
// be written) is an Error of the service's log, not a line that says it ran.
TEST_F(AgentRound, ARestoreThatCannotStartIsAnError) {
  const std::string out = data.file("out");
  const std::string restore = "{\"computer\":\"pc-one@example.com (local)\",\"destination\":\"" + out +
                              "\",\"RestoreList\":[{\"path\":\"/srv/a\",\"recurse\":1},{\"path\":\"/srv/b\","
                              "\"recurse\":0}],\"OverWrite\":0,\"RestoreDate\":1,\"RestoreType\":0,\"AllVersion\":1}";
  Json argv(cJSON_CreateArray());
  cJSON_AddItemToArray(argv.get(), cJSON_CreateString(restore.c_str()));
  char* printed = cJSON_PrintUnformatted(argv.get());
  FakePortal portal;
  portal.script({portalReply("\"callback\":0,\"command\":\"RSTRDATA\",\"argc\":1,\"argv\":" + std::string(printed))});
  cJSON_free(printed);
  // This cache folder is never created, unlike the default one that usePortal makes, so the list
  // of the two paths has nowhere to go.
  usePortal(portal, {"cache=" + data.file("absent")});
  ASSERT_EQ(kRmgrRoundDone, rmmgr(state, agent));
  // Gives an engine started in spite of the error time to finish, so that the check for the
  // destination folder below means something.
  ASSERT_TRUE(service::waitEngineSpawns(std::chrono::seconds(60)));
  EXPECT_NE(std::string::npos,
            log().find("rmmgr(RSTRDATA): the restore could not be started: the selection list file could not be "
                       "written"))
      << log();
  EXPECT_FALSE(platform::pathExists(out));
}

// A restore that overwrites a file is the portal's only with the INI's
// leave (rmgrallow), whether it comes as RSTRDATA or as the same engine
// command line.
TEST_F(AgentRound, RestoresOverwriteOnlyWithTheInisLeave) {
  backUp();
  const std::string out = data.file("out"), file = tree + "/it's.txt", copy = out + tree + "/it's.txt";
  const std::string restore = "{\"computer\":\"pc-one@example.com (local)\",\"destination\":\"" + out +
                              "\",\"RestoreList\":[{\"path\":\"" + file + "\",\"recurse\":0}],\"OverWrite\":1,"
                              "\"RestoreDate\":0,\"RestoreType\":1,\"AllVersion\":0,"
                              "\"date\":\"2000;01;01+00:00:00\"}";
  // Asks for the same restore as the JSON above, with the destination, the file and the date as
  // separate arguments. The date is written with "-" here and with ";" in the JSON.
  const std::vector<std::string> line = {"-rnew", out, file, "2000-01-01+00:00:00", "0", "B", "1"};
  struct Case {
    const char* command;
    const char* allow;
    bool overwrites;
  };
  const Case cases[] = {{"RSTRDATA", "0", false}, {"CMDLINE", "0", false}, {"RSTRDATA", "1", true},
                        {"CMDLINE", "1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " rmgrallow=" + c.allow);
    test::runShell("mkdir -p '" + out + tree + "'");
    // Written anew for each case, so that the text found after the round shows whether this case's
    // restore replaced it.
    test::writeFile(copy, "edited here");
    Json argv(cJSON_CreateArray());
    if (std::string(c.command) == "RSTRDATA") {
      cJSON_AddItemToArray(argv.get(), cJSON_CreateString(restore.c_str()));
    } else {
      for (const std::string& a : line) cJSON_AddItemToArray(argv.get(), cJSON_CreateString(a.c_str()));
    }
    char* printed = cJSON_PrintUnformatted(argv.get());
    FakePortal portal;
    // argc is taken from the array, since the two forms differ: 1 for RSTRDATA, whose only
    // argument is the JSON text, and 7 for CMDLINE.
    portal.script({portalReply("\"callback\":0,\"command\":\"" + std::string(c.command) + "\",\"argc\":" +
                               std::to_string(cJSON_GetArraySize(argv.get())) + ",\"argv\":" + printed)});
    cJSON_free(printed);
    usePortal(portal, {std::string("rmgrallow=") + c.allow});
    ASSERT_EQ(kRmgrRoundDone, rmmgr(state, agent));
    ASSERT_TRUE(service::waitEngineSpawns(std::chrono::seconds(120)));
    EXPECT_EQ(c.overwrites ? "content of /it's.txt" : "edited here", test::readFile(copy));
    if (!c.overwrites) {
      EXPECT_NE(std::string::npos, log().find("not allowed (INI rmgrallow)")) << log();
    }
  }
}

TEST_F(AgentRound, EngineStopEndsTheRunningEngineAndChecksInAgain) {
  FakePortal portal;
  portal.script({portalReply("\"callback\":1,\"command\":\"ENGINESTOP\""), portalReply("\"callback\":0")});
  usePortal(portal, {"before=" + blockingCommand()});
  auto engine = start({"-testcommands"});
  // The engine has to be held in its "before" command by now; a check-in sent earlier could still
  // report engine=0.
  ASSERT_TRUE(appears(dir.file("ready")));
  ASSERT_EQ(kRmgrRoundDone, rmmgr(state, agent));
  const test::EngineExit stopped = finish(*engine);
  EXPECT_NE(0, stopped.status);
  ASSERT_EQ(2, portal.count());
  EXPECT_EQ("1", portal.request(1)["form.engine"]);
  // The same round checks in again after the stop and already reports no engine, so the agent has
  // seen it end before it sends the second form.
  EXPECT_EQ("0", portal.request(2)["form.engine"]);
}

TEST_F(AgentRound, RebuildingTheDatabasesIsTheEnginesOwnReform) {
  FakePortal portal;
  portal.script({portalReply("\"callback\":0,\"command\":\"REFORMDBS\"")});
  usePortal(portal);
  // An ordinary run first creates the status database; without one there would be nothing for the
  // rebuild to set aside.
  ASSERT_EQ(0, run({"-testcommands"}).status);
  ASSERT_TRUE(platform::pathExists(statusDB()));
  ASSERT_EQ(kRmgrRoundDone, rmmgr(state, agent));
  std::vector<platform::DirEntry> entries;
  EXPECT_TRUE(platform::listDirectory(dir.path(), entries).ok());
  int kept = 0;
  // Counts names such as "status.db.x.old", the old database kept under a new name. No
  // waitEngineSpawns comes before this, so the rebuild must be finished when rmmgr returns.
  for (const platform::DirEntry& e : entries) kept += e.name.rfind("status.db.", 0) == 0 && e.name.size() > 4 &&
                                                      e.name.compare(e.name.size() - 4, 4, ".old") == 0;
  EXPECT_EQ(1, kept);
}

TEST_F(AgentRound, ADataCommandWithoutACallbackSendsNothing) {
  FakePortal portal;
  portal.script({portalReply("\"callback\":0,\"command\":\"FSDBTREE\"")});
  usePortal(portal);
  ASSERT_EQ(kRmgrRoundDone, rmmgr(state, agent));
  EXPECT_EQ(1, portal.count());
  EXPECT_EQ(0, cacheFiles());
}

TEST_F(AgentRound, AnAllowedCommandLineRunsTheEngine) {
  FakePortal portal;
  portal.script({portalReply("\"callback\":1,\"command\":\"CMDLINE\",\"argc\":1,\"argv\":[\"-legal\"]")});
  usePortal(portal);
  // Removed first, so that finding the file afterwards proves that this command line ran the
  // engine.
  EXPECT_TRUE(platform::removeFileIfPresent(dir.file("LEGAL.TXT")).ok());
  ASSERT_EQ(kRmgrRoundDone, rmmgr(state, agent));
  ASSERT_TRUE(service::waitEngineSpawns(std::chrono::seconds(60)));
  EXPECT_TRUE(platform::pathExists(dir.file("LEGAL.TXT")));
  // The callback made the agent check in again at once, as a plain check-in.
  ASSERT_EQ(2, portal.count());
  EXPECT_EQ("/rm/", portal.request(2)["path"]);
  EXPECT_EQ(0, cacheFiles());
}

TEST_F(AgentRound, RefusedCommandsAndFailedChecksRunNothing) {
  struct Case {
    std::string reply;
    // 2 where the reply passes its check and only the command is refused, as callback 1 still
    // brings another check-in; 1 where the reply itself is rejected and the round ends there.
    int requests;
  };
  const Case cases[] = {
      // Options outside the allow-list.
      {portalReply("\"callback\":1,\"command\":\"CMDLINE\",\"argc\":3,\"argv\":[\"-settings\",\"organization\",\"x\"]"),
       2},
      {portalReply("\"callback\":1,\"command\":\"CMDLINE\",\"argc\":2,\"argv\":[\"-legal; touch x\",\"\"]"), 2},
      {portalReply("\"callback\":1,\"command\":\"CMDLINE\",\"argc\":1,\"argv\":[\"-upgrade\"]"), 2},
      // A wrong check string, a missing one, an error reply, no JSON.
      {"{\"checkstring\":\"VRNRMGX\",\"callback\":1,\"command\":\"CMDLINE\",\"argc\":1,\"argv\":[\"-legal\"]}", 1},
      {"{\"callback\":1,\"command\":\"CMDLINE\",\"argc\":1,\"argv\":[\"-legal\"]}", 1},
      {portalReply("\"error\":\"$$ERROR$$\",\"error_message\":\"no\",\"callback\":1,\"command\":\"CMDLINE\","
                   "\"argc\":1,\"argv\":[\"-legal\"]"),
       1},
      {"callback=1&command=CMDLINE", 1},
  };
  for (const Case& c : cases) {
    FakePortal portal;
    portal.script({c.reply});
    usePortal(portal);
    // Read after usePortal, which rewrites the INI for every case, so a difference found below
    // comes from the round alone.
    const std::string ini = test::readFile(dir.file("vorn.ini"));
    EXPECT_TRUE(platform::removeFileIfPresent(dir.file("LEGAL.TXT")).ok());
    ASSERT_EQ(kRmgrRoundDone, rmmgr(state, agent));
    ASSERT_TRUE(service::waitEngineSpawns(std::chrono::seconds(60)));
    EXPECT_FALSE(platform::pathExists(dir.file("LEGAL.TXT"))) << c.reply;
    EXPECT_EQ(ini, test::readFile(dir.file("vorn.ini"))) << c.reply;
    EXPECT_EQ(c.requests, portal.count()) << c.reply;
  }
}

TEST_F(AgentRound, AResultWhoseReplyFailsItsCheckIsRemoved) {
  FakePortal portal;
  // The first reply carries no ID, so the result goes to "/rmj/0/". The answer to that post has a
  // wrong check string, and the file must be gone even so.
  portal.script({portalReply("\"callback\":1,\"command\":\"CPTRTREE\",\"argc\":1,\"argv\":[\"" + dir.path() + "\"]"),
                 "{\"checkstring\":\"nothing\"}"});
  usePortal(portal);
  ASSERT_EQ(kRmgrRoundDone, rmmgr(state, agent));
  ASSERT_EQ(2, portal.count());
  EXPECT_EQ("/rmj/0/", portal.request(2)["path"]);
  EXPECT_EQ(0, cacheFiles());
}

TEST_F(AgentRound, AnotherCAsCertificateFailsEveryRound) {
  FakePortal portal("badcert");
  usePortal(portal);
  for (int round = 1; round <= 2; ++round) ASSERT_EQ(kRmgrRoundDone, rmmgr(state, agent));
  // Each round connects once and fails before any request gets through, so the portal counts two
  // connections and no requests. rmmgr still reports the round as done.
  EXPECT_EQ(2, portal.connections());
  EXPECT_EQ(0, portal.count());
}

TEST_F(AgentRound, APortalThatDropsItsAnswersIsTriedAgainThenAtTheNextRound) {
  FakePortal portal;
  portal.script({"DROP", "DROP", portalReply()});
  usePortal(portal);
  std::thread thread([this] { checkPortalThread(state, agent); });
  // Waits up to 6000 times 10 ms, a minute, for three requests: two dropped tries of the first
  // round and the one the next round makes.
  for (int i = 0; i < 6000 && portal.count() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The thread loops until this event is set, so join would not return without it. More rounds may
  // have run by then, hence the "at least 3" below.
  service::setStopEvent(state.stop);
  thread.join();
  ASSERT_GE(portal.count(), 3);
  for (int n = 1; n <= 3; ++n) EXPECT_EQ("/rm/", portal.request(n)["path"]) << n;
  const std::string text = log();
  EXPECT_NE(std::string::npos, text.find("will keep retrying the portal operation")) << text;
  EXPECT_NE(std::string::npos, text.find("giving up.")) << text;
}

TEST_F(AgentRound, AResultThatCannotBePostedEndsTheRoundAfterAFewTries) {
  FakePortal portal;
  std::vector<std::string> script = {
      portalReply("\"callback\":1,\"command\":\"CPTRTREE\",\"argc\":1,\"argv\":[\"" + dir.path() + "\"]")};
  // Two drops for each failed post use up the tries exactly. A post too many would get the default
  // reply set below and raise the count.
  script.insert(script.end(), 2 * kRmgrMaxFailedPosts, "DROP");
  portal.script(script);
  portal.defaultReply(portalReply("\"callback\":0"));
  usePortal(portal);
  ASSERT_EQ(kRmgrRoundDone, rmmgr(state, agent));
  // Each post is tried twice; the round gives up after kRmgrMaxFailedPosts.
  EXPECT_EQ(1 + 2 * kRmgrMaxFailedPosts, portal.count());
  EXPECT_EQ("/rmj/0/", portal.request(2)["path"]);
  // The result is removed although the portal never accepted it.
  EXPECT_EQ(0, cacheFiles());
}

TEST_F(AgentRound, WithoutSetUpNoPostIsMade) {
  FakePortal portal;
  usePortal(portal);
  // usePortal writes and parses the INI, so it can only be taken away afterwards.
  EXPECT_TRUE(platform::removeFileIfPresent(dir.file("vorn.ini")).ok());
  // Switched on before the thread starts, because the test waits for the thread's "skip" line in
  // the log. The setting is process-wide and goes back to 0 after the join.
  service::setServiceDebug(1);
  std::thread thread([this] { checkPortalThread(state, agent); });
  for (int i = 0; i < 6000 && log().find("checkPortalThread(): skip") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  service::setStopEvent(state.stop);
  thread.join();
  service::setServiceDebug(0);
  // The loop above also ends when its minute is over, so the line is checked once more.
  EXPECT_NE(std::string::npos, log().find("checkPortalThread(): skip"));
  // Counts connections rather than requests: the agent must not even open one.
  EXPECT_EQ(0, portal.connections());
}

}  // namespace
}  // namespace vorn::remote
