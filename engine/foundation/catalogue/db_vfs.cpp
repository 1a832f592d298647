// The file layer under every SQLite database of the programs: the system's
// default one, reached through the platform's fault seam, so that a test
// can make SQLite's own write, fsync, read, truncate, open or delete of a
// catalogue (or its journal) fail as a full or failing disk would. Outside tests each call costs one atomic load
// before it goes on to the default layer unchanged.
#include "engine/foundation/catalogue/db_vfs.h"

#include <sqlite3.h>

#include <cerrno>
#include <mutex>

#include "platform/fault_seam.h"

namespace vorn {

namespace {

using platform::SystemCall;

// Our record comes first; the default layer's file follows it in the same
// allocation (SQLite gives each file szOsFile bytes).
struct SeamFile {
  sqlite3_file base;   // pMethods: ours, or null when the open failed
  const char* name;    // the path SQLite opened (kept by SQLite until the close), or null
  sqlite3_file* real;  // the default layer's file
};
// The file behind it starts on an 8-byte boundary, as SQLite's own do.
static_assert(sizeof(SeamFile) % alignof(sqlite3_int64) == 0 && sizeof(SeamFile) % alignof(void*) == 0);

// SQLite keeps its file layers for the process: the default one ours passes
// to, and ours (below), are registered once and never freed.
sqlite3_vfs* g_default = nullptr;

SeamFile* seam(sqlite3_file* f) { return reinterpret_cast<SeamFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return seam(f)->real; }
const sqlite3_io_methods& realMethods(sqlite3_file* f) { return *real(f)->pMethods; }
int injected(sqlite3_file* f, SystemCall kind) { return platform::injectedFailure(kind, seam(f)->name); }

int seamClose(sqlite3_file* f) { return realMethods(f).xClose(real(f)); }

int seamRead(sqlite3_file* f, void* buffer, int n, sqlite3_int64 offset) {
  if (injected(f, SystemCall::kRead) != 0) return SQLITE_IOERR_READ;
  return realMethods(f).xRead(real(f), buffer, n, offset);
}

int seamWrite(sqlite3_file* f, const void* buffer, int n, sqlite3_int64 offset) {
  // The default layer reports a full disk as SQLITE_FULL too.
  if (const int err = injected(f, SystemCall::kWrite); err != 0) return err == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
  return realMethods(f).xWrite(real(f), buffer, n, offset);
}

int seamTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (injected(f, SystemCall::kTruncate) != 0) return SQLITE_IOERR_TRUNCATE;
  return realMethods(f).xTruncate(real(f), size);
}

int seamSync(sqlite3_file* f, int flags) {
  if (injected(f, SystemCall::kFsync) != 0) return SQLITE_IOERR_FSYNC;
  return realMethods(f).xSync(real(f), flags);
}

int seamFileSize(sqlite3_file* f, sqlite3_int64* size) { return realMethods(f).xFileSize(real(f), size); }
int seamLock(sqlite3_file* f, int level) { return realMethods(f).xLock(real(f), level); }
int seamUnlock(sqlite3_file* f, int level) { return realMethods(f).xUnlock(real(f), level); }
int seamCheckReservedLock(sqlite3_file* f, int* out) { return realMethods(f).xCheckReservedLock(real(f), out); }
int seamFileControl(sqlite3_file* f, int op, void* arg) { return realMethods(f).xFileControl(real(f), op, arg); }
int seamSectorSize(sqlite3_file* f) { return realMethods(f).xSectorSize(real(f)); }
int seamDeviceCharacteristics(sqlite3_file* f) { return realMethods(f).xDeviceCharacteristics(real(f)); }
int seamShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return realMethods(f).xShmMap(real(f), region, size, extend, out);
}
int seamShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return realMethods(f).xShmLock(real(f), offset, n, flags);
}
void seamShmBarrier(sqlite3_file* f) { realMethods(f).xShmBarrier(real(f)); }
int seamShmUnmap(sqlite3_file* f, int deleteFlag) { return realMethods(f).xShmUnmap(real(f), deleteFlag); }
int seamFetch(sqlite3_file* f, sqlite3_int64 offset, int n, void** out) {
  return realMethods(f).xFetch(real(f), offset, n, out);
}
int seamUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return realMethods(f).xUnfetch(real(f), offset, page);
}

// One table per version of the default layer's methods: SQLite reads the
// version to know which of the later methods a file has.
sqlite3_io_methods methodsOfVersion(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = seamClose;
  m.xRead = seamRead;
  m.xWrite = seamWrite;
  m.xTruncate = seamTruncate;
  m.xSync = seamSync;
  m.xFileSize = seamFileSize;
  m.xLock = seamLock;
  m.xUnlock = seamUnlock;
  m.xCheckReservedLock = seamCheckReservedLock;
  m.xFileControl = seamFileControl;
  m.xSectorSize = seamSectorSize;
  m.xDeviceCharacteristics = seamDeviceCharacteristics;
  if (version >= 2) {
    m.xShmMap = seamShmMap;
    m.xShmLock = seamShmLock;
    m.xShmBarrier = seamShmBarrier;
    m.xShmUnmap = seamShmUnmap;
  }
  if (version >= 3) {
    m.xFetch = seamFetch;
    m.xUnfetch = seamUnfetch;
  }
  return m;
}

const sqlite3_io_methods kMethods[3] = {methodsOfVersion(1), methodsOfVersion(2), methodsOfVersion(3)};

int seamOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  SeamFile* s = seam(f);
  s->base.pMethods = nullptr;
  s->name = name;
  s->real = reinterpret_cast<sqlite3_file*>(s + 1);
  s->real->pMethods = nullptr;
  if (platform::injectedFailure(SystemCall::kOpen, name) != 0) return SQLITE_CANTOPEN;
  const int rc = g_default->xOpen(g_default, name, s->real, flags, outFlags);
  // A file the default layer handed back methods for is closed through ours,
  // even after a failed open.
  if (const sqlite3_io_methods* m = s->real->pMethods; m != nullptr)
    s->base.pMethods = &kMethods[m->iVersion < 1 ? 0 : m->iVersion > 3 ? 2 : m->iVersion - 1];
  return rc;
}

// A journal deleted at a commit is an unlink.
int seamDelete(sqlite3_vfs*, const char* name, int syncDir) {
  if (platform::injectedFailure(SystemCall::kUnlink, name) != 0) return SQLITE_IOERR_DELETE;
  return g_default->xDelete(g_default, name, syncDir);
}

// Everything else is the default layer's, called as itself.
int seamAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_default->xAccess(g_default, name, flags, out);
}
int seamFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_default->xFullPathname(g_default, name, n, out);
}
void* seamDlOpen(sqlite3_vfs*, const char* name) { return g_default->xDlOpen(g_default, name); }
void seamDlError(sqlite3_vfs*, int n, char* out) { g_default->xDlError(g_default, n, out); }
void (*seamDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_default->xDlSym(g_default, handle, symbol);
}
void seamDlClose(sqlite3_vfs*, void* handle) { g_default->xDlClose(g_default, handle); }
int seamRandomness(sqlite3_vfs*, int n, char* out) { return g_default->xRandomness(g_default, n, out); }
int seamSleep(sqlite3_vfs*, int microseconds) { return g_default->xSleep(g_default, microseconds); }
int seamCurrentTime(sqlite3_vfs*, double* out) { return g_default->xCurrentTime(g_default, out); }
int seamGetLastError(sqlite3_vfs*, int n, char* out) { return g_default->xGetLastError(g_default, n, out); }
int seamCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return g_default->xCurrentTimeInt64(g_default, out); }
int seamSetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return g_default->xSetSystemCall(g_default, name, call);
}
sqlite3_syscall_ptr seamGetSystemCall(sqlite3_vfs*, const char* name) {
  return g_default->xGetSystemCall(g_default, name);
}
const char* seamNextSystemCall(sqlite3_vfs*, const char* name) { return g_default->xNextSystemCall(g_default, name); }

// Ours, registered with SQLite for the process and never freed.
sqlite3_vfs g_seam{};

int registerOnce() {
  g_default = sqlite3_vfs_find(nullptr);
  if (g_default == nullptr) return SQLITE_ERROR;
  g_seam.iVersion = g_default->iVersion < 3 ? g_default->iVersion : 3;
  g_seam.szOsFile = static_cast<int>(sizeof(SeamFile)) + g_default->szOsFile;
  g_seam.mxPathname = g_default->mxPathname;
  g_seam.zName = kSeamVFSName;
  g_seam.xOpen = seamOpen;
  g_seam.xDelete = seamDelete;
  g_seam.xAccess = seamAccess;
  g_seam.xFullPathname = seamFullPathname;
  g_seam.xDlOpen = seamDlOpen;
  g_seam.xDlError = seamDlError;
  g_seam.xDlSym = seamDlSym;
  g_seam.xDlClose = seamDlClose;
  g_seam.xRandomness = seamRandomness;
  g_seam.xSleep = seamSleep;
  g_seam.xCurrentTime = seamCurrentTime;
  g_seam.xGetLastError = seamGetLastError;
  if (g_seam.iVersion >= 2) g_seam.xCurrentTimeInt64 = seamCurrentTimeInt64;
  if (g_seam.iVersion >= 3) {
    g_seam.xSetSystemCall = seamSetSystemCall;
    g_seam.xGetSystemCall = seamGetSystemCall;
    g_seam.xNextSystemCall = seamNextSystemCall;
  }
  return sqlite3_vfs_register(&g_seam, 1);
}

}  // namespace

int registerSeamVFS() {
  static const int rc = registerOnce();
  return rc;
}

}  // namespace vorn
