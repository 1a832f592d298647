// The upgrade packages in this process: unpacking that stays inside its
// folder, the signature check, the download cache and the refusal of error
// pages, and the swap of one program with its roll-back.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/control/upgrade/program_swap.h"
#include "engine/control/upgrade/upgrade_package.h"
#include "engine/foundation/keys/upgrade_signature.h"
#include "engine/foundation/log/logger.h"
#include "platform/fault_seam.h"
#include "platform/fs/files.h"
#include "engine/control/upgrade/upgrade_fixture.h"

using namespace vorn;
using vorn::test::TempDir;
using vorn::test::ZipEntry;

namespace {

// The mode of a symbolic link; the bytes of such an entry are the path it points to.
constexpr unsigned kLink = 0120777;

struct UnsafeCase {
  const char* what;
  ZipEntry entry;
};

// Each bad entry must refuse the whole archive with the same code, before the first file is
// written.
TEST(Unzip, RefusesEveryEntryThatWouldLeaveTheFolderAndWritesNothing) {
  const UnsafeCase cases[] = {
      {"parent", {"../escaped", "x"}},
      {"nested parent", {"inner/../../escaped", "x"}},
      {"absolute", {"/tmp/escaped-by-zip", "x"}},
      {"link", {"inner/link", "/etc/passwd", kLink}},
  };
  for (const UnsafeCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string archive = dir.file("a.zip");
    // A safe entry first: nothing of the archive may be written.
    vorn::test::writeFile(archive, vorn::test::makeZip({{"inner/fine.txt", "fine"}, c.entry}));
    EXPECT_EQ(kUnzipUnsafeEntry, unzip_archive(archive, dir.file("target")));
    EXPECT_FALSE(platform::pathExists(dir.file("target/inner")));
    // Both parent cases lead here: target/../escaped and target/inner/../../escaped are the same
    // path beside the target.
    EXPECT_FALSE(platform::pathExists(dir.file("escaped")));
  }
}

TEST(Unzip, UnpacksFoldersAndKeepsProgramsExecutable) {
  TempDir dir;
  const std::string archive = dir.file("a.zip");
  vorn::test::writeFile(archive, vorn::test::makeZip({{"64_bit/tool", "#!/bin/sh\n", 0100755}, {"doc/a.txt", "a"}}));
  ASSERT_EQ(kUnzipDone, unzip_archive(archive, dir.file("out")));
  EXPECT_EQ("a", vorn::test::readFile(dir.file("out/doc/a.txt")));
  EXPECT_EQ(0755u, platform::statPath(dir.file("out/64_bit/tool")).mode & 0777);
  EXPECT_EQ(kUnzipNoArchive, unzip_archive(dir.file("missing.zip"), dir.file("out")));
  // zip_close leaves no file for an archive without entries, so makeZip has no package to read
  // back; every answer but done is accepted.
  vorn::test::writeFile(dir.file("empty.zip"), vorn::test::makeZip({}));
  EXPECT_NE(kUnzipDone, unzip_archive(dir.file("empty.zip"), dir.file("out")));
}

// The entry's name is harmless by itself; the way out is the link on disk, which would lead
// inner/planted into the other folder. A check of names alone would miss it.
TEST(Unzip, DoesNotFollowALinkAlreadyInTheTarget) {
  TempDir dir, elsewhere;
  ASSERT_TRUE(platform::makeDirectory(dir.file("out")).ok());
  ASSERT_EQ(0, vorn::test::runShell("ln -s " + vorn::test::shellQuote(elsewhere.path()) + " " +
                                    vorn::test::shellQuote(dir.file("out/inner"))));
  vorn::test::writeFile(dir.file("a.zip"), vorn::test::makeZip({{"inner/planted", "x"}}));
  EXPECT_NE(kUnzipDone, unzip_archive(dir.file("a.zip"), dir.file("out")));
  EXPECT_FALSE(platform::pathExists(elsewhere.file("planted")));
}

// Joins a real download server, a signing key and the settings of one run. The server is up once
// the fixture is constructed, so SetUp can put its certificate and address into the environment
// and the settings. Calls that pass the same Settings count as one run, which is what the
// fetch-once test relies on.
class Packages : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VORN_CA_SOURCE", server.caFile().c_str(), 1);
    vorn::test::writeFile(dir.file("upgrade.pem"), signer.publicPem());
    s.config.path = dir.path();
    s.config.baseName = "vorn";
    s.config.upgradekey = dir.file("upgrade.pem");
    s.config.upgradeserver = server.host();
    ASSERT_TRUE(platform::makeDirectory(dir.file("work")).ok());
  }
  void TearDown() override {
    unsetenv("VORN_CA_SOURCE");
  }
  void publishSigned(const std::string& name, const std::string& bytes) {
    server.publish(name, bytes);
    // The signature covers the bytes of the ZIP file as served and lies beside it under the name
    // plus .sig.
    server.publish(name + ".sig", signer.sign(bytes));
  }
  int download(const std::string& name) { return downloadIn(s, name); }
  int downloadIn(Settings& run, const std::string& name) {
    std::string error;
    return download_and_unzip(run, dir.file("work"), name, upgradeUrl(run.config, name), error);
  }

  TempDir dir;
  vorn::test::UpgradeServer server;
  vorn::test::Signer signer;
  Settings s;
};

TEST_F(Packages, TheSamePackageTwiceInOneRunIsFetchedOnce) {
  publishSigned("p.zip", vorn::test::makeZip({{"WWW/index.html", "new"}}));
  EXPECT_EQ(kPackageUnpacked, download("p.zip"));
  EXPECT_EQ("new", vorn::test::readFile(dir.file("work/WWW/index.html")));
  EXPECT_EQ(kPackageUnchanged, download("p.zip"));
  EXPECT_EQ(1, server.count("GET /p.zip 200")) << server.requests();
  // What a run took is its own: the next run of the process takes it again.
  Settings next;
  next.config = s.config;
  EXPECT_EQ(kPackageUnpacked, downloadIn(next, "p.zip"));
  EXPECT_EQ(2, server.count("GET /p.zip 200")) << server.requests();
}

// Only the signature is published, so the package itself is answered with 404. The body of that
// answer must not stay behind under the package's name.
TEST_F(Packages, AnErrorPageIsNeverTakenAsAPackage) {
  server.publish("p.zip.sig", "whatever");
  EXPECT_EQ(kPackageTransferFailed, download("p.zip"));
  EXPECT_FALSE(platform::pathExists(dir.file("work/p.zip")));
  EXPECT_EQ(1, server.count("GET /p.zip 404")) << server.requests();
}

// The first signature comes from the right key but covers other bytes. Only the signature is then
// replaced: had the refused package been remembered as already fetched, the second call would say
// unchanged instead of unpacked.
TEST_F(Packages, ARefusedPackageIsFetchedAgainAtTheNextCheck) {
  const std::string package = vorn::test::makeZip({{"WWW/index.html", "new"}});
  server.publish("p.zip", package);
  server.publish("p.zip.sig", signer.sign(package + "tampered"));
  EXPECT_EQ(kPackageRefused, download("p.zip"));
  EXPECT_FALSE(platform::pathExists(dir.file("work/WWW")));
  server.publish("p.zip.sig", signer.sign(package));
  EXPECT_EQ(kPackageUnpacked, download("p.zip"));
}

// One good signature is followed by four refusals: another key's signature, an empty one, no key
// in the settings, and a key of another type. The package text stays the same, so each refusal
// comes from the signature or the key.
TEST_F(Packages, SignaturesVerifyOnlyAgainstAnEd25519KeyOfTheSettings) {
  const std::string package = "bytes of a package";
  std::string why;
  EXPECT_TRUE(verify_package_signature(s.config, package, signer.sign(package), why)) << why;
  vorn::test::Signer other;
  EXPECT_FALSE(verify_package_signature(s.config, package, other.sign(package), why));
  EXPECT_FALSE(verify_package_signature(s.config, package, "", why));
  s.config.upgradekey.clear();
  EXPECT_FALSE(verify_package_signature(s.config, package, signer.sign(package), why));
  EXPECT_NE(std::string::npos, why.find("no upgrade public key")) << why;
  // A well-formed public key on the P-256 curve: it is valid PEM but no Ed25519 key, so signer's
  // signature cannot fit it.
  ASSERT_EQ(0, vorn::test::runShell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 2>/dev/null"
                                    " | openssl pkey -pubout -out " +
                                    vorn::test::shellQuote(dir.file("ec.pem")) + " 2>/dev/null"));
  s.config.upgradekey = dir.file("ec.pem");
  EXPECT_FALSE(verify_package_signature(s.config, package, signer.sign(package), why));
}

// A rename that fails whenever it would give the installed name.
std::string g_blockedTarget;
// A plain function cannot capture the test's data, so the blocked name comes through the global.
// Other renames go to the real call, which lets a swap get as far as putting the new program in
// place.
int renameExceptToBlocked(const char* from, const char* to) {
  if (g_blockedTarget == to) {
    errno = EACCES;
    return -1;
  }
  return platform::realSystemCalls().rename(from, to);
}

// Starts each test with "first" installed and no new program staged; a test stages one by writing
// swap.source. Log lines are collected in messages through a sink that captures this, so TearDown
// must remove it before the fixture is gone.
class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::makeDirectory(dir.file("zupgrade")).ok());
    swap = {dir.file("vorn"), dir.file("new-vorn"), dir.file("zupgrade/vorn.old"), dir.file("zupgrade/vorn.old2"),
            "engine"};
    vorn::test::writeFile(swap.installed, "first");
    // A session log of this test's own, so that lines reach the sink.
    setenv("VORN_PROGRAM_FOLDER", dir.path().c_str(), 1);
    setenv("VORN_EVENTLOG_FILE", dir.file("events.txt").c_str(), 1);
    ASSERT_TRUE(createLogMutex());
    setSessionLogPath(dir.file("session.html"));
    setLogHeaderPending(true);
    setMessageSink([this](int level, const std::string& text, const std::string&, uint32_t) {
      std::lock_guard<std::mutex> lock(messagesLock);
      // The level comes first on each line, so a search for "2 Failed to restore" checks the level
      // as well as the text.
      messages += std::to_string(level) + " " + text + "\n";
      return 0;
    });
  }
  void TearDown() override {
    setMessageSink(nullptr);
    setSessionLogPath("");
    setLogHeaderPending(true);
    closeLogMutex();
    unsetenv("VORN_EVENTLOG_FILE");
    unsetenv("VORN_PROGRAM_FOLDER");
  }

  TempDir dir;
  ProgramSwap swap;
  std::mutex messagesLock;
  std::string messages;
};

// After "second", installed holds second and old holds first. After "third", installed holds
// third, old holds second and old2 holds first.
TEST_F(Swap, EachUpgradeKeepsTheTwoPreviousPrograms) {
  for (const char* next : {"second", "third"}) {
    vorn::test::writeFile(swap.source, next);
    ASSERT_EQ(kSwapDone, swap_program(swap));
  }
  EXPECT_EQ("third", vorn::test::readFile(swap.installed));
  EXPECT_EQ(0755u, platform::statPath(swap.installed).mode & 0777);
  EXPECT_EQ("second", vorn::test::readFile(swap.old));
  EXPECT_EQ("first", vorn::test::readFile(swap.old2));
}

// swap.source was never written, so the swap must stop before it moves the installed program.
TEST_F(Swap, AMissingNewProgramChangesNothing) {
  EXPECT_EQ(kSwapNotStaged, swap_program(swap));
  EXPECT_EQ("first", vorn::test::readFile(swap.installed));
  EXPECT_FALSE(platform::pathExists(swap.old));
}

// The new program's move into place and the roll-back both need the installed name, so blocking it
// fails both. Each program then stays where it last was: the old one in zupgrade, the new one
// under the .upgrade name.
TEST_F(Swap, AFailedRollBackIsAnErrorThatSaysWhereEachProgramIs) {
  vorn::test::writeFile(swap.source, "second");
  platform::SystemCalls table = platform::realSystemCalls();
  table.rename = renameExceptToBlocked;
  g_blockedTarget = swap.installed;
  int rc;
  {
    platform::SystemCallsOverride failing(table);
    rc = swap_program(swap);
  }
  g_blockedTarget.clear();
  EXPECT_EQ(kSwapRollBackFailed, rc);
  EXPECT_FALSE(platform::pathExists(swap.installed));
  EXPECT_EQ("first", vorn::test::readFile(swap.old));
  EXPECT_EQ("second", vorn::test::readFile(swap.installed + ".upgrade"));
  EXPECT_NE(std::string::npos, messages.find("2 Failed to restore engine [" + swap.installed + "]")) << messages;
}

TEST_F(Swap, ANewProgramThatCannotTakeItsPlaceIsRolledBack) {
  vorn::test::writeFile(swap.source, "second");
  // Only the third rename fails, the one that would put the new program in place; bringing the old
  // one back works, unlike in the test above.
  platform::FailNthCall failing(platform::SystemCall::kRename, 3, EACCES);
  EXPECT_EQ(kSwapRolledBack, swap_program(swap));
  EXPECT_EQ("first", vorn::test::readFile(swap.installed));
  EXPECT_FALSE(platform::pathExists(swap.installed + ".upgrade"));
}

}  // namespace
