// The restore page's reads over a catalogue of 100,000 files in one folder
// and a folder chain 30 levels deep: one page of the folder's files, the
// size warning, a search, the tree and a deep level. Each reply is bounded
// by its page; these measure what one costs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "scheduler/console/browse/browse_rows.h"

namespace {

using namespace vorn;

// The ids and names follow the index: file i is file_%06d with id 1000000 + i, so the names sort
// in number order.
constexpr int kFiles = 100000;
constexpr int kDepth = 30;

// Takes the place of the network side: it counts each chunk's bytes and drops them, and answers
// true so that a handler goes on to the end of its reply.
struct DroppedReply : console::ReplyStream {
  bool startChunked(std::string_view) override { return true; }
  bool sendChunk(std::string_view data) override {
    bytes += data.size();
    return true;
  }
  bool endChunked() override { return true; }
  bool sendFile(const std::string&, std::string_view) override { return false; }
  size_t bytes = 0;
};

// Stops the benchmark when its data cannot be made: it would measure nothing.
void mustWork(int rc, const char* what) {
  if (rc == 0 || rc == SQLITE_DONE) return;
  std::fprintf(stderr, "console_browse_bench: %s failed (%d)\n", what, rc);
  std::exit(1);
}

// The catalogue, made once with the engine's schema in a folder of its own.
const std::string& programFolder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/vorn-browse-bench-XXXXXX";
    std::string made = mkdtemp(pattern);
    DBHandle h;
    mustWork(openFSDB(made + "/fs.db", h, 0, true), "open");
    // One transaction holds all the inserts; without it SQLite would commit each of the 200,000
    // file and version rows by itself.
    mustWork(execSQLRetry(h, "BEGIN;"), "BEGIN");
    DBStatement folder(h.db, "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,type,permission,path) "
                             "VALUES (?,?,0,0,?,0,0,?);");
    const auto addFolder = [&](int64_t id, int64_t parent, const std::string& name, const std::string& path) {
      folder.reset();
      folder.bindAll(id, parent, name, path);
      mustWork(folder.step(), "folder row");
    };
    addFolder(1, 0, "", "/");
    addFolder(2, 1, "big", "/big/");
    std::string path = "/";
    // Each folder hangs under the one before: level 0 has id 100 under the root, 1, and level 1
    // has id 101 under 99 + 1 = 100, with the path /l0/l1/.
    for (int level = 0; level < kDepth; ++level) {
      path += "l" + std::to_string(level) + "/";
      addFolder(100 + level, level == 0 ? 1 : 99 + level, "l" + std::to_string(level), path);
    }
    DBStatement file(h.db, "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,type,permission) VALUES (2,2,?,0,?,1,0);");
    DBStatement version(h.db, "INSERT INTO Files (fileID,inodeID,dirID,bytes,date,backup_date) VALUES (?,7,2,?,?,?);");
    // Each file is a pair of rows joined by fileID: file 5 is file_000005 in folder 2 and a
    // version with fileID 1000005 and 5 bytes.
    for (int i = 0; i < kFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "file_%06d", i);
      file.reset();
      file.bindAll(1000000 + i, std::string(name));
      mustWork(file.step(), "file row");
      version.reset();
      version.bindAll(1000000 + i, i, 133000000000000000LL, 133000000000000000LL);
      mustWork(version.step(), "version row");
    }
    // The statements would otherwise live until the lambda returns, after closeDB has been asked
    // to close their connection.
    folder.finalize();
    file.finalize();
    version.finalize();
    mustWork(execSQLRetry(h, "COMMIT;"), "COMMIT");
    // Built after the rows, an index is made in one go instead of being updated at every insert.
    mustWork(createDirsIndexes(h), "folder indexes");
    mustWork(createFilesIndexes(h), "file indexes");
    mustWork(closeDB(h), "close");
    return made;
  }();
  // Registered after the folder's text, so it runs before that is destroyed.
  static const bool removedAtExit = std::atexit([] { std::filesystem::remove_all(programFolder()); }) == 0;
  (void)removedAtExit;
  return folder;
}

void run(benchmark::State& state, console::ConsoleHandler handler, const std::string& members) {
  service::ServiceState service;
  service::SettingsView snapshot;
  // The first benchmark to get here builds the catalogue; this is outside the timed loop, so no
  // figure includes it.
  snapshot.config.path = programFolder();
  snapshot.config.baseName = "vorn";
  snapshot.config.computer = "pc";
  snapshot.config.domain = "dom";
  // The members bring their own leading comma, so an empty text still leaves valid JSON. The name
  // repeats the computer and domain set above.
  const std::string body = "{\"computer\":\"pc@dom (local)\"" + members + "}";
  size_t bytes = 0;
  for (auto _ : state) {
    std::string reply;
    DroppedReply stream;
    console::ConsoleCall call{service, snapshot, "bench", "POST", body, reply, stream, "127.0.0.1"};
    handler(call);
    // A handler may answer in chunks or in the reply text, so both are counted. Both start empty
    // in each pass, so this is one reply's size, not a sum.
    bytes = stream.bytes + reply.size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void FilesWarning(benchmark::State& s) { run(s, console::browse::restoreFiles, ",\"dirID\":\"2\""); }
void FilesFirstPage(benchmark::State& s) { run(s, console::browse::restoreFiles, ",\"dirID\":\"2\",\"offset\":0"); }
// From this offset 1,000 files are left, so the difference from FilesFirstPage is what a high
// offset costs.
void FilesLastPage(benchmark::State& s) { run(s, console::browse::restoreFiles, ",\"dirID\":\"2\",\"offset\":99000"); }
void SearchFirstPage(benchmark::State& s) { run(s, console::browse::restoreSearch, ",\"contains\":\"file\""); }
// This text matches the 100 names file_099900 to file_099999, where the search above matches all
// 100,000.
void SearchNarrow(benchmark::State& s) { run(s, console::browse::restoreSearch, ",\"contains\":\"file_0999\""); }
void Tree(benchmark::State& s) { run(s, console::browse::restoreTree, ""); }
// Folder 128 is l28; its one subfolder is l29, the last of the chain.
void DeepLevel(benchmark::State& s) { run(s, console::browse::restoreFolders, ",\"dirID\":\"128\""); }

BENCHMARK(FilesWarning)->Unit(benchmark::kMillisecond);
BENCHMARK(FilesFirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(FilesLastPage)->Unit(benchmark::kMillisecond);
BENCHMARK(SearchFirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(SearchNarrow)->Unit(benchmark::kMillisecond);
BENCHMARK(Tree)->Unit(benchmark::kMillisecond);
BENCHMARK(DeepLevel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
