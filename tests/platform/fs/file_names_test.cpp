#include "platform/fs/file_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <random>

#include "platform/fs/file_link.h"
#include "platform/fs/file_restore.h"
#include "platform/fs/files.h"
#include "support/test_support.h"

using namespace platform;
using vorn::test::TempDir;

namespace {

bool validUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8CharLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

#define MARK "\xEF\xBF\xBD"

}  // namespace

// What names read as, and that each comes back as the same bytes.
TEST(FileNames, TextOfNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain.txt", "plain.txt"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},  // valid UTF-8
      {"r\xE9sum\xE9.txt", "r" MARK "E9sum" MARK "E9.txt"},                                     // Latin-1
      {"\xFF\x80", MARK "FF" MARK "80"},                       // no lead byte / a stray continuation
      {"a\xE2\x82", "a" MARK "E2" MARK "82"},                  // a character cut short
      {"\xC0\xAF", MARK "C0" MARK "AF"},                       // an overlong '/' stays two bytes
      {"\xED\xA0\x80", MARK "ED" MARK "A0" MARK "80"},         // a surrogate
      {"\xF4\x90\x80\x80", MARK "F4" MARK "90" MARK "80" MARK "80"},  // above U+10FFFF
      // A valid name that holds the mark, even one that looks like an
      // escape: the mark is escaped itself, so it never stands for itself.
      {"r" MARK "E9", "r" MARK "EF" MARK "BF" MARK "BDE9"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(text, nameText(bytes)) << bytes;
    EXPECT_EQ(bytes, nameBytes(text)) << text;
    EXPECT_TRUE(validUtf8(nameText(bytes))) << bytes;
  }
  // The escaped form of the Latin-1 name and the valid name that spells it
  // out have different texts.
  EXPECT_NE(nameText("r\xE9"), nameText("r" MARK "E9"));
}

// Every name of up to two bytes, and many longer ones: the text is valid
// UTF-8, gives the bytes back, and no two names share a text.
TEST(FileNames, EveryByteSequenceComesBackAndNoTwoShareAText) {
  std::vector<std::string> names;
  for (int a = 1; a < 256; ++a) {
    names.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 1; b < 256; ++b) names.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  std::mt19937 random(7);
  // Bytes drawn mostly from the high half and the mark's own bytes, where
  // the escapes and the characters meet.
  const std::string pool = "\xEF\xBF\xBD\x80\xC3\xA9\xE2\x82\xAC\xF0\x9F\xFF" "EF9A/.";
  for (int i = 0; i < 50000; ++i) {
    std::string name(1 + random() % 12, ' ');
    for (char& c : name) c = pool[random() % pool.size()];
    names.push_back(name);
  }
  std::map<std::string, std::string> byText;
  for (const std::string& bytes : names) {
    const std::string text = nameText(bytes);
    ASSERT_EQ(bytes, nameBytes(text)) << text;
    ASSERT_TRUE(validUtf8(text)) << text;
    const auto [it, added] = byText.emplace(text, bytes);
    ASSERT_TRUE(added || it->second == bytes) << text;
  }
}

// Text that no name gives is taken as it stands: in particular an escape
// never makes a separator, a dot or a NUL.
TEST(FileNames, OnlyEscapesOfHighBytesAreDecoded) {
  for (const std::string text : {MARK "2F", MARK "2E", MARK "00", MARK "7F", MARK "e9", MARK "E", MARK, MARK "G0"})
    EXPECT_EQ(text, nameBytes(text));
}

// The files of platform/ take names as text and the system sees the bytes:
// a folder and a file with Latin-1 names are made, listed, read, linked to
// and renamed through their texts.
TEST(FileNames, FilesAreReachedThroughTheirText) {
  TempDir dir;
  const std::string folderBytes = dir.file("caf\xE9-folder");
  const std::string folder = nameText(folderBytes);
  ASSERT_TRUE(makeDirectory(folder).ok());
  ASSERT_EQ(0, ::access(folderBytes.c_str(), F_OK));
  const std::string file = folder + "/r" MARK "E9sum" MARK "E9.txt";
  ASSERT_TRUE(writeFileAtomic(file, "bytes").ok());
  EXPECT_EQ("bytes", vorn::test::readFile(folderBytes + "/r\xE9sum\xE9.txt"));
  std::string read;
  EXPECT_TRUE(readWholeFile(file, read).ok());
  EXPECT_EQ("bytes", read);
  EXPECT_TRUE(statPath(file).isRegular);

  // A valid name that looks like an escape is a different file.
  vorn::test::writeFile(folderBytes + "/r" MARK "E9sum" MARK "E9.txt", "valid");
  std::vector<DirEntry> entries;
  ASSERT_TRUE(listDirectory(folder, entries).ok());
  std::map<std::string, std::string> listed;
  for (const DirEntry& e : entries) ASSERT_TRUE(readWholeFile(folder + "/" + e.name, listed[e.name]).ok());
  EXPECT_EQ((std::map<std::string, std::string>{
                {"r" MARK "E9sum" MARK "E9.txt", "bytes"},
                {"r" MARK "EF" MARK "BF" MARK "BDE9sum" MARK "EF" MARK "BF" MARK "BDE9.txt", "valid"}}),
            listed);

  const std::string link = folder + "/l" MARK "FF";
  ASSERT_EQ(0u, makeSymbolicLink("r" MARK "E9sum" MARK "E9.txt", link));
  std::string target;
  ASSERT_EQ(0u, readSymbolicLink(link, target));
  EXPECT_EQ("r" MARK "E9sum" MARK "E9.txt", target);
  EXPECT_EQ("bytes", vorn::test::readFile(folderBytes + "/l\xFF"));

  ASSERT_TRUE(renamePath(file, folder + "/" MARK "A0").ok());
  EXPECT_EQ("bytes", vorn::test::readFile(folderBytes + "/\xA0"));
  ASSERT_EQ(0u, removeTree(folder));
  EXPECT_NE(0, ::access(folderBytes.c_str(), F_OK));
}
