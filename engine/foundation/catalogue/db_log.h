// The log lines of the database layer and the schema functions: each goes to
// logMessage and to the test observer (setDBLogObserver in database.h).
#pragma once

namespace vorn {

void dbLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vorn
