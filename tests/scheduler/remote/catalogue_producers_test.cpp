// The catalogue tree and search over the fs.db of a real backup by the
// engine program, and the computer tree over real folders: the documents
// parse, list what the catalogue holds, and a search text matches only
// itself.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "engine/control/engine_fixture.h"
#include "platform/fs/files.h"
#include "scheduler/remote/rmgr_header.h"
#include "scheduler/remote/rmgr_producers.h"
#include "scheduler/service/restore_destination.h"

namespace vorn::remote {
namespace {

// Runs the producers directly, without a portal or an agent, and walks the JSON they write.
// Producers lays out a small tree and fills the configuration by hand; CatalogueProducers adds a
// real backup of that tree, so its tests have an fs.db to read. A test passes its producer call to
// produce, which returns the parsed document and leaves the raw one in text for failure messages.
// The cJSON items the helpers return belong to that document and are valid only while it is held.
struct JsonDeleter {
  // unique_ptr skips the deleter for a null pointer, so a document that failed to parse needs no
  // special care.
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

class Producers : public test::EngineFolder {
 protected:
  void SetUp() override {
    EngineFolder::SetUp();
    // The program folder is left out of every scan: the tree lies elsewhere.
    tree = data.file("tree");
    // One already there serves as well.
    for (const char* folder : {"", "/Docs", "/Docs/Old"}) (void)platform::makeDirectory(tree + folder, 0755);
    // "a_b.txt" and "axb.txt" tell a literal "_" from the wildcard for one character, as the other
    // pairs do for "%" and "'". Six files lie directly in the tree, a number the folder test
    // counts on.
    for (const char* name : {"/Docs/Annual Report.docx", "/50% off.txt", "/50 off.txt", "/it's.txt", "/its.txt",
                             "/a_b.txt", "/axb.txt", "/Docs/Old/notes.txt"})
      test::writeFile(tree + name, std::string("content of ") + name);
    config.baseName = "vorn";
    config.path = dir.path();
    config.domain = "example.com";
    config.computer = "pc-one";
  }

  // The document a producer writes, parsed.
  Json produce(const std::function<void(RmgrResultFile&)>& producer) {
    RmgrResultFile out;
    const std::string path = dir.file("result.json");
    // The head goes in first, then the producer's fields, and finish completes the document before
    // it is read. ASSERT cannot be used in a function that returns a value, so a failure goes on
    // to the end and callers check the result for null.
    EXPECT_EQ(0u, out.create(path, rmgrResultHead("TEST", RmgrHeader{})));
    producer(out);
    EXPECT_TRUE(out.finish());
    text = test::readFile(path);
    Json json(cJSON_Parse(text.c_str()));
    EXPECT_NE(nullptr, json) << text;
    return json;
  }

  // The restore trees offer the console's default destination:
  // "<restoreFolderBase>/<domain>/<computer>/YYYYMMDD_hhmmss", outside the
  // program folder.
  void expectRestoreDefault(const cJSON* json) const {
    const cJSON* field = cJSON_GetObjectItemCaseSensitive(json, "defaultRestorePath");
    ASSERT_TRUE(cJSON_IsString(field)) << text;
    const std::string path = field->valuestring;
    const std::string head = service::restoreFolderBase(config) + "/example.com/pc-one/";
    EXPECT_EQ(0u, path.rfind(head, 0)) << path;
    // The time stamp adds 15 characters: 8 for the date, 1 for "_" and 6 for the time.
    EXPECT_EQ(head.size() + 15, path.size()) << path;
    EXPECT_NE(0u, path.rfind(dir.path(), 0)) << path;
  }

  // The "path" of every object of an array.
  static std::set<std::string> paths(const cJSON* list) {
    std::set<std::string> out;
    const cJSON* item = nullptr;
    // The loop takes a null list as an empty one, so a document without the array gives an empty
    // set. The set also makes the comparison independent of the order of the hits.
    cJSON_ArrayForEach(item, list) out.insert(cJSON_GetObjectItemCaseSensitive(item, "path")->valuestring);
    return out;
  }

  // The object of an array whose "name" is name.
  static const cJSON* named(const cJSON* list, const std::string& name) {
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, list) {
      const cJSON* n = cJSON_GetObjectItemCaseSensitive(item, "name");
      // Entries without a string name are passed over. The item returned is borrowed from the
      // document.
      if (cJSON_IsString(n) && name == n->valuestring) return item;
    }
    return nullptr;
  }

  // Follows the loaded folders from the top of the tree to the backed-up one.
  const cJSON* treeFolder(const cJSON* tree) const {
    const cJSON* computer = named(tree, "Computer");
    if (computer == nullptr) return nullptr;
    const cJSON* level = cJSON_GetObjectItemCaseSensitive(computer, "contents");
    // Takes the first entry under "Computer", which the tree test expects to be "/". A missing
    // "contents" gives null here, and the caller checks for it.
    const cJSON* root = cJSON_GetArrayItem(level, 0);
    return root;
  }

  test::TempDir data;
  std::string tree, text;
  SettingsConfig config;
};

// The tree backed up by the engine program into the folder's fs.db.
class CatalogueProducers : public Producers {
 protected:
  void SetUp() override {
    // Comes first because it creates the tree that the selection file below names.
    Producers::SetUp();
    ASSERT_EQ(0, run({"-pwe", "correct horse battery"}).status);
    test::writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + tree + " /s\n");
    const test::EngineExit backup = run({"-upload", "0"});
    ASSERT_EQ(0, backup.status) << backup.output;
  }
};

TEST_F(CatalogueProducers, SearchMatchesOnlyTheLiteralText) {
  struct Case {
    std::string text;
    std::set<std::string> found;
  };
  // "report" and "OLD" show that case is ignored. "OLD" finds the folder but not
  // "/Docs/Old/notes.txt", so the name is searched and not the whole path. A lone backslash is
  // ordinary text that no name holds.
  const Case cases[] = {
      {"%", {tree + "/50% off.txt"}},
      {"'", {tree + "/it's.txt"}},
      {"_", {tree + "/a_b.txt"}},
      {"report", {tree + "/Docs/Annual Report.docx"}},
      {"OLD", {tree + "/Docs/Old/"}},
      {"\\", {}},
  };
  for (const Case& c : cases) {
    Json json = produce([&](RmgrResultFile& out) { rmgr_fsdb_search(out, config, c.text, 0); });
    ASSERT_NE(nullptr, json);
    EXPECT_EQ(c.found, paths(cJSON_GetObjectItemCaseSensitive(json.get(), "LIST"))) << c.text;
    // The document repeats the escaped pattern, not the text as it was typed.
    EXPECT_STREQ(rmgrLikePattern(c.text).c_str(), cJSON_GetObjectItemCaseSensitive(json.get(), "query")->valuestring);
  }
}

TEST_F(CatalogueProducers, TreeOfTheTopLoadsTwoLevelsAndListingChangesNothing) {
  // An orphan file row: a listing shows the catalogue as it is and never
  // deletes rows (the engine's own rebuild is the only writer).
  sql("INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,path,type) VALUES (5,5,99999,0,'orphan','',1);",
      dir.file("fs.db"));
  // Counted after the orphan row went in, so a listing that removed it would change the number.
  const std::string before = sql("SELECT COUNT(*) FROM Dirs;", dir.file("fs.db"));
  // Starts at the top with a depth of 2: "/" and the first folder in it are loaded, while the
  // folder below that is listed with "loaded" false and no contents.
  Json json = produce([&](RmgrResultFile& out) { rmgr_fsdb_tree(out, config, 0, 0, 2); });
  ASSERT_NE(nullptr, json);
  EXPECT_EQ(before, sql("SELECT COUNT(*) FROM Dirs;", dir.file("fs.db")));
  expectRestoreDefault(json.get());
  const cJSON* root = treeFolder(cJSON_GetObjectItemCaseSensitive(json.get(), "TREE"));
  ASSERT_NE(nullptr, root) << text;
  EXPECT_STREQ("/", cJSON_GetObjectItemCaseSensitive(root, "path")->valuestring);
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "loaded")));
  const cJSON* next = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(root, "contents"), 0);
  ASSERT_NE(nullptr, next);
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(next, "loaded")));
  const cJSON* third = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(next, "contents"), 0);
  ASSERT_NE(nullptr, third);
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(third, "loaded")));
  EXPECT_EQ(0, cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(third, "contents")));
}

TEST_F(CatalogueProducers, TreeOfAFolderCountsAndLimitsItsChildren) {
  // The backup assigns the ids, so the folder's own is looked up by path, with the trailing slash
  // folders are stored with. The test for an empty answer keeps stoll from throwing.
  const std::string treeId = sql("SELECT dirID FROM Dirs WHERE type=0 AND path='" + tree + "/';", dir.file("fs.db"));
  ASSERT_FALSE(treeId.empty());
  const int64_t id = std::stoll(treeId);
  Json json = produce([&](RmgrResultFile& out) { rmgr_fsdb_tree(out, config, id, 3, 0); });
  ASSERT_NE(nullptr, json);
  // The totals count all children, 1 folder and 6 files, although the limit of 3 cuts the list;
  // the warning goes with the cut.
  EXPECT_EQ(1, cJSON_GetObjectItemCaseSensitive(json.get(), "totalFolders")->valueint);
  EXPECT_EQ(6, cJSON_GetObjectItemCaseSensitive(json.get(), "totalFiles")->valueint);
  EXPECT_NE(nullptr, cJSON_GetObjectItemCaseSensitive(json.get(), "warning"));
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(json.get(), "TREE");
  ASSERT_EQ(3, cJSON_GetArraySize(list));
  // Docs and "50 off.txt" must both be among the three entries kept, so the order in which
  // children are listed matters here.
  const cJSON* docs = named(list, "Docs");
  ASSERT_NE(nullptr, docs);
  EXPECT_STREQ((tree + "/Docs/").c_str(), cJSON_GetObjectItemCaseSensitive(docs, "path")->valuestring);
  const cJSON* file = named(list, "50 off.txt");
  ASSERT_NE(nullptr, file) << text;
  EXPECT_STREQ("1", cJSON_GetObjectItemCaseSensitive(file, "type")->valuestring);
  // "content of " and "/50 off.txt" have 11 characters each, 22 bytes in all. Type and size are
  // sent as strings.
  EXPECT_STREQ("22", cJSON_GetObjectItemCaseSensitive(file, "bytes")->valuestring);
  EXPECT_EQ(19u, std::string(cJSON_GetObjectItemCaseSensitive(file, "modifyDate")->valuestring).size());
}

TEST_F(CatalogueProducers, WithoutACatalogueOnlyTheRestorePathIsSent) {
  // The backup of SetUp made the catalogue; without it the document must still parse and simply
  // have no "TREE".
  EXPECT_TRUE(platform::removeFileIfPresent(dir.file("fs.db")).ok());
  Json json = produce([&](RmgrResultFile& out) { rmgr_fsdb_tree(out, config, 0, 0, 2); });
  ASSERT_NE(nullptr, json);
  expectRestoreDefault(json.get());
  EXPECT_EQ(nullptr, cJSON_GetObjectItemCaseSensitive(json.get(), "TREE"));
}

TEST_F(Producers, ComputerTreeOfAFolderListsTwoLevelsOfFolders) {
  (void)platform::makeDirectory(tree + "/Docs/Old/Deeper", 0755);  // one already there serves as well
  Json json = produce([&](RmgrResultFile& out) { rmgr_cmptr_tree(out, config, tree + "/", 0); });
  ASSERT_NE(nullptr, json);
  expectRestoreDefault(json.get());
  const cJSON* top = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(json.get(), "TREE"), 0);
  ASSERT_NE(nullptr, top) << text;
  EXPECT_STREQ("tree", cJSON_GetObjectItemCaseSensitive(top, "name")->valuestring);
  const cJSON* docs = named(cJSON_GetObjectItemCaseSensitive(top, "contents"), "Docs");
  ASSERT_NE(nullptr, docs);
  const cJSON* old = named(cJSON_GetObjectItemCaseSensitive(docs, "contents"), "Old");
  ASSERT_NE(nullptr, old);
  // Docs and Old, the two levels below the folder asked for, are loaded. Deeper is only named,
  // with "loaded" false.
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(old, "loaded")));
  const cJSON* deeper = named(cJSON_GetObjectItemCaseSensitive(old, "contents"), "Deeper");
  ASSERT_NE(nullptr, deeper);
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(deeper, "loaded")));
  // Files are no folders.
  EXPECT_EQ(1, cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(top, "contents")));
}

TEST_F(Producers, ComputerTreeRefusesAFolderThatClimbs) {
  // The path leads back to the tree itself, which exists, so the empty result comes from the ".."
  // and not from a missing folder.
  Json json = produce([&](RmgrResultFile& out) { rmgr_cmptr_tree(out, config, tree + "/Docs/..", 0); });
  ASSERT_NE(nullptr, json);
  EXPECT_EQ(0, cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(json.get(), "TREE")));
}

}  // namespace
}  // namespace vorn::remote
