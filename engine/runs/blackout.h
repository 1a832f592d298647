// Blackout windows: the configured times of day in which transfers pause
// (INI pausespeed 0) or run at a lower upload speed (pausespeed KB/s per
// transfer). INI pause bit 0 enables the weekday window (Monday to Friday,
// pausemonfri to monfri), bit 1 the weekend window (Saturday and Sunday,
// pausesatsun to satsun). A window begins at its start minute and is over at
// its end minute. A window whose start lies after its end runs across
// midnight and belongs to the day on which it began: a weekday window of
// 22:00 to 06:00 covers Friday night until Saturday 06:00, not Sunday night.
// A window whose start equals its end is empty.
//
// Also the short byte counts of the backup run's statistics lines.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace vorn {

struct RunState;
struct Settings;
struct SettingsConfig;

// Keeps the caller out of the blackout windows. divisor is the number of
// transfers that share the limit (0 counts as 1); with setLimit the run's
// uploadThrottle follows the window (maxupspeed / divisor outside,
// pausespeed / divisor inside). Inside a pause window the calling thread
// waits in 30-second steps until the window is over or the run is cancelled
// or fatal. Returns 0.
int handleblackout(Settings& s, int divisor, bool setLimit);

// The run's blackout state: 0 outside a window, 1 paused, 2 slowed down;
// and the text the portal shows in place of the stage while it is not empty
// (any thread).
int blackoutState(const RunState& run);
std::string blackoutText(const RunState& run);

// Is the local time t inside a window of s? endHour and endMinute give the
// end of the window found.
bool insideBlackoutWindow(const SettingsConfig& config, const std::tm& t, int& endHour, int& endMinute);

// The 30-second wait of handleblackout in the run (which reads the local
// time from the run's clock); tests install their own. An empty function
// restores the system's.
void setBlackoutSleep(RunState& run, std::function<void(int milliseconds)> sleep);

// Short byte count: "999", "1K", "1.5M", "2.05G" (unit 1,024 with INI
// powersoftwo, else 1,000). The rounded fraction carries into the whole part
// (1,999,999 is "2.0M"), so the digits never wrap.
std::string formatSizeCompact(const SettingsConfig& config, uint64_t count);

}  // namespace vorn
