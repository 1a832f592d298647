// The live file-system requests on real folders: the size warning at 1,000
// entries, paging through a large folder, the entries' members, folder
// creation that never passes through a link, and request paths that are
// refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "scheduler/console/console_browse_call.h"
#include "scheduler/console/browse/browse_rows.h"
#include "platform/fs/mounts.h"
#include "scheduler/support/json_text.h"
#include "support/test_support.h"

namespace vorn::test {
namespace {

using namespace console::browse;

// Sends the live file-system requests to their handlers over real temporary folders and checks the
// JSON they answer. Tests build a folder, usually with folderWith(), put its path into a request
// body, and pass that to ask(), which calls the handler with the shared service state and settings
// snapshot. Both settings name the same program folder, so a handler finds the same place
// whichever it reads. The listing tests compare counts, labels and paging members with what was
// put on disk, and the folder creation test looks at the disk afterwards.
class FileBrowse : public ::testing::Test {
 protected:
  void SetUp() override {
    snapshot.config.path = dir.path();
    snapshot.config.baseName = "vorn";
    state.settings.config.path = dir.path();
    state.settings.config.baseName = "vorn";
  }

  // Makes sub-folders d0, d1 and so on and one-byte files f0, f1 and so on. The returned path ends
  // in a slash, so callers can append a name directly.
  std::string folderWith(const std::string& name, int folders, int files) {
    const std::string f = dir.file(name);
    std::filesystem::create_directories(f);
    for (int i = 0; i < folders; ++i) std::filesystem::create_directory(f + "/d" + std::to_string(i));
    for (int i = 0; i < files; ++i) writeFile(f + "/f" + std::to_string(i), "x");
    return f + "/";
  }

  HandlerAnswer ask(console::ConsoleHandler h, const std::string& body) {
    return callHandler(h, state, snapshot.config, snapshot.secrets, body);
  }

  TempDir dir;
  service::ServiceState state;
  service::ServiceSettings snapshot;
};

// cJSON gives size 0 for a missing array, so a reply without the member counts as an empty list.
int arraySize(const cJSON* j, const char* name) { return cJSON_GetArraySize(cJSON_GetObjectItem(j, name)); }

TEST_F(FileBrowse, SelectionListingWarnsFromAThousandEntries) {
  struct Case {
    int folders, files;
    std::string extra;
    bool warning;
    int listed;
  };
  // The limit counts folders and files together: 500 + 499 = 999 are listed, 500 + 500 = 1000 give
  // the warning and no entries. With checkPayloadFlag false, 1510 entries are cut to a page of
  // 1000 instead. With folderOnly, just the 20 folders are listed, though numFiles still reports
  // 30.
  const Case cases[] = {
      {500, 499, "", false, 999},
      {500, 500, "", true, 0},
      {1500, 10, ",\"checkPayloadFlag\":false", false, 1000},
      {20, 30, ",\"folderOnly\":true", false, 20},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a folder of its own, c1 to c4, so entries of one case never add to the counts
    // of the next.
    const std::string folder = folderWith("c" + std::to_string(++n), c.folders, c.files);
    SCOPED_TRACE(folder + c.extra);
    const HandlerAnswer a = ask(selectionTreeData, "{\"DaySelection\":0,\"FolderPath\":\"" + folder + "\"" + c.extra + "}");
    ParsedJson j = parsed(a.text());
    EXPECT_EQ(c.folders, cJSON_GetObjectItem(j.get(), "numFolders")->valueint);
    EXPECT_EQ(c.files, cJSON_GetObjectItem(j.get(), "numFiles")->valueint);
    // Comparing two booleans also checks that the warning is absent where none is expected.
    EXPECT_EQ(c.warning, textOf(j.get(), "Warning") == "Folder size are bigger than maximum displayed size");
    EXPECT_EQ(c.listed, arraySize(j.get(), "data"));
    EXPECT_LT(a.text().size(), 1000u * 400u);
  }
}

// Pages of "offset" and "limit" walk a folder of 2,500 entries: each entry
// once, no page over the limit, "more" false only on the last.
TEST_F(FileBrowse, PagesWalkALargeFolderOnce) {
  const std::string folder = folderWith("big", 1200, 1300);
  for (auto handler : {selectionTreeData, folderTreeData}) {
    const bool folderTree = handler == folderTreeData;
    std::set<std::string> seen;
    int64_t offset = 0;
    // The offset moves by the same 700 as the limit. The selection listing takes pages at 0, 700,
    // 1400 and 2100, the last with 400 entries; the folder tree takes two, with 700 and 500.
    for (bool more = true; more; offset += 700) {
      const HandlerAnswer a = ask(handler, "{\"DaySelection\":0,\"FolderPath\":\"" + folder +
                                               "\",\"offset\":" + std::to_string(offset) + ",\"limit\":700}");
      ParsedJson j = parsed(a.text());
      const cJSON* list = cJSON_GetObjectItem(j.get(), folderTree ? "Folders" : "data");
      EXPECT_LE(cJSON_GetArraySize(list), 700);
      const cJSON* e = nullptr;
      // insert() reports false for a label already seen, which catches an entry repeated on a
      // later page.
      cJSON_ArrayForEach(e, list) EXPECT_TRUE(seen.insert(textOf(e, "label")).second) << textOf(e, "label");
      more = cJSON_IsTrue(cJSON_GetObjectItem(j.get(), "more"));
      // Ends the walk if "more" never turns false; offsets run up to 4900 before this stops it.
      ASSERT_LT(offset, 5000);
    }
    // The folder tree lists folders only, so its walk ends at 1200. As repeats were ruled out
    // above, the full count means no entry was missed.
    EXPECT_EQ(folderTree ? 1200u : 2500u, seen.size());
  }
  // A limit above a thousand is held to a thousand.
  ParsedJson j = parsed(ask(folderTreeData, "{\"FolderPath\":\"" + folder + "\",\"limit\":100000}").text());
  EXPECT_EQ(1000, arraySize(j.get(), "Folders"));
}

// Six hundred sub-folders of 250-byte names are more than one reply holds:
// each page is valid JSON within the reply's bound, says where the next
// begins, and together the pages list every folder once.
TEST_F(FileBrowse, FolderPagesEndWhereTheReplyIsFull) {
  const std::string folder = folderWith("long", 0, 0);
  for (int i = 0; i < 600; ++i) {
    // Starting at 1000 keeps the number four digits wide, so each name is exactly 4 + 246 = 250
    // bytes. The labels alone then come to 150,000 bytes.
    const std::string n = std::to_string(1000 + i);
    std::filesystem::create_directory(folder + n + std::string(246, 'n'));
  }
  std::set<std::string> seen;
  int64_t offset = 0;
  int pages = 0;
  for (bool more = true; more; ++pages) {
    ASSERT_LT(pages, 20);
    const HandlerAnswer a = ask(folderTreeData, "{\"FolderPath\":\"" + folder + "\",\"offset\":" +
                                                    std::to_string(offset) + "}");
    EXPECT_TRUE(a.result);
    EXPECT_LE(a.text().size(), scheduler::kJsonReplyCapacity - 2);
    ParsedJson j = parsed(a.text());
    ASSERT_TRUE(j != nullptr);
    const cJSON* list = cJSON_GetObjectItem(j.get(), "Folders");
    const int listed = cJSON_GetArraySize(list);
    // An empty page would leave the offset where it was and the same request would be repeated.
    ASSERT_GT(listed, 0);
    EXPECT_EQ(offset, cJSON_GetObjectItem(j.get(), "offset")->valueint);
    more = cJSON_IsTrue(cJSON_GetObjectItem(j.get(), "more"));
    if (more) {
      // On a page that is not the last, "limit" tells how many entries were really listed, so
      // offset plus limit is where the next page begins.
      EXPECT_EQ(listed, cJSON_GetObjectItem(j.get(), "limit")->valueint);
    }
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, list) EXPECT_TRUE(seen.insert(textOf(e, "label")).second) << textOf(e, "label");
    // The step is the number listed, not a fixed one, since the length of a page depends on what
    // fits into the reply.
    offset += listed;
  }
  EXPECT_EQ(600u, seen.size());
  // Had everything fitted into one reply, the checks on where a page ends would have tested
  // nothing.
  EXPECT_GT(pages, 1);
}

// Names holding control bytes (valid UTF-8) come out escaped: no raw byte
// below 0x20 in the reply but its own line breaks, and each name reads back
// as it is on disk.
TEST_F(FileBrowse, ControlBytesInNamesAreEscaped) {
  const std::string folder = folderWith("ctl", 0, 0);
  // A hex escape takes in every hex digit that follows, so the characters after \x01 and \x1f must
  // not be hex digits; "t" and "." are not. Byte 0x7f is a control character too, but JSON allows
  // it raw.
  const std::string file = "one\x01two\x1f.txt", sub = "dir\x02\x7f";
  writeFile(folder + file, "x");
  std::filesystem::create_directory(folder + sub);
  for (auto handler : {selectionTreeData, folderTreeData}) {
    const std::string text = ask(handler, "{\"DaySelection\":0,\"FolderPath\":\"" + folder + "\"}").text();
    expectNoRawControlBytes(text);
    ParsedJson j = parsed(text);
    std::set<std::string> labels;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(j.get(), handler == folderTreeData ? "Folders" : "data"))
        labels.insert(textOf(e, "label"));
    EXPECT_TRUE(labels.count(sub + "/")) << text;
    // The folder tree lists no files, so the file's name is looked for in the selection listing
    // only.
    if (handler == selectionTreeData) {
      EXPECT_TRUE(labels.count(file)) << text;
    }
  }
}

TEST_F(FileBrowse, EntriesCarryTheirMembers) {
  const std::string folder = folderWith("m", 0, 0);
  for (const char* name : {"archive.tar.gz", ".profile", "x", "name."}) writeFile(folder + name, "12345");
  std::filesystem::create_directory(folder + "Reports");
  ParsedJson j = parsed(ask(selectionTreeData, "{\"DaySelection\":0,\"FolderPath\":\"" + folder + "\"}").text());
  // The map borrows pointers into the parsed reply, so j must outlive it.
  std::map<std::string, const cJSON*> byLabel;
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, cJSON_GetObjectItem(j.get(), "data")) byLabel[textOf(e, "label")] = e;
  // The extension is what follows the last dot: "gz" for archive.tar.gz, and empty for "name.",
  // where nothing follows. A name without a dot, or with only a leading one, gives a single space,
  // and a folder gives "directory".
  const std::pair<const char*, const char*> extensions[] = {
      {"archive.tar.gz", "gz"}, {".profile", " "}, {"x", " "}, {"name.", ""}, {"Reports/", "directory"}};
  for (const auto& [label, extension] : extensions) {
    ASSERT_TRUE(byLabel.count(label)) << label;
    EXPECT_EQ(extension, textOf(byLabel[label], "extension")) << label;
  }
  EXPECT_EQ("5", textOf(byLabel["x"], "raw_bytes"));
  EXPECT_EQ("1", textOf(byLabel["x"], "type"));
  EXPECT_EQ(folder + "Reports/", textOf(byLabel["Reports/"], "path"));
  EXPECT_EQ("0", textOf(byLabel["Reports/"], "type"));
  ParsedJson picker = parsed(ask(folderTreeData, "{\"FolderPath\":\"" + folder + "\"}").text());
  const cJSON* node = cJSON_GetArrayItem(cJSON_GetObjectItem(picker.get(), "Folders"), 0);
  EXPECT_EQ("Reports/", textOf(node, "label"));
  EXPECT_EQ(folder + "Reports/", textOf(node, "folderPath"));
  // The picker counts the four files although it lists only the folder.
  EXPECT_EQ(4, cJSON_GetObjectItem(picker.get(), "numFiles")->valueint);
}

TEST_F(FileBrowse, TopOfThePickerIsTheComputersVolumesAndTheNetwork) {
  const std::string realMounts = platform::mountsFile();
  platform::setMountsFile(dir.file("mounts"));
  // The proc line must not show up as a volume. In a mounts file a space is written as the octal
  // escape \040, so the last mount point reads back as "/srv/data x".
  writeFile(dir.file("mounts"), "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n/dev/sdb1 /srv/data\\040x xfs rw 0 0\n");
  ParsedJson j = parsed(ask(fileTreeData, "").reply);
  // The mounts file is set outside the fixture, so it is put back before the first ASSERT, which
  // would leave the test early on failure.
  platform::setMountsFile(realMounts);
  const cJSON* top = cJSON_GetObjectItem(j.get(), "TreeData");
  ASSERT_EQ(2, cJSON_GetArraySize(top));
  const cJSON* computer = cJSON_GetArrayItem(top, 0);
  EXPECT_EQ("Computer", textOf(computer, "label"));
  std::vector<std::string> drives;
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, cJSON_GetObjectItem(computer, "children")) {
    drives.push_back(textOf(e, "label"));
    EXPECT_EQ(textOf(e, "label"), textOf(e, "folderPath"));
  }
  EXPECT_EQ((std::vector<std::string>{"/", "/srv/data x/"}), drives);
  EXPECT_EQ("Network", textOf(cJSON_GetArrayItem(top, 1), "label"));
}

TEST_F(FileBrowse, RefusedPathsListNothing) {
  folderWith("r", 3, 3);
  // The folder r exists and has entries, so the path with ".." would list three folders if it were
  // followed; zero shows it is refused for its form. The others are relative, empty and missing.
  for (const std::string& path : {std::string("r/"), dir.file("r/../r/"), std::string(""), dir.file("missing/")}) {
    SCOPED_TRACE(path);
    ParsedJson j = parsed(ask(folderTreeData, "{\"FolderPath\":\"" + path + "\"}").text());
    EXPECT_EQ(0, cJSON_GetObjectItem(j.get(), "numFolders")->valueint);
    EXPECT_EQ(0, arraySize(j.get(), "Folders"));
  }
}

TEST_F(FileBrowse, CreateFolderMakesParentsButNeverFollowsALink) {
  const std::string made = dir.file("a/b/c");
  EXPECT_TRUE(ask(createFolder, "{\"FolderPath\":\"" + made + "\"}").result);
  EXPECT_TRUE(std::filesystem::is_directory(made));
  EXPECT_TRUE(ask(createFolder, "{\"FolderPath\":\"" + made + "\"}").result);  // already there

  const std::string elsewhere = dir.file("elsewhere");
  std::filesystem::create_directory(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, dir.file("link"));
  // The link is tried both as a parent and as the folder itself. The folder "a" exists by now, so
  // "a/../escape" would resolve to a place that could be created.
  const std::string refused[] = {dir.file("link/new"), dir.file("link"), "relative/x", dir.file("a/../escape"), ""};
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(ask(createFolder, "{\"FolderPath\":\"" + path + "\"}").result);
  }
  // A false result alone would not show that nothing was made, so the link's target and the
  // climbing path are checked on disk.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_FALSE(std::filesystem::exists(dir.file("escape")));
}

}  // namespace
}  // namespace vorn::test
