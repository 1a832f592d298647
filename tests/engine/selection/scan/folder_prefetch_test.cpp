// The scan's read-ahead: whatever was asked for, taken in any order or not
// at all, each folder's listing is the one the walk would have read itself.
#include "engine/selection/scan/folder_prefetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/errors.h"
#include "support/test_support.h"

namespace vorn::test {
namespace {

std::set<std::string> names(const FolderListing& l) {
  std::set<std::string> out;
  for (const auto& e : l.entries) out.insert(e.name);
  return out;
}

TEST(FolderPrefetch, ListingsMatchTheFoldersWhateverWasAsked) {
  TempDir d;
  constexpr int kFolders = 300;  // more than are ever read ahead at once
  std::vector<std::string> folders;
  for (int i = 0; i < kFolders; ++i) {
    folders.push_back(d.file("f" + std::to_string(i)) + "/");
    ASSERT_TRUE(platform::makeDirectory(folders.back()).ok());
    for (int k = 0; k <= i % 5; ++k) writeFile(folders.back() + "file" + std::to_string(k), "x");
  }
  const std::string missing = d.file("missing") + "/";
  FolderPrefetch prefetch(3);
  prefetch.ask(folders);
  prefetch.ask({missing, folders[0]});  // folders[0] asked twice: listed once, taken once
  // Taken in reverse: the last ones asked for were read ahead last, if at all.
  for (int i = kFolders - 1; i >= 0; --i) {
    const FolderListing l = prefetch.take(folders[static_cast<size_t>(i)]);
    ASSERT_EQ(0u, l.error) << i;
    EXPECT_TRUE(l.info.isDir);
    EXPECT_EQ(static_cast<size_t>(i % 5 + 1), l.entries.size()) << i;
    EXPECT_EQ(names(listFolder(folders[static_cast<size_t>(i)])), names(l)) << i;
  }
  EXPECT_EQ(platform::kErrorPathNotFound, prefetch.take(missing).error);
  // A folder taken a second time, or never asked for, is read there and then.
  writeFile(folders[1] + "later", "y");
  EXPECT_TRUE(names(prefetch.take(folders[1])).contains("later"));
}

// Asked for and never taken: the read-ahead ends with its owner.
TEST(FolderPrefetch, EndsWithListingsStillWaiting) {
  TempDir d;
  FolderPrefetch prefetch(2);
  for (int i = 0; i < 50; ++i) {
    const std::string f = d.file("g" + std::to_string(i)) + "/";
    ASSERT_TRUE(platform::makeDirectory(f).ok());
    prefetch.ask({f});
  }
}

}  // namespace
}  // namespace vorn::test
