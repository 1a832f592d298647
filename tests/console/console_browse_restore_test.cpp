// Restore browsing and the restore start over a real catalogue: a small
// tree backed up into the local vault the way a backup run does it, its
// fs.db read through the console's handlers, searched with texts that must
// stay inert, and restored by the real engine from the console's request.
#include <gtest/gtest.h>

#include <filesystem>

#include "console/console_browse_call.h"
#include "control/backed_up_fixture.h"
#include "scheduler/console/browse/browse_internal.h"
#include "scheduler/console/browse/browse_rows.h"
#include "scheduler/console/browse/restore_request.h"

namespace vorn::test {
namespace {

using namespace console::browse;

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

  HandlerAnswer ask(console::ConsoleHandler h, const std::string& body) { return callHandler(h, state, *s, body); }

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
  EXPECT_NE(std::string::npos, textOf(j.get(), "DefaultPath").find("/Restore/CORP/PC9/"));
  EXPECT_FALSE(platform::pathExists(s->cache + "/restore/acct/meta/CORP/PC9/fs.db"));
}

// The history retrieval runs in the real engine: whether it fails or finds
// no catalogue of any computer in the vault, no copy is listed that the cache
// does not hold, but the local computer, whose catalogue is its own, is.
TEST_F(RestoreBrowse, ComputersListTheLocalOneWhateverTheRetrieval) {
  std::filesystem::create_directories(s->cache + "/restore/acct/meta/CORP/PC9");
  const HandlerAnswer a = ask(restoreComputers, "");
  ParsedJson j = parsed(a.reply);
  const cJSON* list = cJSON_GetObjectItem(j.get(), "RestoreComputers");
  ASSERT_EQ(1, cJSON_GetArraySize(list));
  EXPECT_EQ(label(), textOf(cJSON_GetArrayItem(list, 0), "computer"));
  ParsedJson refresh = parsed(ask(restoreRefresh, "{\"ComputerIndex\":3}").reply);
  EXPECT_EQ(label(), textOf(cJSON_GetArrayItem(cJSON_GetObjectItem(refresh.get(), "computers"), 0), "name"));
}

TEST_F(RestoreBrowse, RestoreFromTheConsoleIsByteIdentical) {
  const std::string out = dir.file("restored");
  const std::string request = "{\"computer\":\"" + label() + "\",\"destination\":\"" + out +
                              "\",\"RestoreList\":[{\"path\":\"" + tree +
                              "\",\"recurse\":1}],\"OverWrite\":false,\"RestoreDate\":true,\"RestoreType\":true,"
                              "\"AllVersion\":false,\"date\":\"2000;01;01+00:00:00\"}";
  EXPECT_TRUE(ask(restoreFilesFolders, request).result);
  EXPECT_EQ("", treeDifference(backedUp, filesBelow(restoredTree(out))));
}

// A destination inside the vault, holding it, relative or climbing starts
// nothing.
TEST_F(RestoreBrowse, RefusedDestinationsStartNothing) {
  const std::string destinations[] = {vaultFolder() + "/inside", dir.path(), "relative/out", dir.file("a/../../b"),
                                      "/", dir.file("fs.db") + "/below"};
  for (const std::string& d : destinations) {
    SCOPED_TRACE(d);
    EXPECT_FALSE(isRestoreDestination(*s, d));
  }
  EXPECT_TRUE(isRestoreDestination(*s, dir.file("new/deeper/out")));
  // The root in any spelling, with or without a local vault.
  ASSERT_EQ(0, symlink("/", dir.file("to-root").c_str()));
  Settings noVault;  // no local vault
  for (const std::string& d : {std::string("/."), std::string("//"), std::string("/./"), std::string("/.//./"),
                               dir.file("to-root"), dir.file("to-root/."), std::string("/tmp\n/x")}) {
    SCOPED_TRACE(d);
    EXPECT_FALSE(isRestoreDestination(*s, d));
    EXPECT_FALSE(isRestoreDestination(noVault, d));
  }
  EXPECT_TRUE(isRestoreDestination(noVault, dir.file("new/deeper/out")));
  const std::string inside = vaultFolder() + "/inside";
  ask(restoreFilesFolders, "{\"computer\":\"" + label() + "\",\"destination\":\"" + inside +
                               "\",\"RestoreList\":[{\"path\":\"" + tree +
                               "\",\"recurse\":1}],\"OverWrite\":0,\"RestoreDate\":0,\"RestoreType\":0,"
                               "\"AllVersion\":1}");
  EXPECT_FALSE(platform::pathExists(inside));
}

}  // namespace
}  // namespace vorn::test
