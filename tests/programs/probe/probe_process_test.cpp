// The engine program through the trouble a user's machine meets, as one
// sequence picked from a printed seed: backups killed with SIGKILL at moments
// the run has reached (blocks stored, a catalogue commit under way, a status
// row), files changed between runs, a disk that fills under the
// program folder or under the local vault in the middle of a backup, block
// objects flipped at one byte, cut short or deleted in either vault, and one
// vault emptied; after each, the runs a user would start next (backups,
// "-checkDBs", "-sync", "-synclocal").
//
// The program folder and the local vault folder lie on small tmpfs mounts of
// their own when this process may mount them; the second vault is S3 on
// moto_server. Every run that ends with success must leave a catalogue whose
// every version restores byte for byte (each content a name ever had is kept
// by its modify time), a backup that ends so must list the tree as it is,
// and at the end every version restores from each vault alone.
//
// VORN_PROBE_SEED replays a sequence.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/keys/digests.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/time/file_time.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/fs/file_restore.h"
#include "platform/fs/files.h"
#include "engine/vaults/backends/webstor/webstor_fixture.h"

namespace vorn::test {
namespace {

constexpr int kS3 = 1;
constexpr const char* kBucket = "vorn-vorn";  // "vorn-" and the program's base name
constexpr size_t kDatePrefix = 64;             // backup_date_<19>_modify_date_<19>_
constexpr size_t kModifyAt = 32, kModifyLength = 31;

std::string digestOf(const std::string& bytes) {
  Digest d{};
  EXPECT_EQ(1, sha256DigestLong(bytes.data(), bytes.size(), d));
  return digestToHex(d);
}

bool isObjectName(const std::string& name) {
  return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The text a restore of every version puts into a file name for a modify
// time (UTC seconds): the catalogue keeps local times.
std::string modifyText(int64_t mtime) {
  const CivilTime m = civilFromFileTime(toLocalFileTime(fileTimeFromPosix(mtime)));
  char text[64];
  std::snprintf(text, sizeof text, "modify_date_%04d_%02d_%02d_%02d_%02d_%02d", m.year, m.month, m.day, m.hour,
                m.minute, m.second);
  return text;
}

// A tmpfs of the given size over a folder, for as long as the object lives.
// Mounting needs root: without it the folder stays as it is and `mounted`
// says so.
struct SmallDisk {
  std::string folder;
  bool mounted = false;

  bool mount(const std::string& at, size_t mebibytes) {
    folder = at;
    const std::string options = "size=" + std::to_string(mebibytes) + "m,mode=0700";
    mounted = ::geteuid() == 0 && ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    return mounted;
  }
  // Writes a file that takes every free byte; the engine meets a full disk.
  // Full by construction: unbuffered writes of ever smaller pieces until the
  // file system refuses even one byte. The free space is not measured after
  // it: an engine running meanwhile may free some, and what the steps that
  // use it check is only that the engine met a full disk.
  void fill() const {
    const int fd = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(1 << 20, '\0');
    int lastError = 0;
    for (size_t piece = chunk.size(); piece > 0; piece /= 2) {
      ssize_t n;
      while ((n = ::write(fd, chunk.data(), piece)) > 0) {
      }
      lastError = n < 0 ? errno : 0;
      if (lastError != ENOSPC && lastError != EINTR) break;
    }
    ::fsync(fd);
    ::close(fd);
    EXPECT_EQ(ENOSPC, lastError) << "the filler stopped without a full disk";
  }
  void release() const { std::filesystem::remove(folder + "/filler"); }
  ~SmallDisk() {
    if (mounted && ::umount(folder.c_str()) != 0) ::umount2(folder.c_str(), MNT_DETACH);
  }
};

// A state a run reaches, at which the test acts (kills it, fills a disk).
struct Moment {
  std::string name;
  std::function<bool(const std::string& output)> reached;
};

class Probe : public EngineFolder {
 protected:
  void SetUp() override {
    MotoPeer& moto = MotoPeer::shared();
    ASSERT_GT(moto.port, 0);
    canFill = programDisk.mount(dir.path(), 96);
    std::filesystem::create_directories(vaultRoot());
    canFill = vaultDisk.mount(vaultRoot(), 160) && canFill;
    EngineFolder::SetUp();
    computer = "probe-" + std::to_string(::getpid());
    setenv("VORN_S3_RETRY_PAUSE_MS", "0", 1);
    useVaults(true, true);
    Settings keys;
    keys.config.path = dir.path();
    keys.config.baseName = "vorn";
    ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, 0, kKcIdentity, "", computer, "acct", "example.com", "",
                                  "", 0, 0));
    ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, kS3, VDB_S3, "moto", "http://127.0.0.1", moto.keyId,
                                  moto.secret, "", "1", moto.port, 0));
    ASSERT_EQ(0, run({"-pwe", "correct horse battery"}).status);
    std::filesystem::create_directories(tree());
    writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + tree() + " /s\n");
  }

  void TearDown() override {
    unsetenv("VORN_S3_RETRY_PAUSE_MS");
    EngineFolder::TearDown();
  }

  std::string vaultRoot() const { return data.file("vault"); }
  std::string tree() const { return data.file("tree"); }
  std::string prefix() const { return "vorn/acct/vault/example.com/" + computer; }
  std::string localFolder() const { return vaultRoot() + "/" + prefix(); }

  void useVaults(bool local, bool s3) {
    writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\npublicIPLookup=0\n[Backup]\ndolocal=" +
                                        std::to_string(local ? 1 : 0) + "\ndoremote=" + std::to_string(s3 ? 1 : 0) +
                                        "\nlocalfirst=0\nkeepfreemb=0\nvault=" + vaultRoot() + "\n");
  }

  // ---- the tree and every content each name had ----

  void put(const std::string& name, const std::string& bytes) {
    const std::string path = tree() + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFile(path, bytes);
    clock += 2;
    ASSERT_EQ(0u, platform::setModifyTime(path, clock, 0));
    const std::string key = name + "\n" + modifyText(clock);
    versions[key] = digestOf(bytes);
    current[name] = key;
  }

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); }
  std::string fresh(size_t size) { return noise(size, static_cast<uint32_t>(random())); }

  // Two hundred files in ten folders, one in 40 of them 1 to 1.5 MiB, and
  // groups of files that share a content.
  void plantTree() {
    const std::string shared[] = {fresh(1100 * 1024 + 17), fresh(9000), fresh(70000)};
    for (int i = 0; i < 200; ++i) {
      const std::string name = "d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".bin";
      if (i % 30 == 7) {
        put(name, shared[static_cast<size_t>(i / 30) % 3]);
      } else {
        put(name, fresh(i % 40 == 0 ? 1024 * 1024 + pick(512 * 1024) : 100 + pick(24 * 1024)));
      }
    }
  }

  // Changes about one file in twelve (new bytes, an edit inside that keeps
  // most blocks, or a tail added), adds a few and deletes a few.
  void changeTree() {
    std::vector<std::string> names;
    for (const auto& [name, key] : current) names.push_back(name);
    for (size_t n = names.size() / 12; n > 0; --n) {
      const std::string& name = names[pick(names.size())];
      std::string bytes = readFile(tree() + "/" + name);
      switch (pick(3)) {
        case 0: bytes = fresh(bytes.size()); break;
        case 1: bytes.replace(pick(bytes.size()), 1, fresh(1 + pick(4096))); break;
        default: bytes += fresh(1 + pick(300 * 1024)); break;
      }
      put(name, bytes);
    }
    for (int i = 0; i < 4; ++i) put("new/n" + std::to_string(clock) + ".bin", fresh(100 + pick(200 * 1024)));
    for (int i = 0; i < 3; ++i) {
      const std::string name = names[pick(names.size())];
      if (current.erase(name)) std::filesystem::remove(tree() + "/" + name);
    }
  }

  // ---- runs ----

  // A run that does `act` once `moment` is reached (never with no moment),
  // read to its end.
  EngineExit runTo(const std::vector<std::string>& args, const Moment* moment = nullptr,
                   const std::function<void(platform::ChildProcess&)>& act = {}) {
    auto engine = start(args);
    EngineExit result;
    std::string chunk;
    const platform::Deadline bound = platform::deadlineAfter(kPatienceSeconds);
    bool acted = moment == nullptr;
    for (;;) {
      const platform::Deadline soon = acted ? bound : std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
      const platform::ReadStatus read = platform::readChildOutput(*engine, chunk, soon);
      if (read == platform::ReadStatus::Data) result.output += chunk;
      if (read == platform::ReadStatus::End || read == platform::ReadStatus::Failed) break;
      if (read == platform::ReadStatus::TimedOut && acted) break;
      if (!acted && moment->reached(result.output)) {
        act(*engine);
        acted = true;
        log("  at " + moment->name);
      }
    }
    platform::ExitStatus status;
    EXPECT_TRUE(platform::waitChild(*engine, bound, status)) << args[0] << " still runs\n" << result.output;
    result.status = status.exited ? status.exitCode : -1;
    return result;
  }

  // Runs a step and holds it to the rule: a run that ends with success
  // leaves every listed version restorable, and a backup that does lists
  // the tree as it is now.
  EngineExit step(const std::string& what, const std::vector<std::string>& args, const Moment* moment = nullptr,
                  const std::function<void(platform::ChildProcess&)>& act = {}) {
    SCOPED_TRACE(what);
    const EngineExit r = runTo(args, moment, act);
    log(what + ": " + (r.status == -1 ? std::string("killed") : "exit " + std::to_string(r.status)));
    if (programDisk.mounted) programDisk.release();
    if (vaultDisk.mounted) vaultDisk.release();
    if (r.status == 0) restoreEveryVersion(what, args[0] == "-upload");
    return r;
  }

  static void killNow(platform::ChildProcess& engine) { EXPECT_EQ(0, ::kill(-engine.pid(), SIGKILL)); }

  // ---- moments ----

  size_t storedLocally() const {
    size_t n = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(localFolder(), error), end; !error && it != end; it.increment(error))
      n += isObjectName(it->path().filename().string());
    return n;
  }

  Moment blocksStored(size_t more) {
    const size_t before = storedLocally();
    return {std::to_string(more) + " more blocks in the local vault",
            [this, before, more](const std::string&) { return storedLocally() >= before + more; }};
  }
  Moment commitOf(const std::string& catalogue) {
    const std::string journal = dir.file(catalogue + "-journal");
    return {"a commit of " + catalogue, [journal](const std::string&) {
              std::error_code error;
              return std::filesystem::file_size(journal, error) > 0 && !error;
            }};
  }

  // A number status.db holds, read beside the engine that writes it as the
  // console reads it (0 while it cannot be read).
  int64_t statusNumber(const std::string& query) const {
    sqlite3* opened = nullptr;
    const int rc = sqlite3_open_v2(statusDB().c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(opened, sqlite3_close);
    if (rc != SQLITE_OK) return 0;
    sqlite3_busy_timeout(db.get(), 20);
    sqlite3_stmt* prepared = nullptr;
    sqlite3_prepare_v2(db.get(), query.c_str(), -1, &prepared, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(prepared, sqlite3_finalize);
    return statement && sqlite3_step(statement.get()) == SQLITE_ROW ? sqlite3_column_int64(statement.get(), 0) : 0;
  }
  // A row of the coming run's session (one after the sessions so far).
  Moment statusRow(const std::string& name, const std::string& condition) {
    const std::string after = std::to_string(statusNumber("SELECT COALESCE(MAX(sessionID),0) FROM Session;"));
    const std::string query = "SELECT COUNT(*) FROM " + condition + " AND sessionID>" + after + ";";
    return {name, [this, query](const std::string&) { return statusNumber(query) > 0; }};
  }

  Moment anyMoment() {
    // status.db reaches the disk about once a second: a short phase (the
    // backup's own synchronisation) is seen there too seldom to be a moment.
    switch (pick(5)) {
      case 0: return blocksStored(pick(60));
      case 1: return commitOf("fs.db");
      case 2: return commitOf(vaultDBFileName(0, VDB_LOCAL));
      case 3: return statusRow("files backed up", "Backup WHERE percent_files>0");
      default: return statusRow("the catalogues' archiving", "Session WHERE stage LIKE 'archiving%'");
    }
  }

  // ---- the vaults ----

  std::vector<std::string> localObjects() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(localFolder()))
      if (isObjectName(e.path().filename().string())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> bucketObjects() {
    const std::string listing = dir.file("listing.txt");
    EXPECT_EQ(0, MotoPeer::shared().boto3("list", kBucket, prefix() + "/", listing));
    std::vector<std::string> out;
    std::istringstream lines(readFile(listing));
    for (std::string key, size; lines >> key >> size;)
      if (isObjectName(key.substr(prefix().size() + 1))) out.push_back(key.substr(prefix().size() + 1));
    return out;
  }

  enum class Damage { Flip, Cut, Delete };
  static std::string spoilt(const std::string& bytes, Damage how) {
    std::string out = bytes;
    if (how == Damage::Flip) out[out.size() / 2] = static_cast<char>(out[out.size() / 2] ^ 0x5a);
    if (how == Damage::Cut) out.resize(out.size() / 3);
    return out;
  }
  void damageLocal(const std::string& hex, Damage how) {
    const std::string path = localFolder() + "/" + hex;
    if (how == Damage::Delete) {
      std::filesystem::remove(path);
    } else {
      writeFile(path, spoilt(readFile(path), how));
    }
  }
  // Flips, cuts and deletes objects in both vaults; each block keeps a sound
  // copy in the other vault.
  void damageVaults() {
    std::vector<std::string> local = localObjects(), remote = bucketObjects();
    std::shuffle(local.begin(), local.end(), random);
    std::shuffle(remote.begin(), remote.end(), random);
    std::set<std::string> touched;
    const Damage kinds[] = {Damage::Flip, Damage::Flip, Damage::Cut, Damage::Delete, Damage::Flip, Damage::Cut,
                            Damage::Delete};
    size_t at = 0;
    for (const Damage how : kinds) {
      while (at < local.size() && touched.count(local[at])) ++at;
      if (at == local.size()) break;
      touched.insert(local[at]);
      damageLocal(local[at++], how);
    }
    // In S3 through one boto3 run: a flip, a cut and a deletion.
    const char* inS3[] = {"flip", "cut", "delete"};
    std::string lines;
    size_t damagedS3 = 0;
    for (const std::string& hex : remote) {
      if (damagedS3 == std::size(inS3)) break;
      if (touched.insert(hex).second) lines += prefix() + "/" + hex + " " + inS3[damagedS3++] + "\n";
    }
    writeFile(dir.file("spoil.txt"), lines);
    ASSERT_EQ(0, MotoPeer::shared().boto3("spoil", kBucket, "", dir.file("spoil.txt")));
    log("damaged " + std::to_string(touched.size()) + " objects");
  }

  // The vault's objects go; so does its database, for a vault that shows
  // none of what its database records is unavailable, not empty: without
  // its records it starts afresh.
  // The vault's objects and its own copies of its database go: a copy left
  // in the vault would be taken back, and its records would keep the
  // emptied vault unavailable.
  void emptyVault(bool local) {
    const std::string meta = "vorn/acct/meta/example.com/" + computer;
    if (local) {
      std::filesystem::remove_all(localFolder());
      std::filesystem::remove_all(vaultRoot() + "/" + meta);
    } else {
      ASSERT_EQ(0, MotoPeer::shared().boto3("delete", kBucket, prefix() + "/", dir.file("unused")));
      ASSERT_EQ(0, MotoPeer::shared().boto3("delete", kBucket, meta + "/", dir.file("unused")));
    }
    const std::string database = dir.file(vaultDBFileName(local ? 0 : kS3, local ? VDB_LOCAL : VDB_S3));
    for (const char* end : {"", "-journal", "-wal"}) std::filesystem::remove(database + end);
    log(std::string("emptied the ") + (local ? "local" : "S3") + " vault");
  }

  // ---- restores ----

  // "-rall" of the tree below a fresh folder: every version the catalogue
  // lists comes back with the content its name had at its modify time; a
  // backup's catalogue lists the tree as it is.
  void restoreEveryVersion(const std::string& after, bool treeListed) {
    SCOPED_TRACE("restore of every version after " + after);
    const std::string destination = data.file("restored-" + std::to_string(restores++));
    const EngineExit r = run({"-rall", destination + "/", tree(), "1", "1"});
    EXPECT_EQ(0, r.status) << r.output;
    const size_t at = r.output.find("restoring files[");
    ASSERT_NE(std::string::npos, at) << r.output;
    const size_t listed = std::stoul(r.output.substr(at + 16));
    std::set<std::string> restored;
    const std::string root = destination + tree() + "/";
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
      if (!it->is_regular_file()) continue;
      const std::filesystem::path relative = std::filesystem::relative(it->path(), root);
      const std::string file = relative.filename().string(), folder = relative.parent_path().string();
      ASSERT_GT(file.size(), kDatePrefix) << relative;
      const std::string key = (folder.empty() ? "" : folder + "/") + file.substr(kDatePrefix) + "\n" +
                              file.substr(kModifyAt, kModifyLength);
      const auto known = versions.find(key);
      ASSERT_NE(versions.end(), known) << "a version of no content ever written: " << relative;
      EXPECT_EQ(known->second, digestOf(readFile(it->path().string()))) << "restored wrongly: " << relative;
      restored.insert(key);
    }
    EXPECT_EQ(listed, restored.size()) << r.output;
    if (treeListed) {
      for (const auto& [name, key] : current) EXPECT_TRUE(restored.count(key)) << "not restorable: " << key;
    }
    std::filesystem::remove_all(destination);
  }

  void restoreFromEachVaultAlone() {
    for (const bool local : {true, false}) {
      useVaults(local, !local);
      restoreEveryVersion(std::string("the end, from the ") + (local ? "local" : "S3") + " vault alone", false);
      useVaults(true, true);
    }
  }

  void log(const std::string& line) {
    const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::cout << "[ probe    ] " << line << " (" << seconds.count() / 1000.0 << " s)" << std::endl;
    steps += line + "\n";
  }

  TempDir data;
  SmallDisk vaultDisk, programDisk;  // unmounted before the folders go
  bool canFill = false;
  std::string computer;
  std::mt19937 random;
  int64_t clock = 1767225600;  // 2026-01-01 UTC; every write moves it on
  std::map<std::string, std::string> versions;  // name "\n" modify text -> digest
  std::map<std::string, std::string> current;   // name -> its key in versions
  int restores = 0;
  std::string steps;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
};

TEST_F(Probe, EveryFailureLeavesAStateTheNextRunsRepairAndEveryVersionRestores) {
  const char* replay = std::getenv("VORN_PROBE_SEED");
  const unsigned seed = replay ? static_cast<unsigned>(std::stoul(replay)) : std::random_device{}();
  log("seed " + std::to_string(seed) + " (VORN_PROBE_SEED replays it)");
  SCOPED_TRACE("seed " + std::to_string(seed));
  random.seed(seed);

  plantTree();
  EXPECT_EQ(0, step("the first backup", {"-upload", "0"}).status);

  // Backups killed at moments they reach; files change between them.
  int killed = 0;
  for (int round = 0; killed < 3 && round < 6; ++round) {
    changeTree();
    const Moment moment = anyMoment();
    killed += step("a backup to kill at " + moment.name, {"-upload", "0"}, &moment, killNow).status == -1;
  }
  log(std::to_string(killed) + " backups killed");
  step("the backup after the kills", {"-upload", "0"});

  // A disk that fills in the middle of a backup: the program folder's, then
  // the local vault's.
  if (canFill) {
    for (SmallDisk* disk : {&programDisk, &vaultDisk}) {
      changeTree();
      const Moment moment = blocksStored(1 + pick(8));
      step("a backup whose disk " + disk->folder + " fills", {"-upload", "0"}, &moment,
           [disk](platform::ChildProcess&) { disk->fill(); });
      step("the backup after the full disk", {"-upload", "0"});
    }
  } else {
    std::cout << "[  SKIPPED ] the full disks: this process may not mount a tmpfs (it runs as root where it may)"
              << std::endl;
  }

  // Damaged objects in both vaults, and the runs a user would start.
  damageVaults();
  changeTree();
  step("the backup after the damage", {"-upload", "0"});
  step("the check of the catalogues", {"-checkDBs"});
  step("a synchronisation", {"-sync"});
  step("a synchronisation of the local vault", {"-synclocal"});
  changeTree();
  step("the next backup", {"-upload", "0"});

  // One vault emptied: a synchronisation rebuilds it, and it restores alone.
  const bool local = pick(2) == 0;
  emptyVault(local);
  const Moment moment = local ? blocksStored(1 + pick(20)) : statusRow("its copies", "Sync WHERE curblock>0");
  step("a synchronisation to kill at " + moment.name, {"-sync"}, &moment, killNow);
  step("a synchronisation", {"-sync"});
  useVaults(local, !local);
  restoreEveryVersion("the emptied vault's rebuild", false);
  useVaults(true, true);

  // The end: every run succeeds and every version restores from each vault.
  changeTree();
  EXPECT_EQ(0, step("the last backup", {"-upload", "0"}).status);
  EXPECT_EQ(0, step("the last synchronisation", {"-sync"}).status);
  EXPECT_EQ(0, step("the last check of the catalogues", {"-checkDBs"}).status);
  restoreFromEachVaultAlone();
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().extension() == ".db") {
      EXPECT_EQ("ok\n", sql("PRAGMA integrity_check;", entry.path().string())) << entry.path();
    }
  }
  if (HasFailure()) std::cout << "The steps:\n" << steps;
}

}  // namespace
}  // namespace vorn::test
