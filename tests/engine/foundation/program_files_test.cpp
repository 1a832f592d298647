/*
 * Checks the files placed in the program folder: two legal texts in UTF-16 and a copy of a CA
 * bundle. The tests write a file, change it by hand and write again, because the rules differ in
 * what a second call may replace. LEGAL.TXT is written anew, an existing LICENSE.TXT is kept, and
 * the bundle copy follows its source by content.
 */
#include "engine/foundation/config/program_files.h"

#include <gtest/gtest.h>

#include "platform/fs/files.h"
#include "support/test_support.h"

using namespace vorn;
using vorn::test::TempDir;

class ProgramFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder and base name must be set before any call, since the target paths come from them;
    // "vorn" gives the bundle copy the name vorn.crt.
    settings_.config.path = dir_.path();
    settings_.config.baseName = "vorn";
  }
  // The file's text as iconv reads it (UTF-16 with its byte-order mark).
  std::string decoded(const std::string& name) {
    // Uses EXPECT because a helper that returns a value cannot contain a fatal ASSERT.
    std::string out;
    EXPECT_EQ(0, vorn::test::runShell("iconv -f UTF-16 -t UTF-8 '" + dir_.file(name) + "'", &out));
    return out;
  }
  // The source lives in a folder of its own, so that source and copy are separate files.
  TempDir dir_, source_;
  Settings settings_;
};

TEST_F(ProgramFiles, LegalTextsAreUtf16AndTheUsersLicenseSurvives) {
  ASSERT_EQ(0, writeLegalTexts(settings_.config));
  for (const char* name : {"LEGAL.TXT", "LICENSE.TXT"})
    EXPECT_EQ("\xFF\xFE", vorn::test::readFile(dir_.file(name)).substr(0, 2)) << name;
  EXPECT_EQ(legalNotices(), decoded("LEGAL.TXT"));
  // The license file is the agreement followed directly by the same notices.
  EXPECT_EQ(std::string(endUserAgreement()) + std::string(legalNotices()), decoded("LICENSE.TXT"));
  EXPECT_NE(std::string::npos, legalNotices().find("OpenSSL"));

  vorn::test::writeFile(dir_.file("LEGAL.TXT"), "edited");
  vorn::test::writeFile(dir_.file("LICENSE.TXT"), "edited");
  ASSERT_EQ(0, writeLegalTexts(settings_.config));
  EXPECT_EQ(legalNotices(), decoded("LEGAL.TXT"));
  EXPECT_EQ("edited", vorn::test::readFile(dir_.file("LICENSE.TXT")));
}

TEST_F(ProgramFiles, CaBundleFollowsTheSourceByContent) {
  std::string source = source_.file("ca.crt");
  std::string copy = caBundlePath(settings_.config);
  EXPECT_EQ(dir_.file("vorn.crt"), copy);
  vorn::test::writeFile(source, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(static_cast<int64_t>(vorn::test::readFile(source).size()), caBundleLength(source));

  EXPECT_EQ(kCaBundleMissing, caBundleState(settings_.config, source));
  ASSERT_EQ(0, writeCABundle(settings_.config, source));
  EXPECT_EQ(vorn::test::readFile(source), vorn::test::readFile(copy));
  EXPECT_EQ(kCaBundleCurrent, caBundleState(settings_.config, source));

  // The same content is kept as it is (the file is not even rewritten).
  uint64_t inode = platform::statPath(copy).inode;
  ASSERT_EQ(0, writeCABundle(settings_.config, source));
  EXPECT_EQ(inode, platform::statPath(copy).inode);

  // A copy of the right size but other content is replaced.
  vorn::test::writeFile(copy, "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----\n");
  // "BBBB" is as long as "AAAA", so a comparison of sizes alone would take the copy for current.
  EXPECT_EQ(kCaBundleDiffers, caBundleState(settings_.config, source));
  ASSERT_EQ(0, writeCABundle(settings_.config, source));
  EXPECT_EQ(vorn::test::readFile(source), vorn::test::readFile(copy));

  // Without a source the copy stays untouched.
  EXPECT_EQ(kCaBundleNoSource, caBundleState(settings_.config, source_.file("none")));
  // A missing source is answered with 2, and the last good copy remains usable.
  EXPECT_EQ(2, writeCABundle(settings_.config, source_.file("none")));
  EXPECT_EQ(vorn::test::readFile(source), vorn::test::readFile(copy));
}

TEST_F(ProgramFiles, SystemBundleIsTheDefaultSource) {
  // Without an argument the system's own bundle is the source, so this test needs that package
  // installed.
  ASSERT_GT(caBundleLength(), 0) << "the ca-certificates package provides " << kSystemCABundle;
  ASSERT_EQ(0, writeCABundle(settings_.config));
  EXPECT_EQ(vorn::test::readFile(kSystemCABundle), vorn::test::readFile(caBundlePath(settings_.config)));
}
