// Restore browsing and the restore start over a real catalogue: a small
// tree backed up into the local vault the way a backup run does it, its
// fs.db read through the console's handlers, searched with texts that must
// stay inert, and restored by the real engine from the console's request.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "scheduler/console/console_browse_call.h"
#include "engine/control/backed_up_fixture.h"
#include "scheduler/console/browse/browse_internal.h"
#include "scheduler/console/browse/browse_rows.h"
#include "scheduler/console/browse/restore_file_names.h"
#include "engine/foundation/config/restore_destinations.h"
#include "scheduler/console/monitor/monitor_handlers.h"
#include "scheduler/engine_control/engine_process.h"

namespace vorn::test {
namespace {

using namespace console::browse;

// The console names a folder: the original paths are not its to ask for.
bool acceptedDestination(const SettingsConfig& config, const std::string& destination) {
  return restoreDestinationRefusal(config, destination, OriginalPaths::kRefused).empty();
}

constexpr int64_t kJan10 = 1736510400;  // 2025-01-10 12:00 UTC
const char* const kOddName = "50%_off 'q\" \\x.txt";

class RestoreBrowse : public BackedUpFolder {
 protected:
  void SetUp() override {
    BackedUpFolder::SetUp();
    put("docs/one.txt", "first version of one\n", kJan10);
    put("docs/two.bin", noise(300000, 1), kJan10);
    put(std::string("docs/") + kOddName, "odd\n", kJan10);
    put("other/three.txt", "three\n", kJan10);
    backUp(catalogueDate(2026, 1, 5));
    put("docs/one.txt", "second version of one, longer\n", kJan10 + 86400);
    backUp(catalogueDate(2026, 2, 5));
    backedUp = snapshot();
  }

  std::string label() const { return "pc-one@example.com (local)"; }

  std::string restoreRequest(const std::string& destination) const {
    return "{\"computer\":\"" + label() + "\",\"destination\":\"" + destination + "\",\"RestoreList\":[{\"path\":\"" +
           tree + "\",\"recurse\":1}],\"OverWrite\":false,\"RestoreDate\":true,\"RestoreType\":true,"
           "\"AllVersion\":false,\"date\":\"2000;01;01+00:00:00\"}";
  }

  // The overview's entry of a session: its operation and result.
  std::pair<std::string, std::string> overviewOf(const std::string& session) {
    ParsedJson j = parsed(ask(console::overviewDetail, "").text());
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(j.get(), "detail")) if (textOf(e, "SessionId") == session) return {
        textOf(e, "operation"), textOf(e, "result")};
    return {"missing", ""};
  }

  HandlerAnswer ask(console::ConsoleHandler h, const std::string& body) {
    return callHandler(h, state, s->config, s->secrets, body);
  }

  // The dirID of a catalogue folder, found by walking the tree from its root
  // with json_restore_folders, as the browser does.
  std::string dirIdOf(const std::string& folder) {
    const HandlerAnswer tree = ask(restoreTree, "{\"computer\":\"" + label() + "\"}");
    ParsedJson top = parsed(tree.text());
    const cJSON* roots = cJSON_GetObjectItem(top.get(), "TreeData");
    EXPECT_EQ(1, cJSON_GetArraySize(roots));
    std::string id = textOf(cJSON_GetArrayItem(roots, 0), "dirID");
    std::string path = "/";
    for (const auto& part : std::filesystem::path(folder).relative_path()) {
      path += part.string() + "/";
      ParsedJson level = parsed(ask(restoreFolders, "{\"computer\":\"" + label() + "\",\"dirID\":\"" + id + "\"}").text());
      std::string next;
      const cJSON* entry = nullptr;
      cJSON_ArrayForEach(entry, cJSON_GetObjectItem(level.get(), "TreeData")) if (textOf(entry, "path") == path)
          next = textOf(entry, "dirID");
      EXPECT_FALSE(next.empty()) << path;
      id = next;
    }
    return id;
  }

  service::ServiceState state;
  std::map<std::string, std::string> backedUp;
};

TEST_F(RestoreBrowse, FilesOfAFolderListEveryVersionSmallestFirst) {
  const std::string docs = dirIdOf(tree + "/docs");
  const HandlerAnswer a = ask(restoreFiles, "{\"computer\":\"" + label() + "\",\"dirID\":\"" + docs + "\"}");
  ParsedJson j = parsed(a.text());
  const cJSON* list = cJSON_GetObjectItem(j.get(), "TreeData");
  std::vector<std::string> labels;
  int64_t last = -1;
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, list) {
    labels.push_back(textOf(e, "label"));
    const int64_t bytes = std::stoll(textOf(e, "raw_bytes"));
    EXPECT_LE(last, bytes);
    last = bytes;
    EXPECT_EQ(tree + "/docs", textOf(e, "path"));
  }
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ((std::vector<std::string>{kOddName, "one.txt", "one.txt", "two.bin"}), labels);
  EXPECT_EQ(4, cJSON_GetObjectItem(j.get(), "numFiles")->valueint);
}

// Listed by name, a file shows each restorable version, newest first, and
// the restore date of a version brings back exactly that version.
TEST_F(RestoreBrowse, EachVersionListedByNameRestoresItself) {
  const std::string docs = dirIdOf(tree + "/docs");
  ParsedJson j = parsed(ask(restoreFiles, "{\"computer\":\"" + label() + "\",\"dirID\":\"" + docs +
                                              "\",\"byName\":true,\"contains\":\"one\"}").text());
  const cJSON* list = cJSON_GetObjectItem(j.get(), "TreeData");
  ASSERT_EQ(1, cJSON_GetArraySize(list));
  const cJSON* versions = cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "versions");
  ASSERT_EQ(2, cJSON_GetArraySize(versions));
  const std::string contents[] = {"second version of one, longer\n", "first version of one\n"};
  for (int i = 0; i < 2; ++i) {
    const std::string until = textOf(cJSON_GetArrayItem(versions, i), "until");
    SCOPED_TRACE(until);
    const std::string out = dir.file("version" + std::to_string(i));
    const HandlerAnswer a = ask(restoreFilesFolders,
                                "{\"computer\":\"" + label() + "\",\"destination\":\"" + out +
                                    "\",\"RestoreList\":[{\"path\":\"" + tree + "/docs/one.txt\",\"recurse\":0}],"
                                    "\"OverWrite\":false,\"RestoreDate\":false,\"RestoreType\":false,"
                                    "\"AllVersion\":false,\"date\":\"" + until + "\"}");
    EXPECT_TRUE(a.result) << a.reply;
    EXPECT_EQ(contents[i], readFile(restoredTree(out) + "/docs/one.txt"));
  }
}

// The restore date of a version: the whole second after its backup time.
TEST(RestoreDateAfter, IsTheNextWholeSecond) {
  const int64_t second = kFileTimeTicksPerSecond;
  const struct {
    int64_t backup;
    const char* until;
  } cases[] = {
      {fileTimeFromCivil({2026, 1, 5, 12, 0, 0}), "2026-01-05+12:00:01"},
      {fileTimeFromCivil({2026, 1, 5, 12, 0, 0}) + second - 1, "2026-01-05+12:00:01"},
      {fileTimeFromCivil({2025, 12, 31, 23, 59, 59}) + 5, "2026-01-01+00:00:00"},
      {-second / 2, "1601-01-01+00:00:00"},
      {-2 * second, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.until, restoreDateAfter(c.backup)) << c.backup;
}

// Backed-up names holding control bytes come out escaped in the folder
// tree, a folder's files and the search, and read back as they are.
TEST_F(RestoreBrowse, ControlBytesInBackedUpNamesAreEscaped) {
  const std::string folder = "ctl\x02dir", file = "one\x01two\x1f.txt";
  put(folder + "/" + file, "control\n", kJan10);
  backUp(catalogueDate(2026, 3, 5));
  const std::string id = dirIdOf(tree + "/" + folder);
  ASSERT_FALSE(id.empty());
  const std::string files = ask(restoreFiles, "{\"computer\":\"" + label() + "\",\"dirID\":\"" + id + "\"}").text();
  expectNoRawControlBytes(files);
  ParsedJson listed = parsed(files);
  const cJSON* entry = cJSON_GetArrayItem(cJSON_GetObjectItem(listed.get(), "TreeData"), 0);
  EXPECT_EQ(file, textOf(entry, "label")) << files;
  EXPECT_EQ(tree + "/" + folder, textOf(entry, "path")) << files;
  const std::string found = ask(restoreSearch, "{\"computer\":\"" + label() + "\",\"contains\":\"two\"}").text();
  expectNoRawControlBytes(found);
  ParsedJson search = parsed(found);
  EXPECT_EQ(file, textOf(cJSON_GetArrayItem(cJSON_GetObjectItem(search.get(), "LIST"), 0), "name")) << found;
}

// Search texts and folder ids reach SQL as values: quotes, '%', '_' and '\'
// match only themselves, ids that are not numbers list nothing, and the
// catalogue is never changed.
TEST_F(RestoreBrowse, SearchTextsAndIdsAreInert) {
  const std::string catalogue = readFile(dir.file("fs.db"));
  struct Case {
    std::string contains;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"one", {"one.txt"}},
      {"ONE", {"one.txt"}},
      {"%", {kOddName}},
      {"_", {kOddName}},
      {"0%_", {kOddName}},
      {"'q\"", {kOddName}},
      {"\\x", {kOddName}},
      {"o_e", {}},
      {"n%", {}},
      {"' OR '1'='1", {}},
      {"\") OR 1=1 --", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contains);
    Json body(cJSON_CreateObject());
    cJSON_AddStringToObject(body.get(), "contains", c.contains.c_str());
    cJSON_AddStringToObject(body.get(), "computer", label().c_str());
    std::unique_ptr<char, decltype(&free)> text(cJSON_PrintUnformatted(body.get()), free);
    ParsedJson j = parsed(ask(restoreSearch, text.get()).text());
    std::vector<std::string> names;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(j.get(), "LIST")) names.push_back(textOf(e, "name"));
    EXPECT_EQ(c.names, names);
  }
  for (const char* id : {"1 OR 1=1", "0; DELETE FROM Dirs", "'", "", "12abc", "-0x1"}) {
    SCOPED_TRACE(id);
    for (auto handler : {restoreFolders, restoreFiles}) {
      ParsedJson j = parsed(ask(handler, std::string("{\"computer\":\"") + label() + "\",\"dirID\":\"" + id + "\"}").text());
      EXPECT_EQ(0, cJSON_GetArraySize(cJSON_GetObjectItem(j.get(), "TreeData")));
    }
  }
  EXPECT_TRUE(catalogue == readFile(dir.file("fs.db"))) << "the console changed the catalogue";
}

// A computer label never leads outside the cache's catalogue copies, and a
// catalogue that is not there is never created.
TEST_F(RestoreBrowse, LabelsOfOtherComputersStayInTheCache) {
  for (const char* computer : {"..@..", "x@../../etc", "pc@dom/../..", "nolabel"}) {
    SCOPED_TRACE(computer);
    ParsedJson j = parsed(ask(restoreTree, std::string("{\"computer\":\"") + computer + "\"}").text());
    EXPECT_EQ(0, cJSON_GetArraySize(cJSON_GetObjectItem(j.get(), "TreeData")));
  }
  ParsedJson j = parsed(ask(restoreTree, "{\"computer\":\"PC9@CORP\"}").text());
  // The default destination lies outside the program folder.
  const std::string destination = textOf(j.get(), "DefaultPath");
  EXPECT_NE(std::string::npos, destination.find("/restored/CORP/PC9/")) << destination;
  EXPECT_NE(0u, destination.rfind(dir.path(), 0)) << destination;
  EXPECT_TRUE(acceptedDestination(s->config, destination)) << destination;
  EXPECT_FALSE(platform::pathExists(s->config.cache + "/restore/acct/meta/CORP/PC9/fs.db"));
}

// The history retrieval runs in the real engine: whether it fails or finds
// no catalogue of any computer in the vault, no copy is listed that the cache
// does not hold, but the local computer, whose catalogue is its own, is.
TEST_F(RestoreBrowse, ComputersListTheLocalOneWhateverTheRetrieval) {
  std::filesystem::create_directories(s->config.cache + "/restore/acct/meta/CORP/PC9");
  const HandlerAnswer a = ask(restoreComputers, "");
  ParsedJson j = parsed(a.reply);
  const cJSON* list = cJSON_GetObjectItem(j.get(), "RestoreComputers");
  ASSERT_EQ(1, cJSON_GetArraySize(list));
  EXPECT_EQ(label(), textOf(cJSON_GetArrayItem(list, 0), "computer"));
  ParsedJson refresh = parsed(ask(restoreRefresh, "{\"ComputerIndex\":3}").reply);
  EXPECT_EQ(label(), textOf(cJSON_GetArrayItem(cJSON_GetObjectItem(refresh.get(), "computers"), 0), "name"));
}

// The answer names the restore's session, which the overview shows
// completed.
TEST_F(RestoreBrowse, RestoreFromTheConsoleIsByteIdentical) {
  const std::string out = dir.file("restored");
  const HandlerAnswer a = ask(restoreFilesFolders, restoreRequest(out));
  EXPECT_TRUE(a.result);
  EXPECT_EQ("", treeDifference(backedUp, filesBelow(restoredTree(out))));
  ParsedJson j = parsed(a.reply);
  EXPECT_EQ("OK", textOf(j.get(), "response"));
  const std::string session = textOf(j.get(), "session_id");
  ASSERT_FALSE(session.empty()) << a.reply;
  const auto [operation, result] = overviewOf(session);
  EXPECT_EQ("download", operation);
  EXPECT_EQ(0u, result.rfind("completed", 0)) << result;
}

// A restore that does not run says so, and why: a refused destination, an
// engine already at work, an engine that cannot be started, an engine that
// ends without recording a restore.
TEST_F(RestoreBrowse, ARestoreThatDidNotRunAnswersFail) {
  const std::string out = dir.file("restored");
  const std::string engine = dir.file("vorn"), kept = dir.file("vorn.kept");
  struct Case {
    std::string destination;
    std::string detail;
    std::function<void()> before, after;
  };
  std::unique_ptr<platform::ChildProcess> standIn;
  const Case cases[] = {
      {vaultFolder() + "/inside", "the destination folder is refused", [] {}, [] {}},
      {out, "an operation is currently running",
       [&] {
         ASSERT_EQ(0, std::rename(engine.c_str(), kept.c_str()));
         standIn = startStandInEngine(dir.path(), 120);
         ASSERT_NE(0, service::isRunningInternal("vorn", dir.path()));
       },
       [&] {
         kill(standIn->pid(), SIGKILL);
         finish(*standIn);
         ASSERT_EQ(0, std::rename(kept.c_str(), engine.c_str()));
       }},
      {out, "the engine could not be started", [&] { ASSERT_EQ(0, std::rename(engine.c_str(), kept.c_str())); },
       [&] { ASSERT_EQ(0, std::rename(kept.c_str(), engine.c_str())); }},
      {out, "the engine recorded no restore: -55 refused",
       [&] {
         ASSERT_EQ(0, std::rename(engine.c_str(), kept.c_str()));
         writeFile(engine, "#!/bin/sh\necho '-55 refused'\n");
         chmod(engine.c_str(), 0755);
       },
       [&] { ASSERT_EQ(0, std::rename(kept.c_str(), engine.c_str())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    c.before();
    const HandlerAnswer a = ask(restoreFilesFolders, restoreRequest(c.destination));
    c.after();
    EXPECT_FALSE(a.result);
    ParsedJson j = parsed(a.reply);
    EXPECT_EQ("FAIL", textOf(j.get(), "response"));
    EXPECT_NE(std::string::npos, textOf(j.get(), "detail").find(c.detail)) << a.reply;
    EXPECT_FALSE(platform::pathExists(c.destination));
  }
}

// A destination inside the vault, holding it, relative or climbing starts
// nothing.
TEST_F(RestoreBrowse, RefusedDestinationsStartNothing) {
  const std::string destinations[] = {vaultFolder() + "/inside", dir.path(), "relative/out", dir.file("a/../../b"),
                                      "/", dir.file("fs.db") + "/below"};
  for (const std::string& d : destinations) {
    SCOPED_TRACE(d);
    EXPECT_FALSE(acceptedDestination(s->config, d));
  }
  EXPECT_TRUE(acceptedDestination(s->config, dir.file("new/deeper/out")));
  // The root in any spelling, with or without a local vault.
  ASSERT_EQ(0, symlink("/", dir.file("to-root").c_str()));
  Settings noVault;  // no local vault
  for (const std::string& d : {std::string("/."), std::string("//"), std::string("/./"), std::string("/.//./"),
                               dir.file("to-root"), dir.file("to-root/."), std::string("/tmp\n/x")}) {
    SCOPED_TRACE(d);
    EXPECT_FALSE(acceptedDestination(s->config, d));
    EXPECT_FALSE(acceptedDestination(noVault.config, d));
  }
  EXPECT_TRUE(acceptedDestination(noVault.config, dir.file("new/deeper/out")));
  const std::string inside = vaultFolder() + "/inside";
  ask(restoreFilesFolders, "{\"computer\":\"" + label() + "\",\"destination\":\"" + inside +
                               "\",\"RestoreList\":[{\"path\":\"" + tree +
                               "\",\"recurse\":1}],\"OverWrite\":0,\"RestoreDate\":0,\"RestoreType\":0,"
                               "\"AllVersion\":1}");
  EXPECT_FALSE(platform::pathExists(inside));
}

}  // namespace
}  // namespace vorn::test
