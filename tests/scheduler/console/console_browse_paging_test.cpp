// A generated catalogue made with the engine's own schema: 100,000 files in
// one folder and a folder chain 30 levels deep, without the indexes a merge
// adds (a catalogue copy may lack them), so that a query whose plan needs
// them shows at once. No reply of the restore
// page carries more than one page of entries, the pages walk the folder,
// and the tree is reached level by level.
#include <gtest/gtest.h>

#include <cstdio>

#include "scheduler/console/console_browse_call.h"
#include "scheduler/console/generated_catalogue.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "scheduler/console/browse/browse_rows.h"
#include "support/test_support.h"

namespace vorn::test {
namespace {

using namespace console::browse;

constexpr int kFiles = 100000;
constexpr int kDepth = 30;
constexpr int64_t kBig = kGeneratedBig, kDeepFirst = 100;
// No reply may come near the size of a whole large folder.
constexpr size_t kReplyBound = 600 * 1024;

class GeneratedCatalogue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    GeneratedCatalogueWriter catalogue(dir->file("fs.db"));
    std::string path = "/";
    for (int level = 0; level < kDepth; ++level) {
      path += "l" + std::to_string(level) + "/";
      catalogue.addFolder(kDeepFirst + level, level == 0 ? 1 : kDeepFirst + level - 1, "l" + std::to_string(level),
                          path);
    }
    catalogue.addBigFiles(kFiles);
  }
  static void TearDownTestSuite() { delete dir; }

  void SetUp() override {
    snapshot.config.path = dir->path();
    snapshot.config.baseName = "vorn";
    snapshot.config.computer = "pc";
    snapshot.config.domain = "dom";
  }

  ParsedJson ask(console::ConsoleHandler h, const std::string& members) {
    const HandlerAnswer a =
        callHandler(h, state, snapshot.config, snapshot.secrets, "{\"computer\":\"pc@dom (local)\"" + members + "}");
    EXPECT_LT(a.text().size(), kReplyBound);
    return parsed(a.text());
  }

  static TempDir* dir;
  service::ServiceState state;
  service::ServiceSettings snapshot;
};

TempDir* GeneratedCatalogue::dir = nullptr;

int sizeOf(const cJSON* j, const char* name) { return cJSON_GetArraySize(cJSON_GetObjectItem(j, name)); }
bool more(const cJSON* j) { return cJSON_IsTrue(cJSON_GetObjectItem(j, "more")); }

TEST_F(GeneratedCatalogue, LargeFolderAnswersTheWarningOrOnePage) {
  const std::string big = ",\"dirID\":\"" + std::to_string(kBig) + "\"";
  ParsedJson warning = ask(restoreFiles, big);
  EXPECT_EQ("Folder size are bigger than maximum displayed size", textOf(warning.get(), "Warning"));
  EXPECT_EQ(kFiles, cJSON_GetObjectItem(warning.get(), "numFiles")->valueint);
  EXPECT_EQ(0, sizeOf(warning.get(), "TreeData"));

  ParsedJson first = ask(restoreFiles, big + ",\"checkPayloadFlag\":false");
  ASSERT_EQ(1000, sizeOf(first.get(), "TreeData"));
  EXPECT_TRUE(more(first.get()));
  EXPECT_EQ("0", textOf(cJSON_GetArrayItem(cJSON_GetObjectItem(first.get(), "TreeData"), 0), "raw_bytes"));
  ParsedJson last = ask(restoreFiles, big + ",\"offset\":99500,\"limit\":1000");
  ASSERT_EQ(500, sizeOf(last.get(), "TreeData"));
  EXPECT_FALSE(more(last.get()));
  EXPECT_EQ("file_099999", textOf(cJSON_GetArrayItem(cJSON_GetObjectItem(last.get(), "TreeData"), 499), "label"));
}

// Listed by name, the folder comes a page of names at a time with the
// number of names that match, so a browser can size its list at once and
// fetch any stretch of it; a filter narrows the names before the paging.
TEST_F(GeneratedCatalogue, NamesOfALargeFolderComeInPagesAndFilterInTheService) {
  const std::string big = ",\"dirID\":\"" + std::to_string(kBig) + "\",\"byName\":true";
  struct Case {
    std::string members;
    int numNames, listed;
    bool more;
    const char *first, *last;
  };
  const Case cases[] = {
      {",\"limit\":100", kFiles, 100, true, "file_000000", "file_000099"},
      {",\"offset\":99950,\"limit\":100", kFiles, 50, false, "file_099950", "file_099999"},
      {",\"contains\":\"_0999\",\"limit\":60", 100, 60, true, "file_099900", "file_099959"},
      {",\"contains\":\"_0999\",\"offset\":60,\"limit\":60", 100, 40, false, "file_099960", "file_099999"},
      {",\"contains\":\"FILE_01234\"", 10, 10, false, "file_012340", "file_012349"},
      {",\"contains\":\"%\"", 0, 0, false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    ParsedJson j = ask(restoreFiles, big + c.members);
    EXPECT_EQ(c.numNames, cJSON_GetObjectItem(j.get(), "numNames")->valueint);
    EXPECT_EQ(c.more, more(j.get()));
    const cJSON* list = cJSON_GetObjectItem(j.get(), "TreeData");
    ASSERT_EQ(c.listed, cJSON_GetArraySize(list));
    if (c.listed == 0) continue;
    EXPECT_EQ(c.first, textOf(cJSON_GetArrayItem(list, 0), "label"));
    EXPECT_EQ(c.last, textOf(cJSON_GetArrayItem(list, c.listed - 1), "label"));
    const cJSON* versions = cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "versions");
    ASSERT_EQ(1, cJSON_GetArraySize(versions));
    EXPECT_EQ("/big", textOf(cJSON_GetArrayItem(list, 0), "path"));
  }
}

// A file whose versions cannot be restored (inodeID 0 or -1, or no Files
// row at all) keeps its row in the list, with no versions to offer.
TEST(FileNames, AFileWithoutARestorableVersionHasNoVersions) {
  TempDir dir;
  { GeneratedCatalogueWriter(dir.file("fs.db")).addBigFiles(3); }
  {
    DBHandle h;
    ASSERT_EQ(0, openFSDB(dir.file("fs.db"), h, 0, true));
    for (const char* sql : {"UPDATE Files SET inodeID=0 WHERE fileID=1000000;",
                            "UPDATE Files SET inodeID=-1 WHERE fileID=1000001;", "DELETE FROM Files WHERE fileID=1000002;"})
      ASSERT_EQ(0, execSQLRetry(h, sql)) << sql;
    ASSERT_EQ(0, closeDB(h));
  }
  service::ServiceSettings snapshot;
  snapshot.config.path = dir.path();
  snapshot.config.baseName = "vorn";
  snapshot.config.computer = "pc";
  snapshot.config.domain = "dom";
  service::ServiceState state;
  ParsedJson j = parsed(callHandler(restoreFiles, state, snapshot.config, snapshot.secrets,
                                    "{\"computer\":\"pc@dom (local)\",\"dirID\":\"2\",\"byName\":true}")
                            .text());
  EXPECT_EQ(3, cJSON_GetObjectItem(j.get(), "numNames")->valueint);
  const cJSON* e = nullptr;
  int listed = 0;
  cJSON_ArrayForEach(e, cJSON_GetObjectItem(j.get(), "TreeData")) {
    ++listed;
    EXPECT_EQ(0, sizeOf(e, "versions")) << textOf(e, "label");
  }
  EXPECT_EQ(3, listed);
}

TEST_F(GeneratedCatalogue, SearchAnswersPages) {
  ParsedJson all = ask(restoreSearch, ",\"contains\":\"file\"");
  EXPECT_EQ(1000, sizeOf(all.get(), "LIST"));
  EXPECT_TRUE(more(all.get()));
  ParsedJson few = ask(restoreSearch, ",\"contains\":\"file_0999\"");
  EXPECT_EQ(100, sizeOf(few.get(), "LIST"));
  EXPECT_FALSE(more(few.get()));
  EXPECT_EQ("/big/file_099900", textOf(cJSON_GetArrayItem(cJSON_GetObjectItem(few.get(), "LIST"), 0), "path"));
  ParsedJson page = ask(restoreSearch, ",\"contains\":\"_09\",\"offset\":9990,\"limit\":50");
  EXPECT_EQ(10, sizeOf(page.get(), "LIST"));
}

TEST_F(GeneratedCatalogue, TreeStaysBoundedAndDeepLevelsComeOnDemand) {
  ParsedJson tree = ask(restoreTree, "");
  const cJSON* root = cJSON_GetArrayItem(cJSON_GetObjectItem(tree.get(), "TreeData"), 0);
  ASSERT_TRUE(root != nullptr);
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(root, "loaded")));
  const cJSON* child = nullptr;
  int children = 0;
  cJSON_ArrayForEach(child, cJSON_GetObjectItem(root, "children")) {
    ++children;
    if (textOf(child, "label") == "big") {
      EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(child, "loaded")));
      EXPECT_EQ(0, sizeOf(child, "children"));
    }
  }
  EXPECT_EQ(2, children);
  int64_t id = kDeepFirst;
  for (int level = 1; level < kDepth; ++level) {
    ParsedJson folders = ask(restoreFolders, ",\"dirID\":\"" + std::to_string(id) + "\"");
    ASSERT_EQ(1, sizeOf(folders.get(), "TreeData")) << level;
    const cJSON* next = cJSON_GetArrayItem(cJSON_GetObjectItem(folders.get(), "TreeData"), 0);
    EXPECT_EQ("l" + std::to_string(level), textOf(next, "label"));
    id = std::stoll(textOf(next, "dirID"));
  }
  EXPECT_EQ(kDeepFirst + kDepth - 1, id);
  EXPECT_EQ(0, sizeOf(ask(restoreFolders, ",\"dirID\":\"" + std::to_string(id) + "\"").get(), "TreeData"));
}

}  // namespace
}  // namespace vorn::test
