// "-history" and "-contains" on a backed-up tree, exact as the engine prints
// them; a search text is taken literally, whatever '%', '_' or a quote it
// holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "engine/control/backed_up_fixture.h"
#include "engine/foundation/keys/digests.h"

namespace vorn::test {
namespace {

// The files and the link share this one date, so a single text serves as the modify date of each
// expected row.
constexpr int64_t kModified = 1736510400;  // 2025-01-10 12:00 UTC

class Listings : public BackedUpFolder {
 protected:
  void SetUp() override {
    BackedUpFolder::SetUp();
    // '%' and '_' are wildcards in an SQL LIKE: taken as a pattern, "50%_" would match 50x_off.txt
    // too. The quote in it's.txt would end an SQL string early if it were not escaped.
    for (const char* name : {"docs/50%_off.txt", "docs/50x_off.txt", "docs/it's.txt", "a_b/plain.txt"})
      put(name, std::string("bytes of ") + name, kModified);
    link = tree + "/docs/link";
    std::filesystem::create_symlink("it's.txt", link);
    // A new link carries the time it was made, so its date is set before the backup records it.
    ASSERT_EQ(0u, platform::setModifyTime(link, kModified, 0));
    backUp(catalogueDate(2026, 1, 5));
  }

  // Writes a catalogue time the way "-history" prints it, to the whole second: 2025/01/10
  // 12:00:00, for example. The time is not shifted, so callers pass one that is already local.
  static std::string dateText(int64_t fileTime) {
    const CivilTime t = civilFromFileTime(fileTime);
    char text[32];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
  }

  // The newline that ends the text adds no empty entry, so the size is the number of printed
  // lines.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string link;
};

TEST_F(Listings, HistoryListsLinksThenVersionsThenWhatCannotBeRestored) {
  // A version queued but never stored cannot be restored.
  onCatalogue("fs.db",
              "INSERT INTO Files (fileID,dirID,inodeID,sumID,bytes,date,backup_date,delete_date) SELECT fileID,dirID,0,"
              "0,77,date,0,0 FROM Files WHERE fileID=(SELECT fileID FROM Dirs WHERE type=1 AND name='plain.txt');");
  const EngineExit r = run({"-history"});
  ASSERT_EQ(0, r.status) << r.output;
  const std::vector<std::string> got = lines(r.output);
  // One header, one link, four stored files and the queued version make 7. This must stop the test
  // on failure, because the checks below index up to got[6].
  ASSERT_EQ(7u, got.size()) << r.output;
  EXPECT_EQ("Type, Backup-Date, Path, Bytes, Modify-Date, Delete-Date, InodeID, Link-Target", got[0]);
  const std::string backup = dateText(catalogueDate(2026, 1, 5));
  const std::string modified = dateText(toLocalFileTime(fileTimeFromPosix(kModified)));
  EXPECT_EQ("Link, " + backup + ", \"" + link + "\", 0, " + modified + ", , 0, \"it's.txt\"", got[1]);
  std::vector<std::string> expected;
  for (const char* name : {"docs/50%_off.txt", "docs/50x_off.txt", "docs/it's.txt", "a_b/plain.txt"}) {
    const std::string bytes = std::string("bytes of ") + name;
    // The InodeID column of a stored file is derived from the SHA-256 of its content, so it can be
    // worked out here without reading the catalogue.
    Digest d{};
    EXPECT_EQ(1, sha256DigestLong(bytes.data(), bytes.size(), d));
    expected.push_back("File, " + backup + ", \"" + tree + "/" + name + "\", " + std::to_string(bytes.size()) + ", " +
                       modified + ", , " + std::to_string(digestToID64(d)) + ", ");
  }
  // Rows 2 to 5 are the stored files. Both sides are sorted, so only the order of the groups is
  // checked, not the order of files within theirs.
  std::vector<std::string> files(got.begin() + 2, got.begin() + 6);
  std::sort(files.begin(), files.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, files);
  // The queued version has no backup date and shows the 77 bytes inserted above; the stored
  // version of plain.txt is still listed among the files.
  EXPECT_EQ("\"Not Present\", , \"" + tree + "/a_b/plain.txt\", 77, " + modified + ", , 0, ", got[6]);
}

TEST_F(Listings, ContainsTakesTheSearchTextLiterally) {
  // The output is compared whole, order included. "_" finds the folder a_b but not plain.txt
  // inside it, so names are searched, not full paths; a text found nowhere prints nothing and
  // still ends with 0.
  const struct {
    const char* text;
    std::string output;
  } cases[] = {
      {"50%_", "File(\"" + tree + "/docs/50%_off.txt\");\n"},
      {"_", "Folder(\"" + tree + "/a_b/\");\nFile(\"" + tree + "/docs/50x_off.txt\");\nFile(\"" + tree +
                "/docs/50%_off.txt\");\n"},
      {"it's", "File(\"" + tree + "/docs/it's.txt\");\n"},
      {"%", "File(\"" + tree + "/docs/50%_off.txt\");\n"},
      {"no such name", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const EngineExit r = run({"-contains", c.text});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(c.output, r.output);
  }
}

// A file whose folder row is gone ends the search with its own code.
TEST_F(Listings, ContainsStopsAtAFileWithoutItsFolder) {
  // Only the folder's row goes; the row of plain.txt stays, so the search still finds the name but
  // has no folder to build its path from.
  onCatalogue("fs.db", "DELETE FROM Dirs WHERE type=0 AND path='" + tree + "/a_b/';");
  const EngineExit r = run({"-contains", "plain"});
  EXPECT_EQ(254, r.status);
  EXPECT_EQ("", r.output);
}

}  // namespace
}  // namespace vorn::test
