// The winsvc status mirror: each status statement the engine executes on
// status.db is also sent to the winsvc vault slots, as the enciphered `msg`
// of a "vornstat.php" request. So that a slow server does not hold the
// status writers up, statements normally go out on a small pool of worker
// threads, min(16, 3 x processors + 1) entries, one request per entry at a
// time; when every entry is busy the next statement waits for one.
//
// No thread outlives the pool's close, and no entry is freed while its
// worker runs: the close waits for the workers within its bound, then has a
// request still running broken off and waits for its worker to end.
#pragma once
#include <chrono>
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

// One status request: 0, a libcurl code, the enciphering's failure, or the
// server's refusal (-3, -77077, -77577). force renews the tunnel key first.
[[nodiscard]] int VORN_winsvc_status(Settings& settings, const std::string& statement, int slot, bool force);
// The request with one more try after a changed tunnel key.
// A slot whose server cannot read the statements even with a new key
// (-77077), or cannot be reached (a libcurl code), gets no more statements in
// this run: they return WINSVC_RC_STATUS_OFF at once. The run goes on.
[[nodiscard]] int winsvc_status_retry(Settings& settings, const std::string& statement, int slot);
// Sends the statement to the slot. inlineCall (or a call from a pool
// worker): on the calling thread, the request's result. Otherwise through the
// pool: 0 when a worker took it (or, with INI threads 0, it ran on the
// calling thread), -123 when the run was stopped while every entry was busy
// (nothing sent), WINSVC_RC_STATUS_OFF, else the C library error of the
// failed thread start after the request ran on the calling thread.
[[nodiscard]] int winsvc_status(Settings& settings, const std::string& statement, int slot, bool inlineCall);

// The pool is the run's (run.winsvcStatus): its entries, statistics and the
// slots whose mirror is off start afresh with each run.
void init_winsvc_threads(RunState& run);
// Waits for the pool's workers; with release the pool is freed and starts
// again with the next pooled statement, and every slot's status mirror is on
// again (a new run).
void close_winsvc_threads(RunState& run, bool release);

// The waits of close_winsvc_threads: polls of each pass and their interval.
struct WinsvcStatusCloseWaits {
  int firstPassPolls = 3001;
  int secondPassPolls = 6001;
  std::chrono::milliseconds poll{100};
};
void winsvc_status_set_close_waits(RunState& run, const WinsvcStatusCloseWaits& waits);
// The number of entries of a started pool.
int winsvc_status_pool_size(RunState& run);

}  // namespace vorn
