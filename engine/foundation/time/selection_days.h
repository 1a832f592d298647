// The day slots of the selection lists: which list of the ten a day reads.
#pragma once

namespace vorn {

// Index of the ten lists: 0 every day, 1..7 Sunday..Saturday, 8 weekdays, 9 weekend.
enum SelectionDay : int { kEveryday = 0, kSunday = 1, kSaturday = 7, kWeekdays = 8, kWeekend = 9, kSelectionDays = 10 };

}  // namespace vorn
