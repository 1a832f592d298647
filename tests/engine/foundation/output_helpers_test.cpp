// base64 files, hexadecimal dumps and registry texts.
#include <gtest/gtest.h>

#include <cerrno>

#include "engine/foundation/text/output_helpers.h"
#include "engine/foundation/config/registry_string.h"
#include "foundation_test_helpers.h"
#include "platform/fault_seam.h"
#include "platform/standins/registry.h"
#include "support/test_support.h"

using namespace vorn;
using vorn::test::TempDir;

// A line holds 72 characters, which is 54 input bytes at four characters for three bytes, and ends
// with CR LF.
TEST(Base64File, LineLayoutMatchesTheBase64Tool) {
  TempDir d;
  struct Row {
    size_t size;
    size_t lines;
    std::string expected;  // when it is short enough to state
  };
  // The sizes sit around the line edge: 54 bytes fill one line, 55 need a second and 108 fill two.
  // 100000 / 54 is 1851.9, hence 1852 lines.
  const Row rows[] = {{0, 0, ""},           {1, 1, "AQ==\r\n"},  {2, 1, "AQg=\r\n"}, {3, 1, "AQgP\r\n"},
                      {54, 1, ""},          {55, 2, ""},         {108, 2, ""},       {100000, 1852, ""}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    std::string data(r.size, '\0');
    // The data starts 1, 8, 15, which gives the "AQgP" of the three-byte row.
    for (size_t i = 0; i < r.size; ++i) data[i] = static_cast<char>((i * 7 + 1) & 0xFF);
    vorn::test::writeFile(d.file("in"), data);
    ASSERT_EQ(0, base64EncodeFile(d.file("in"), d.file("out")));
    std::string ours = vorn::test::readFile(d.file("out"));
    // An empty text means that none is stated, so those rows, size 0 included, rest on the tool's
    // output below.
    if (!r.expected.empty()) {
      EXPECT_EQ(r.expected, ours);
    }
    std::string theirs;
    // The tool ends its lines with LF alone, so sed adds the CR.
    ASSERT_EQ(0, vorn::test::runShell("base64 -w 72 '" + d.file("in") + "' | sed 's/$/\\r/'", &theirs));
    EXPECT_EQ(theirs, ours);
    size_t lines = 0;
    for (size_t at = ours.find("\r\n"); at != std::string::npos; at = ours.find("\r\n", at + 2)) ++lines;
    EXPECT_EQ(r.lines, lines);
    if (r.size == 54) {
      EXPECT_EQ(74u, ours.size());
    }
  }
}

// The codes tell the stages apart: -1 for an input that cannot be opened, -2 for the output, -3
// for reading.
TEST(Base64File, Failures) {
  TempDir d;
  vorn::test::writeFile(d.file("in"), "abc");
  EXPECT_EQ(-1, base64EncodeFile(d.file("missing"), d.file("out")));
  EXPECT_EQ(-2, base64EncodeFile(d.file("in"), d.file("no/such/out")));
  EXPECT_EQ(-3, base64EncodeFile(d.path(), d.file("out")));  // a folder cannot be read
  // Makes the first read of the input fail with EIO. Taken for the end of the file, it would pass
  // as a successful but empty result.
  platform::FailNthCall noRead(platform::SystemCall::kRead, 1, EIO, "in");
  EXPECT_EQ(-3, base64EncodeFile(d.file("in"), d.file("out")));  // a failed read is not the end of the file
}

TEST(PrintHex, TwoLowerCaseDigitsPerByte) {
  // 0x80 and 0xFF would print as "ffffff80" and "ffffffff" if a byte were widened with its sign.
  // The fourth byte lies beyond the length of 3 and must not appear.
  const unsigned char bytes[] = {0x7F, 0x80, 0xFF, 0x00};
  std::string out = vorn::test::captureOutput([&] { printHex("key", bytes, 3); });
  EXPECT_EQ("key : 7f80ff\n", out);
  EXPECT_EQ("empty : \n", vorn::test::captureOutput([&] { printHex("empty", bytes, 0); }));
}

TEST(RegistryString, TextsDwordsAndMissingKeys) {
  TempDir d;
  platform::setRegistryFile(d.file("vorn.reg"));
  ASSERT_EQ(0u, platform::regSetString("SOFTWARE\\Profiles", "Folder", "/home/users"));
  ASSERT_EQ(0u, platform::regSetDword("SOFTWARE\\Profiles", "Count", 4));
  std::string value;
  EXPECT_EQ(0, readRegistryString(value, RegistryRoot::LocalMachine, "SOFTWARE\\Profiles", "Folder"));
  EXPECT_EQ("/home/users", value);
  std::string out = vorn::test::captureOutput([&] {
    // The value exists but is a number, which is answered like a missing one.
    EXPECT_EQ(1, readRegistryString(value, RegistryRoot::LocalMachine, "SOFTWARE\\Profiles", "Count"));
    EXPECT_EQ(1, readRegistryString(value, RegistryRoot::LocalMachine, "SOFTWARE\\Profiles", "Missing"));
  });
  EXPECT_EQ("", out);  // a missing or non-text value prints nothing
  out = vorn::test::captureOutput([&] {
    // Here the key itself is absent, and that does print a message.
    EXPECT_EQ(1, readRegistryString(value, RegistryRoot::CurrentUser, "SOFTWARE\\Nothing", "Folder"));
  });
  EXPECT_EQ(
      "ERROR retrieving registry key [HKEY_CURRENT_USER\\SOFTWARE\\Nothing\\Folder], msdn error code:2, "
      "RegOpenKeyEx() return code:2\n",
      out);
  // The registry file is a setting of the whole process, so it is cleared before the temporary
  // folder goes out of use.
  platform::setRegistryFile("");
}
