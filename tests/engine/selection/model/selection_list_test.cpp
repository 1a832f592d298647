// The day lists under concurrent growth: scan threads append link targets
// while the driver reads the list.
#include <atomic>
#include <thread>

#include "engine/selection/model/selection_convert.h"
#include "engine/selection/selection_fixture.h"

namespace vorn::test {
namespace {

// Appends to the Everyday list from several threads while another reads it, then checks that
// nothing was lost or seen half made. The list only grows until the threads have been joined, and
// it is freed after that. A second test compares the printed listing with the returned one.
class SelectionListTest : public SelectionTest {};

TEST_F(SelectionListTest, AppendsFromThreadsWhileReading) {
  constexpr int kThreads = 8, kEach = 300;
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  std::thread reader([&] {
    while (!done) {
      size_t n = selectionCount(settings->config, kEveryday);
      Selection sel;
      // Another thread may append after the count is taken, but entry n - 1 stays valid because
      // nothing is removed meanwhile.
      if (n > 0 && (!selectionAt(settings->config, kEveryday, n - 1, sel) || sel.path.empty())) ++badReads;
      if (selectionAt(settings->config, kEveryday, n + 1000000, sel)) ++badReads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_EQ(0, addSelectionString(settings->config, settings->run, kEveryday, '+', 0,
                                        "/t" + std::to_string(t) + "/" + std::to_string(i), "@link", 0));
    });
  for (auto& w : writers) w.join();
  // Set only after the writers have ended, so the reader does not stop while appends go on.
  done = true;
  reader.join();
  // 8 * 300 = 2400 different paths, so none is dropped as a duplicate.
  EXPECT_EQ(selectionCount(settings->config, kEveryday), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(badReads.load(), 0);
  freeSelections(settings->config);
  for (const auto& list : settings->config.selections) EXPECT_TRUE(list.empty());
}

TEST_F(SelectionListTest, PrintSelectionsWritesTheListing) {
  EXPECT_EQ(0, addSelectionString(settings->config, settings->run, kEveryday, '+', 0, "/data /s", "/vorn.sel", 0));
  testing::internal::CaptureStdout();
  printSelections(settings->config, settings->run);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), selectionListing(settings->config, settings->run));
}

}  // namespace
}  // namespace vorn::test
