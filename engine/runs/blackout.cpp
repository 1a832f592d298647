/*
 * Holds a transfer back, or lowers its speed, while the local time lies in a configured window.
 * handleblackout looks at the clock in a loop: outside a window it returns at once, in a slowdown
 * it sets the limit and returns, and in a pause it sleeps a step and looks again. The run's
 * blackout state remembers between calls which kind of window was entered, so that entry and end
 * are each acted on at the change. The text and the sleep function are shared between threads
 * under the lock of the window state.
 */
#include "engine/runs/blackout.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/config/settings.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/time/clock.h"
#include "engine/foundation/text/printf_text.h"

namespace vorn {

namespace {

constexpr int kPauseStepMs = 30000;

void setText(BlackoutRunState& windows, std::string text) {
  std::lock_guard<std::mutex> g(windows.lock);
  windows.text = std::move(text);
}

// The function is copied under the lock and called after its release, so that blackoutText and
// setBlackoutSleep do not block for the length of a pause.
void pauseStep(const BlackoutRunState& windows) {
  std::function<void(int)> sleep;
  {
    std::lock_guard<std::mutex> g(windows.lock);
    sleep = windows.sleep;
  }
  if (sleep)
    sleep(kPauseStepMs);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseStepMs));
}

bool weekend(int weekday) { return weekday == 0 || weekday == 6; }

struct Window {
  bool enabled;
  int start, end;  // minutes of the day
};

// The window of the day of the week (0 = Sunday) under the INI settings.
Window windowOf(const SettingsConfig& config, int weekday) {
  // Times become minutes of the day: 22:00 is 1320 and 06:00 is 360. With pause 3 both windows are
  // enabled.
  if (weekend(weekday))
    return {(config.pause & 2) != 0, config.pausesatsunhr * 60 + config.pausesatsunmin,
            config.satsunhr * 60 + config.satsunmin};
  return {(config.pause & 1) != 0, config.pausemonfrihr * 60 + config.pausemonfrimin,
          config.monfrihr * 60 + config.monfrimin};
}

void logFirstCall(Settings& s) {
  {
    // The mark is set under the lock, so one caller per run state gets past it; the first call
    // uses it up even when debug is 0.
    BlackoutRunState& windows = s.run.blackoutWindows;
    std::lock_guard<std::mutex> g(windows.lock);
    if (windows.looked) return;
    windows.looked = true;
  }
  if (s.config.debug == 0) return;
  const std::tm t = clockLocalTime(s.run.clock);
  for (int n = 1; n <= 2; ++n)
    logMessage(nullptr, kLogDebug, "handleblackout %d: day:%d hr:%d mn:%d year:%d daymonth:%d", n, t.tm_wday, t.tm_hour,
               t.tm_min, t.tm_year + 1900, t.tm_mday);
}

// The first look inside a window: says so once and, for a pause, records the
// stage and writes the in-memory catalogues back, since the run may wait for
// hours.
void enterWindow(Settings& s, int endHour, int endMinute) {
  if (s.config.pausespeed != 0) {
    logMessage(nullptr, kLogInfo,
               "Slowdown (\"blackout\") period encountered, throttling upload speed at %d KB/s until %02d:%02d local "
               "(military) time",
               s.config.pausespeed, endHour, endMinute);
    // A nonzero state keeps later calls from entering again; 1 or 2 also selects the message at
    // the window's end.
    s.run.blocks.blackout = 2;
    return;
  }
  logMessage(nullptr, kLogInfo,
             "Blackout period encountered, will resume processing at %02d:%02d local (military) time", endHour,
             endMinute);
  s.run.blocks.blackout = 1;
  const RunStatusSink& sink = s.run.sinks.runStatus;
  if (sink.sessionStage)
    sink.sessionStage(
        s, textf("inside blackout period, paused until %02d:%02d local (military) time", endHour, endMinute), 0);
  (void)saveMemoryDB(s.catalogues.statusDB);  // a failure is an Error there
  for (DBHandle& vault : s.catalogues.vaultDB) (void)saveMemoryDB(vault);  // a failure is an Error there
}

std::string windowText(const Settings& s, int endHour, int endMinute) {
  if (s.config.pausespeed != 0)
    return textf("Inside slowdown period, throttling upload speed at %d KB/s until %02d:%02d local (military) time",
                 s.config.pausespeed, endHour, endMinute);
  return textf("Inside blackout period, paused until %02d:%02d local (military) time", endHour, endMinute);
}

}  // namespace

// Yesterday's window is needed for the hours after midnight. With 22:00 to 06:00 on weekdays,
// Saturday 05:59 (minute 359) is inside through Friday's window, and 06:00 (360) is outside. Equal
// start and end pass neither strict comparison, so that window is empty. Where both days match,
// yesterday's end is the one reported. The end values are left untouched when the result is false.
bool insideBlackoutWindow(const SettingsConfig& config, const std::tm& t, int& endHour, int& endMinute) {
  const int m = t.tm_hour * 60 + t.tm_min;
  const Window today = windowOf(config, t.tm_wday);
  // Adding 6 modulo 7 steps back a day without going negative: Sunday 0 becomes Saturday 6.
  const Window yesterday = windowOf(config, (t.tm_wday + 6) % 7);
  const Window* hit = nullptr;
  if (today.enabled && today.start < today.end && today.start <= m && m < today.end) hit = &today;
  // A window across midnight: its evening part today, its morning part as
  // the window of the day before.
  if (today.enabled && today.start > today.end && m >= today.start) hit = &today;
  if (yesterday.enabled && yesterday.start > yesterday.end && m < yesterday.end) hit = &yesterday;
  if (hit == nullptr) return false;
  endHour = hit->end / 60;
  endMinute = hit->end % 60;
  return true;
}

int handleblackout(Settings& s, int divisor, bool setLimit) {
  if (divisor <= 0) divisor = 1;
  BlackoutRunState& windows = s.run.blackoutWindows;
  // Drops the text of an earlier window; it is set again below if one still holds.
  setText(windows, {});
  logFirstCall(s);
  // Set before the loop, because the return for pause 0 skips the reset at the end.
  if (setLimit) s.run.uploadThrottle = s.config.maxupspeed / divisor;
  for (;;) {
    // Tested again after every pause step, so a cancel is noticed once the current step ends.
    if (s.config.pause == 0 || s.run.cancelFlag.load() != 0 || s.run.fatalFlag.load() != 0) return 0;
    int endHour = 0, endMinute = 0;
    if (!insideBlackoutWindow(s.config, clockLocalTime(s.run.clock), endHour, endMinute)) break;
    const RunStatusSink& sink = s.run.sinks.runStatus;
    // Repeated on each pass, so a long pause touches the session after every step.
    if (sink.sessionTouch) sink.sessionTouch();
    // The text stays while the window lasts, also on the later calls of a
    // slowdown, so the portal keeps showing it.
    setText(windows, windowText(s, endHour, endMinute));
    if (s.run.blocks.blackout == 0) enterWindow(s, endHour, endMinute);
    if (s.config.pausespeed > 0) {
      // A limit of 100 KB/s shared by 4 transfers gives each 25.
      if (setLimit) s.run.uploadThrottle = s.config.pausespeed / divisor;
      return 0;
    }
    pauseStep(windows);
  }
  // The state must be read before it is cleared below, as it tells which kind of window has ended.
  if (s.run.blocks.blackout == 1) logMessage(nullptr, kLogInfo, "Blackout period ended, resuming backup");
  if (s.run.blocks.blackout == 2)
    logMessage(nullptr, kLogInfo, "Blackout period ended, resuming backup at normal speed");
  s.run.blocks.blackout = 0;
  setText(windows, {});
  if (setLimit) s.run.uploadThrottle = s.config.maxupspeed / divisor;
  return 0;
}

int blackoutState(const RunState& run) { return run.blocks.blackout.load(); }

std::string blackoutText(const RunState& run) {
  const BlackoutRunState& windows = run.blackoutWindows;
  std::lock_guard<std::mutex> g(windows.lock);
  return windows.text;
}

// A step already under way finishes with the function it copied; the new one serves from the next
// step.
void setBlackoutSleep(RunState& run, std::function<void(int)> sleep) {
  BlackoutRunState& windows = run.blackoutWindows;
  std::lock_guard<std::mutex> g(windows.lock);
  windows.sleep = std::move(sleep);
}

std::string formatSizeCompact(const SettingsConfig& config, uint64_t count) {
  const uint64_t u = config.powersoftwo != 0 ? 1024 : 1000;
  const auto ll = [](uint64_t v) { return static_cast<long long>(v); };
  if (count < u) return textf("%lld", ll(count));
  if (count < u * u) return textf("%lldK", ll(count / u));
  // Rounded to tenths (M) or hundredths (G) as a whole, so 1.999 becomes 2.0.
  const bool mega = count < u * u * u;
  const uint64_t unit = mega ? u * u : u * u * u;
  // For 1,999,999 with unit 1,000,000 the fraction is (999,999 * 10 + 500,000) / 1,000,000 = 10,
  // which equals steps and carries to 2.0M. Counts below the mega range are cut, not rounded:
  // 1,999 gives 1K.
  const uint64_t steps = mega ? 10 : 100;
  uint64_t whole = count / unit;
  uint64_t fraction = (count % unit * steps + unit / 2) / unit;
  if (fraction == steps) {
    ++whole;
    fraction = 0;
  }
  if (mega) return textf("%lld.%01lldM", ll(whole), ll(fraction));
  // The two-digit padding matters: 2,050,000,000 has fraction 5 and must read 2.05G, not 2.5G.
  return textf("%lld.%02lldG", ll(whole), ll(fraction));
}

}  // namespace vorn
