// Digests and identifiers, checked against values computed outside the code
// with printf, iconv and sha256sum.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "engine/foundation/keys/digests.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/db_test_support.h"
#include "platform/fault_seam.h"

namespace vorn {
namespace {

using test::runShell;
using test::shellQuote;
using test::TempDir;

// sha256sum of the text's UTF-16LE bytes (upper-cased first when asked).
std::string shellDigestHex(const std::string& text, bool upper) {
  std::string out;
  // printf '%s' adds no newline and leaves backslashes and percent signs in the text alone. Under
  // LC_ALL=C, tr changes only the ASCII letters a-z, so the bytes of "ü" pass through unchanged.
  // The cut drops the file name that sha256sum prints after its 64 digits.
  std::string cmd = "printf '%s' " + shellQuote(text) + (upper ? " | LC_ALL=C tr a-z A-Z" : "") +
                    " | iconv -f UTF-8 -t UTF-16LE | sha256sum | cut -c1-64";
  EXPECT_EQ(runShell(cmd, &out), 0);
  return out.substr(0, 64);
}

// The identifier from the hex text: its last 16 digits, big-endian.
int64_t idFromHex(const std::string& hex) {
  // Digit 48 is where byte 24 of the digest starts. The parse is unsigned because a value with the
  // top bit set would be out of range for stoll; the cast then makes it negative, so
  // "8000000000000001" becomes -9223372036854775807.
  return static_cast<int64_t>(std::stoull(hex.substr(48, 16), nullptr, 16));
}

TEST(Digests, StringIdentifiersMatchOutsideComputation) {
  const struct {
    const char* text;
    IDCase mode;
  } cases[] = {
      {"", kIDExactCase},
      {"/home/anna/Documents/report.txt", kIDExactCase},
      {"/home/anna/Documents/report.txt", kIDUpperCase},
      {"/srv/daten/Grüße – 日本語 😀/", kIDExactCase},
      {"/srv/daten/Grüße/", kIDUpperCase},  // only a-z change case
      {"Microsoft Exchange Writer", kIDUpperCase},
      {"1", kIDExactCase},                  // its identifier is negative
  };
  for (const auto& c : cases) {
    std::string hex = shellDigestHex(c.text, c.mode == kIDUpperCase);
    // Starts at a value other than 0, the one the invalid-text test expects after a failure.
    int64_t id = 1;
    Digest d{};
    ASSERT_EQ(stringToID64(c.text, c.mode, id, &d), 0) << c.text;
    EXPECT_EQ(digestToHex(d), hex) << c.text;
    EXPECT_EQ(id, idFromHex(hex)) << c.text;
    EXPECT_EQ(id, digestToID64(d));
  }
  // A negative identifier shows that the top bit of the eight bytes is kept as the sign, not
  // masked off.
  int64_t negative = 0;
  stringToID64("1", kIDExactCase, negative);
  EXPECT_LT(negative, 0);
  // The empty text is hashed over zero bytes.
  EXPECT_EQ(shellDigestHex("", false), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digests, PathsDifferingOnlyInCaseKeepTwoIdentifiers) {
  int64_t lower = 0, upper = 0, folder = 0, folderSlash = 0;
  ASSERT_EQ(pathID64("/data/Report.txt", upper), 0);
  ASSERT_EQ(pathID64("/data/report.txt", lower), 0);
  EXPECT_NE(lower, upper);
  // Texts that are not paths may fold case on purpose.
  int64_t a = 0, b = 0;
  stringToID64("System Writer", kIDUpperCase, a);
  stringToID64("SYSTEM WRITER", kIDUpperCase, b);
  EXPECT_EQ(a, b);
  ASSERT_EQ(folderID64("/data", folder), 0);
  ASSERT_EQ(folderID64("/data/", folderSlash), 0);
  EXPECT_EQ(folder, folderSlash);
  // Both spellings are hashed with the closing slash, so "/data" as a folder differs from "/data"
  // as a plain path.
  EXPECT_EQ(folder, idFromHex(shellDigestHex("/data/", false)));
}

TEST(Digests, InvalidUtf8GivesNoIdentifier) {
  // The identifier and the digest start out non-zero, so the zeros expected below must have been
  // written by the failing call.
  int64_t id = 5;
  Digest d;
  d.fill(1);
  // The byte 0xff occurs nowhere in valid UTF-8, so the text has no UTF-16 form to hash.
  EXPECT_EQ(stringToID64(std::string("bad\xff", 4), kIDExactCase, id, &d), 1113);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(d, Digest{});
}

TEST(Digests, IdentifierIsTheLastEightBytesBigEndian) {
  Digest d{};
  // Byte 24 is the highest of the identifier and byte 31 the lowest.
  d[24] = 0x80;
  d[31] = 0x01;
  EXPECT_EQ(digestToID64(d), static_cast<int64_t>(0x8000000000000001ULL));
  d[0] = 0x01;  // i1 is little-endian
  d[7] = 0x80;
  DigestWords w = digestToWords(d);
  EXPECT_EQ(w[0], static_cast<int64_t>(0x8000000000000001ULL));
  // The same bytes 24 to 31 read in the other order: 0x80 is now the lowest byte and 0x01 the
  // highest, so the fourth word differs from the identifier.
  EXPECT_EQ(w[3], static_cast<int64_t>(0x0100000000000080ULL));
  EXPECT_EQ(wordsToDigest(w), d);
}

TEST(Digests, BufferDigestsMatchSha256sum) {
  std::string data(100000, '\0');
  // The cast keeps the low eight bits; as 7 is odd, each run of 256 bytes holds every byte value
  // once, zero included.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  TempDir dir;
  test::writeFile(dir.file("b"), data);
  std::string hex;
  runShell("sha256sum " + shellQuote(dir.file("b")) + " | cut -c1-64", &hex);
  Digest d{}, l{};
  // These two return 1 on success, whereas stringToID64 and sha256File return 0.
  EXPECT_EQ(sha256Digest(data.data(), static_cast<uint32_t>(data.size()), d), 1);
  EXPECT_EQ(sha256DigestLong(data.data(), data.size(), l), 1);
  EXPECT_EQ(digestToHex(d) + "\n", hex);
  EXPECT_EQ(d, l);
}

TEST(Digests, FileDigestLeavesOutTheFirst19Bytes) {
  TempDir dir;
  const struct {
    std::string content;
    int result;
    const char* hashedByShell;  // what sha256sum is given; null: zero digest
  } cases[] = {
      {"", 0, nullptr},
      {"short", 0, ""},
      {std::string(19, 'a'), 0, ""},
      {std::string(19, 'a') + "Z", 0, "Z"},
      {std::string(19, 'a') + std::string(5 * 1024 * 1024, 'q'), 0, "big"},  // crosses the 4 MiB pieces
  };
  for (const auto& c : cases) {
    std::string path = dir.file("f");
    test::writeFile(path, c.content);
    Digest d;
    d.fill(9);
    EXPECT_EQ(sha256File(path, d), c.result);
    // Only null or not null counts here; the other strings are labels. An empty file gives the
    // zero digest, while "short" gives the digest of zero bytes.
    if (!c.hashedByShell) {
      EXPECT_EQ(d, Digest{});
      continue;
    }
    std::string hex;
    // tail counts from 1, so +20 starts right after the 19 bytes left out.
    runShell("tail -c +20 " + shellQuote(path) + " | sha256sum | cut -c1-64", &hex);
    EXPECT_EQ(digestToHex(d) + "\n", hex) << c.content.size();
  }
  Digest d;
  // A missing file also returns 0, so only the zero digest tells it from a file that was hashed.
  EXPECT_EQ(sha256File(dir.file("missing"), d), 0);
  EXPECT_EQ(d, Digest{});

  // A link is measured and read as what it names.
  test::writeFile(dir.file("empty"), "");
  ASSERT_EQ(::symlink(dir.file("empty").c_str(), dir.file("to-empty").c_str()), 0);
  // "f" still holds the last case, 19 bytes and 5 MiB.
  ASSERT_EQ(::symlink(dir.file("f").c_str(), dir.file("to-f").c_str()), 0);
  d.fill(9);
  // The link's own size is the length of its target's path, so measuring the link itself would not
  // find an empty file.
  EXPECT_EQ(sha256File(dir.file("to-empty"), d), 0);
  EXPECT_EQ(d, Digest{});
  Digest direct, viaLink;
  ASSERT_EQ(sha256File(dir.file("f"), direct), 0);
  ASSERT_EQ(sha256File(dir.file("to-f"), viaLink), 0);
  EXPECT_EQ(viaLink, direct);
}

// A read that fails after the first piece is no digest of a shorter file.
TEST(Digests, FileReadErrorIsNoDigest) {
  TempDir dir;
  test::writeFile(dir.file("f"), std::string(3 << 20, 'x'));
  Digest d;
  d.fill(7);
  {
    // The fault lives only within these braces; the same file must then hash normally, which ties
    // the -2 to the failed read.
    platform::FailNthCall fault(platform::SystemCall::kRead, 3, EIO);
    EXPECT_EQ(sha256File(dir.file("f"), d), -2);
  }
  EXPECT_EQ(sha256File(dir.file("f"), d), 0);
}

}  // namespace
}  // namespace vorn
