// Pattern exclusions and do-not-compress patterns applied to the catalogue.
#include "engine/selection/model/filters.h"

#include <map>
#include <set>

#include "engine/selection/model/selection_convert.h"
#include "engine/selection/selection_fixture.h"

namespace vorn::test {
namespace {

// Checks pattern filtering one pattern at a time, then as whole runs. The table test turns each
// pattern into an exclusion, compiles it and matches it against one path. The run tests hand
// doFilters or doNoCompress a FilterCatalogue whose callbacks serve rows from a FakeCatalogue and
// record there what the run did. Selections have to be added before the run, which compiles them
// ahead of the rows, and the fake has to outlive the bound catalogue, whose callbacks point back
// into it.
struct FilterCase {
  const char* pattern;
  const char* path;
  bool filtered;
};

// Searches anywhere in the path, without regard to case, advanced syntax.
const FilterCase kFilterCases[] = {
    {R"(.*\.tmp)", "/home/ann/a.tmp", true},
    {R"(.*\.tmp)", "/home/ann/a.tmpl", true},
    {R"(\.tmp$)", "/home/ann/a.tmp", true},
    {R"(\.tmp$)", "/home/ann/a.tmpl", false},
    {R"(thumbs\.db$)", "/srv/photos/Thumbs.db", true},
    {R"(/CACHE/)", "/home/ann/.cache/x", false},
    {R"(/\.CACHE/)", "/home/ann/.cache/x", true},
    {R"(\m\d{8}\.log$)", "/var/log/20240103.log", true},
    {R"(\m\d{8}\.log$)", "/var/log/x20240103.log", false},
    {R"(/(?:tmp|temp)/(?!keep))", "/a/Temp/drop", true},
    {R"(/(?:tmp|temp)/(?!keep))", "/a/tmp/keep.txt", false},
    {R"(([a-z])\1{2})", "/a/zzz", true},
    {"(unclosed", "/a/(unclosed", false},  // does not compile: matches nothing
    {"[z-a]", "/a/b", false},
};

class FilterTest : public SelectionTest {};

TEST_F(FilterTest, PatternTable) {
  for (const auto& c : kFilterCases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.path);
    // Emptying the lists leaves this case's pattern as the sole entry, so one filter is expected
    // below and back() is the selection it came from.
    freeSelections(settings->config);
    EXPECT_EQ(0, addSelectionString(settings->config, settings->run, kEveryday, '-', 1,
                                    std::string("<") + c.pattern + ">", "o", 0));
    FilterSet filters = compileTodaysFilters(*settings, kSelPatternExclude);
    // A pattern that fails to compile still yields a filter: (unclosed passes this size check and
    // then matches no path.
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(firstMatchingFilter(filters, c.path) != nullptr, c.filtered);
    EXPECT_TRUE(settings->config.selections[0].back().filter);  // held while the filters run
    releaseFilters(settings->config, filters);
    EXPECT_FALSE(settings->config.selections[0].back().filter);
  }
}

// An in-memory stand-in for the catalogue: rows in the order fs.db yields them.
struct FakeCatalogue {
  // Rows name the file first, while paths is keyed by folder first: row {4, 2} is file 4 in folder
  // 2 and finds its path under {2, 4}.
  struct Row {
    int64_t fileID, dirID;
  };
  std::vector<Row> queued, compressed;
  std::map<std::pair<int64_t, int64_t>, std::string> paths;  // (dirID, fileID)
  std::vector<std::string> unselected, dropped;
  std::set<std::pair<int64_t, int64_t>> uncompressed;  // (fileID, dirID)
  // The three error fields are what the callbacks return, with 0 for success; they are read at
  // call time, so a test may change them after bind.
  int countError = 0, readError = 0, markError = 0, flushes = 0, counted = 0;
  std::set<const Regex*> filtersSeen;
  Settings* settings = nullptr;

  FilterCatalogue bind() {
    FilterCatalogue c;
    c.countQueued = [this](uint64_t& n) {
      ++counted;
      n = queued.size();
      return countError;
    };
    // The error comes back only after the rows were visited, so a failing read still hands over
    // its rows first; a visitor that stops early is no error in itself.
    auto walk = [this](const std::vector<Row>& rows, const std::function<bool(int64_t, int64_t)>& visit) {
      for (const auto& r : rows)
        if (!visit(r.fileID, r.dirID)) break;
      return readError;
    };
    c.forEachQueued = [this, walk](const auto& visit) { return walk(queued, visit); };
    c.forEachCompressed = [this, walk](const auto& visit) { return walk(compressed, visit); };
    c.fullPath = [this](int64_t dirID, int64_t fileID, std::string& path) {
      // Notes the address of each compiled Everyday filter at every path lookup; a filter compiled
      // anew for a later row would normally add another address to the set.
      for (const auto& sel : settings->config.selections[0])
        if (sel.filter) filtersSeen.insert(sel.filter.get());
      auto it = paths.find({dirID, fileID});
      if (it == paths.end()) return 4;
      path = it->second;
      return 0;
    };
    c.unselect = [this](const std::string& path, uint64_t&) { unselected.push_back(path); };
    c.flushUnselect = [this](uint64_t&) { ++flushes; };
    c.markUncompressed = [this](int64_t fileID, int64_t dirID) {
      uncompressed.insert({fileID, dirID});
      return markError;
    };
    c.dropQueuedOrphan = [this](int64_t dirID, int64_t fileID) {
      dropped.push_back(std::to_string(dirID) + "/" + std::to_string(fileID));
      return 0;
    };
    return c;
  }
};

class FilterRunTest : public SelectionTest {
 protected:
  void SetUp() override {
    SelectionTest::SetUp();
    fake.settings = settings.get();
    // Of the six rows, files 1 and 4 match the patterns used below, file 2 comes twice in a row,
    // and file 3 has no path. That gives 2 filtered out, 1 duplicate, 1 orphan and 2 kept (a.tmpl
    // and keep.txt).
    fake.queued = {{1, 1}, {2, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}};
    fake.paths = {{{1, 1}, "/home/a.tmp"},
                  {{1, 2}, "/home/a.tmpl"},
                  {{2, 4}, "/home/Thumbs.db"},
                  {{2, 5}, "/home/keep.txt"}};
  }
  FakeCatalogue fake;
};

TEST_F(FilterRunTest, FiltersTakeMatchingQueuedFilesOut) {
  EXPECT_EQ(0, addSelectionString(settings->config, settings->run, kEveryday, '-', 1, "<\\.tmp$>", "o", 0));
  EXPECT_EQ(0, addSelectionString(settings->config, settings->run, kEveryday, '-', 1, "<thumbs\\.db$>", "o", 0));
  // Monday's: not today.
  EXPECT_EQ(0, addSelectionString(settings->config, settings->run, 2, '-', 1, "<keep>", "o", 0));
  FilterCatalogue cat = fake.bind();
  uint64_t errors = 0;
  FilterCounts counts;
  EXPECT_EQ(doFilters(*settings, cat, errors, &counts), 0);
  EXPECT_EQ(fake.unselected, (std::vector<std::string>{"/home/a.tmp", "/home/Thumbs.db"}));
  EXPECT_EQ(fake.flushes, 1);
  EXPECT_EQ(counts.processed, 6u);
  EXPECT_EQ(counts.ok, 2u);
  EXPECT_EQ(counts.filteredOut, 2u);
  EXPECT_EQ(counts.orphans, 1u);
  EXPECT_EQ(counts.duplicates, 1u);
  EXPECT_EQ(counts.processed, counts.ok + counts.filteredOut + counts.orphans + counts.duplicates);
  // Compiled once, before the rows: every row saw the same compiled filters.
  EXPECT_EQ(fake.filtersSeen.size(), 2u);
  for (const auto& sel : settings->config.selections[0]) EXPECT_FALSE(sel.filter);
}

TEST_F(FilterRunTest, WithoutPatternExclusionsNothingIsRead) {
  EXPECT_EQ(0, addSelectionString(settings->config, settings->run, kEveryday, '+', 1, "/home", "o", 0));
  // Refused, not an exclusion of everything.
  (void)addSelectionString(settings->config, settings->run, kEveryday, '-', 1, "<>", "o", 0);
  FilterCatalogue cat = fake.bind();
  uint64_t errors = 0;
  EXPECT_EQ(doFilters(*settings, cat, errors), 0);
  // With no filter to apply, the run succeeds without even asking for the count.
  EXPECT_EQ(fake.counted, 0);
  EXPECT_TRUE(fake.unselected.empty());
}

TEST_F(FilterRunTest, ReadFailureAndStopRequest) {
  EXPECT_EQ(0, addSelectionString(settings->config, settings->run, kEveryday, '-', 1, "<\\.tmp$>", "o", 0));
  FilterCatalogue cat = fake.bind();
  uint64_t errors = 0;
  fake.readError = 11;
  EXPECT_EQ(doFilters(*settings, cat, errors), -88);
  fake.readError = 0;
  // The failed read still visited its rows, so the list is emptied to let the next check speak for
  // the count failure alone.
  fake.unselected.clear();
  fake.countError = 5;  // the queued files cannot even be counted: not a step with nothing to do
  EXPECT_EQ(doFilters(*settings, cat, errors), -88);
  EXPECT_TRUE(fake.unselected.empty());
  fake.countError = 0;
  fake.unselected.clear();
  settings->run.cancelFlag = 1;
  FilterCounts counts;
  // A stop request is a normal end: the result is 0 and not one row is processed.
  EXPECT_EQ(doFilters(*settings, cat, errors, &counts), 0);
  EXPECT_EQ(counts.processed, 0u);
  EXPECT_TRUE(fake.unselected.empty());
}

TEST_F(FilterRunTest, NoCompressMarksMatchingFilesAndDropsQueuedOrphans) {
  EXPECT_EQ(0, addSelectionString(settings->config, settings->run, kEveryday, '%', 1, "\\.zip$", "o", 0));
  // Files 1 and 2 test the pattern, file 7 has no path and is dropped as 1/7 (folder, then file),
  // and file 4 is Thumbs.db, which does not match.
  fake.compressed = {{1, 1}, {2, 1}, {7, 1}, {4, 2}};
  fake.paths[{1, 1}] = "/a/x.ZIP";
  fake.paths[{1, 2}] = "/a/xzip";  // would match if the pattern lost its first character
  FilterCatalogue cat = fake.bind();
  EXPECT_EQ(doNoCompress(*settings, cat), 0);
  EXPECT_EQ(fake.uncompressed, (std::set<std::pair<int64_t, int64_t>>{{1, 1}}));
  EXPECT_EQ(fake.dropped, (std::vector<std::string>{"1/7"}));
  fake.markError = 5;
  EXPECT_EQ(doNoCompress(*settings, cat), -90);
  // Cleared so that the read failure alone decides the next result, which has its own code.
  fake.markError = 0;
  fake.readError = 1;
  EXPECT_EQ(doNoCompress(*settings, cat), -89);
}

}  // namespace
}  // namespace vorn::test
