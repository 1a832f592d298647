#include "platform/process/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int kSignalNumbers[kStopSignalKinds] = {SIGINT, SIGHUP, SIGTERM};

// Signals and their handlers are the process's: a handler gets no record to note in.
// Everything a handler touches is a lock-free atomic, which is safe to use
// from a signal handler.
std::atomic<uint32_t> g_counts[kStopSignalKinds];
std::atomic<int> g_first{-1};
std::atomic<std::atomic<int32_t>*> g_target{nullptr};
std::atomic<int32_t> g_values[kStopSignalKinds];
// The sender of the first signal of each kind, and the value it queued with
// it (0 for a plain kill).
std::atomic<int> g_senderPid[kStopSignalKinds];
std::atomic<int> g_senderValue[kStopSignalKinds];

// What the process had installed before our handlers, put back when they go.
struct sigaction g_previous[kStopSignalKinds];
bool g_installed = false;
// A pipe the handlers write a byte into, so that a wait on a descriptor can
// also wait for a stop (poll both): a stop that comes between a look at the
// flag and the wait still ends the wait. Made once, kept for the process.
int g_wake[2] = {-1, -1};

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<int32_t>::is_always_lock_free);
static_assert(std::atomic<std::atomic<int32_t>*>::is_always_lock_free);

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int k = 0; k < kStopSignalKinds; ++k) sigaddset(&set, kSignalNumbers[k]);
  return set;
}

int kindOf(int signalNumber) {
  for (int k = 0; k < kStopSignalKinds; ++k)
    if (kSignalNumbers[k] == signalNumber) return k;
  return -1;
}

void onStopSignal(int signalNumber, siginfo_t* info, void*) {
  int kind = kindOf(signalNumber);
  if (kind < 0) return;
  if (g_counts[kind].fetch_add(1) == 0 && info != nullptr) {
    g_senderPid[kind].store(info->si_pid);
    g_senderValue[kind].store(info->si_code == SI_QUEUE ? info->si_value.sival_int : 0);
  }
  int none = -1;
  g_first.compare_exchange_strong(none, kind);
  if (std::atomic<int32_t>* target = g_target.load()) target->store(g_values[kind].load());
  if (g_wake[1] >= 0) {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(g_wake[1], &byte, 1);  // a full pipe already wakes every wait
    errno = saved;
  }
}

}  // namespace

bool holdStopSignals() {
  const sigset_t set = stopSignalSet();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

bool releaseStopSignals() {
  const sigset_t set = stopSignalSet();
  return pthread_sigmask(SIG_UNBLOCK, &set, nullptr) == 0;
}

bool installStopSignalHandlers() {
  if (g_installed) return releaseStopSignals();
  if (g_wake[0] < 0 && ::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  struct sigaction action {};
  action.sa_sigaction = onStopSignal;
  // No SA_RESTART: a blocking call of the thread the signal reaches (the
  // main thread, unless it blocks the signal) ends with EINTR, so that a
  // wait for input or for another process ends at a stop. The platform's
  // read and write loops retry EINTR; the waits that a stop is meant to end
  // look at the stop flag when they see it.
  action.sa_flags = SA_SIGINFO;
  action.sa_mask = stopSignalSet();
  for (int k = 0; k < kStopSignalKinds; ++k) {
    if (sigaction(kSignalNumbers[k], &action, &g_previous[k]) != 0) {
      for (int j = 0; j < k; ++j) sigaction(kSignalNumbers[j], &g_previous[j], nullptr);
      return false;
    }
  }
  g_installed = true;
  return releaseStopSignals();
}

bool restoreStopSignalHandlers() {
  if (!g_installed) return true;
  bool ok = true;
  for (int k = 0; k < kStopSignalKinds; ++k)
    if (sigaction(kSignalNumbers[k], &g_previous[k], nullptr) != 0) ok = false;
  g_installed = false;
  return ok;
}

void setStopSignalTarget(std::atomic<int32_t>* target, const std::array<int32_t, kStopSignalKinds>& values) {
  // The values first, so a handler that sees the new target stores the new value.
  for (int k = 0; k < kStopSignalKinds; ++k) g_values[k].store(values[static_cast<size_t>(k)]);
  g_target.store(target);
}

uint32_t stopSignalCount(StopSignal kind) { return g_counts[static_cast<int>(kind)].load(); }

int firstStopSignal() { return g_first.load(); }

StopSignalSender stopSignalSender(StopSignal kind) {
  const int k = static_cast<int>(kind);
  return {g_senderPid[k].load(), g_senderValue[k].load()};
}

int stopSignalWakeDescriptor() { return g_wake[0]; }

}  // namespace platform
