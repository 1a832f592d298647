// The status of one exchange with the management portal, and the two texts
// made of it: the check-in form posted to "/rm/" and the opening of a result
// document posted to "/rmj/<id>/".
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

namespace vorn::remote {

struct RmgrHeader {
  int32_t APIversion = 1;
  int32_t platform = 0;
  int32_t rm_id = 0;
  int32_t engine = 0;  // 1 while the engine runs
  int32_t mem = 0;     // the engine's working set in bytes, low 32 bits
  int32_t CPU = 0;     // the engine's CPU percent
  int32_t sleep = 30;  // the poll interval in seconds
  std::string brand, account, actual_cpu, date;
};

// "YYYY-MM-DDThh:mm:ss.mmm": local time with three digits of milliseconds.
std::string rmgrDateText(const std::tm& local, int milliseconds);
std::string rmgrDateNow();

// The check-in form: the seven numbers in decimal, brand, account and
// actual_cpu as upper-case hexadecimal, date as it is.
std::string rmgrCheckinForm(const RmgrHeader& header);

// "{" and the header's fields of a result document, each on its own line,
// the texts escaped and the numbers as quoted strings. The producers' fields
// follow, each with its comma before it.
std::string rmgrResultHead(const std::string& command, const RmgrHeader& header);

}  // namespace vorn::remote
