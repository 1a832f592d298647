#include "engine/selection/regex/regex.h"

#include <tcl.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace vorn {

namespace {

// Tcl's library is set up once for the process; pattern ids are unique in it.
std::once_flag g_tclInit;
std::atomic<uint64_t> g_nextId{1};

void initTcl() {
  std::call_once(g_tclInit, [] { Tcl_FindExecutable(nullptr); });
}

// The calling thread's Tcl state: an interpreter that only carries error
// codes, and this thread's compiled copy of every Regex it has matched with.
struct ThreadState {
  Tcl_Interp* interp = nullptr;
  std::unordered_map<uint64_t, Tcl_Obj*> compiled;

  ~ThreadState();
};

// Set once the thread's state has been destroyed (thread or process exit), so
// that a Regex destroyed later on this thread does not touch it again.
thread_local bool t_stateGone = false;
thread_local ThreadState t_state;

ThreadState::~ThreadState() {
  for (auto& entry : compiled) Tcl_DecrRefCount(entry.second);
  compiled.clear();
  if (interp) {
    Tcl_DeleteInterp(interp);
    interp = nullptr;
    Tcl_FinalizeThread();
  }
  t_stateGone = true;
}

Tcl_Interp* threadInterp() {
  if (!t_state.interp) {
    initTcl();
    t_state.interp = Tcl_CreateInterp();
  }
  return t_state.interp;
}

// The engine reports its errors by symbolic name in errorCode
// ("REGEXP REG_EPAREN {...}"); give back the number behind the name.
int lastErrorCode(Tcl_Interp* interp, int fallback) {
  static const struct { const char* name; int code; } kCodes[] = {
      {"REG_NOMATCH", 1}, {"REG_BADPAT", 2}, {"REG_ECOLLATE", 3}, {"REG_ECTYPE", 4},
      {"REG_EESCAPE", 5}, {"REG_ESUBREG", 6}, {"REG_EBRACK", 7},  {"REG_EPAREN", 8},
      {"REG_EBRACE", 9},  {"REG_BADBR", 10},  {"REG_ERANGE", 11}, {"REG_ESPACE", 12},
      {"REG_BADRPT", 13}, {"REG_ASSERT", 15}, {"REG_INVARG", 16}, {"REG_MIXED", 17},
      {"REG_BADOPT", 18}, {"REG_ETOOBIG", 19}, {"REG_ECOLORS", 20},
  };
  int result = fallback;
  Tcl_Obj* options = Tcl_GetReturnOptions(interp, TCL_ERROR);
  Tcl_IncrRefCount(options);
  Tcl_Obj* key = Tcl_NewStringObj("-errorcode", -1);
  Tcl_IncrRefCount(key);
  Tcl_Obj* value = nullptr;
  if (Tcl_DictObjGet(nullptr, options, key, &value) == TCL_OK && value) {
    std::string_view ec(Tcl_GetString(value));
    if (ec.substr(0, 7) == "REGEXP ") {
      std::string_view rest = ec.substr(7);
      for (const auto& c : kCodes) {
        size_t n = std::strlen(c.name);
        if (rest.substr(0, n) == c.name && (rest.size() == n || rest[n] == ' ')) result = c.code;
      }
    }
  }
  Tcl_DecrRefCount(key);
  Tcl_DecrRefCount(options);
  Tcl_ResetResult(interp);
  return result;
}

// Compiles the pattern for the calling thread. Returns the pattern object
// (one reference held by the caller) or null with the error code in err.
Tcl_Obj* compileForThread(std::string_view pattern, int flags, int& err, Tcl_RegExp* out) {
  Tcl_Interp* interp = threadInterp();
  if (!interp) {
    err = kRegexNoMemory;
    return nullptr;
  }
  Tcl_Obj* obj = Tcl_NewStringObj(pattern.data(), static_cast<int>(pattern.size()));
  Tcl_IncrRefCount(obj);
  Tcl_RegExp re = Tcl_GetRegExpFromObj(interp, obj, flags);
  if (!re) {
    err = lastErrorCode(interp, kRegexBadPattern);
    Tcl_DecrRefCount(obj);
    return nullptr;
  }
  if (out) *out = re;
  err = kRegexOk;
  return obj;
}

void dropThreadCopy(uint64_t id) {
  if (t_stateGone) return;
  auto it = t_state.compiled.find(id);
  if (it == t_state.compiled.end()) return;
  Tcl_DecrRefCount(it->second);
  t_state.compiled.erase(it);
}

bool isValid(const Regex& re) { return re.mark == kRegexValidMark; }

}  // namespace

Regex::~Regex() { regexFree(*this); }

int regexCompile(Regex& re, std::string_view pattern, int flags) {
  regexFree(re);
  if (pattern.size() > static_cast<size_t>(INT_MAX) || t_stateGone) return kRegexInvalidArg;
  try {
    int err = kRegexOk;
    Tcl_RegExp compiled = nullptr;
    Tcl_Obj* obj = compileForThread(pattern, flags, err, &compiled);
    if (!obj) return err;
    Tcl_RegExpInfo info;
    std::memset(&info, 0, sizeof info);
    Tcl_RegExpGetInfo(compiled, &info);
    re.pattern.assign(pattern);
    re.flags = flags;
    re.nsub = static_cast<size_t>(info.nsubs);
    re.id = g_nextId.fetch_add(1);
    t_state.compiled.emplace(re.id, obj);
    re.mark = kRegexValidMark;
    return kRegexOk;
  } catch (const std::bad_alloc&) {
    return kRegexNoMemory;
  }
}

int regexExec(const Regex& re, std::string_view text) {
  if (!isValid(re) || text.size() > static_cast<size_t>(INT_MAX) || t_stateGone) return kRegexInvalidArg;
  try {
    Tcl_Obj* patternObj = nullptr;
    auto it = t_state.compiled.find(re.id);
    if (it != t_state.compiled.end()) {
      patternObj = it->second;
    } else {
      int err = kRegexOk;
      patternObj = compileForThread(re.pattern, re.flags, err, nullptr);
      if (!patternObj) return err == kRegexNoMemory ? kRegexNoMemory : kRegexInvalidArg;
      t_state.compiled.emplace(re.id, patternObj);
    }
    Tcl_Interp* interp = threadInterp();
    // The compiled form lives in the pattern object's internal representation;
    // asking again is a lookup, not a compilation.
    Tcl_RegExp compiled = Tcl_GetRegExpFromObj(interp, patternObj, re.flags);
    if (!compiled) return lastErrorCode(interp, kRegexInvalidArg);
    Tcl_Obj* textObj = Tcl_NewStringObj(text.data(), static_cast<int>(text.size()));
    Tcl_IncrRefCount(textObj);
    int rc = Tcl_RegExpExecObj(interp, compiled, textObj, 0, 0, 0);
    Tcl_DecrRefCount(textObj);
    if (rc > 0) return kRegexOk;
    if (rc == 0) return kRegexNoMatch;
    return lastErrorCode(interp, kRegexInvalidArg);
  } catch (const std::bad_alloc&) {
    return kRegexNoMemory;
  }
}

void regexFree(Regex& re) {
  if (!isValid(re)) return;
  dropThreadCopy(re.id);
  re.mark = 0;
  re.nsub = 0;
  re.id = 0;
  re.pattern.clear();
}

int trex_match(const Regex& re, std::string_view text) { return regexExec(re, text) == kRegexOk ? 1 : 0; }

std::shared_ptr<Regex> compileFilterPattern(std::string_view pattern) {
  auto re = std::make_shared<Regex>();
  (void)regexCompile(*re, pattern, kRegexFilterFlags);  // an invalid Regex matches nothing
  return re;
}

}  // namespace vorn
