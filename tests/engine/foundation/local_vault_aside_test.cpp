// The take-over's step that keeps the local vault's database aside: the
// database goes only once its copy stands.
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/catalogue/local_vault_aside.h"
#include "platform/fault_seam.h"
#include "platform/fs/files.h"
#include "support/test_support.h"

namespace vorn {
namespace {

using platform::FailNthCall;
using platform::SystemCall;
using test::readFile;
using test::TempDir;
using test::writeFile;

// The Error lines logged while the object lives, into a session log in the
// folder (lines are written only while there is one).
class ErrorLines {
 public:
  explicit ErrorLines(const TempDir& folder) {
    setSessionLogPath(folder.file("session.html"));
    setMessageSink([this](int level, const std::string& text, const std::string&, uint32_t) {
      std::lock_guard<std::mutex> g(lock_);
      if (level == kLogError) lines_.push_back(text);
      return 0;
    });
  }
  ~ErrorLines() {
    setMessageSink(nullptr);
    setSessionLogPath("");
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// A copy that cannot be written, flushed or named leaves the database where it was
// and says so as an Error; a copy that stands replaces it.
TEST(LocalVaultDatabaseAside, TheDatabaseGoesOnlyOnceItsCopyStands) {
  struct Case {
    const char* name;
    SystemCall call;
    int err;  // 0: no failure
  };
  const Case cases[] = {
      {"copy made", SystemCall::kWrite, 0},
      {"copy not written", SystemCall::kWrite, EIO},
      {"copy not flushed", SystemCall::kFsync, EIO},
      {"copy not named", SystemCall::kRename, EIO},
      {"disk full", SystemCall::kWrite, ENOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    const std::string db = folder.file("vault0000.db"), before = db + ".before";
    writeFile(db, "the local vault's blocks");
    Settings s;
    ErrorLines errors(folder);
    if (c.err == 0) {
      setLocalVaultDatabaseAside(s.catalogues, folder.path(), 1);
      EXPECT_FALSE(platform::pathExists(db));
      EXPECT_EQ(readFile(before), "the local vault's blocks");
      EXPECT_TRUE(errors.lines().empty());
      continue;
    }
    {
      FailNthCall fault(c.call, 1, c.err, ".vorn-copy-");  // the copy's temporary file
      setLocalVaultDatabaseAside(s.catalogues, folder.path(), 1);
      EXPECT_TRUE(fault.fired());
    }
    EXPECT_EQ(readFile(db), "the local vault's blocks");
    ASSERT_EQ(errors.lines().size(), 1u);
    EXPECT_NE(errors.lines()[0].find("could not preserve"), std::string::npos) << errors.lines()[0];
    EXPECT_NE(errors.lines()[0].find("it stays in place"), std::string::npos) << errors.lines()[0];
  }
}

// A database whose copy stands but which cannot be deleted stays beside the
// copy, and the Error line names it and the failure.
TEST(LocalVaultDatabaseAside, ADatabaseThatCannotGoIsNamedWithItsError) {
  TempDir folder;
  const std::string db = folder.file("vault0000.db");
  writeFile(db, "the local vault's blocks");
  Settings s;
  ErrorLines errors(folder);
  {
    FailNthCall fault(SystemCall::kUnlink, 1, EBUSY, "vault0000.db");
    setLocalVaultDatabaseAside(s.catalogues, folder.path(), 1);
    EXPECT_TRUE(fault.fired());
  }
  EXPECT_EQ(readFile(db), "the local vault's blocks");
  EXPECT_EQ(readFile(db + ".before"), "the local vault's blocks");
  EXPECT_EQ(errors.lines(), std::vector<std::string>{"History retrieval could not delete [" + db + "] (error 32)"});
}

// From the local vault folder the target's own database came with the
// others; without a database there is nothing to keep.
TEST(LocalVaultDatabaseAside, NothingToDoFromTheLocalVaultOrWithoutADatabase) {
  TempDir folder;
  const std::string db = folder.file("vault0000.db");
  Settings s;
  ErrorLines errors(folder);
  setLocalVaultDatabaseAside(s.catalogues, folder.path(), 1);
  EXPECT_FALSE(platform::pathExists(db + ".before"));
  writeFile(db, "blocks");
  setLocalVaultDatabaseAside(s.catalogues, folder.path(), 0);
  EXPECT_EQ(readFile(db), "blocks");
  EXPECT_FALSE(platform::pathExists(db + ".before"));
  EXPECT_TRUE(errors.lines().empty());
}

}  // namespace
}  // namespace vorn
