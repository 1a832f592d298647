/*
 * Turns one RmgrHeader into the two texts the portal gets and makes local time stamps. A stamp
 * starts from a single clock reading, split into calendar time and milliseconds and then laid out
 * by rmgrDateText. Both texts take their values from the same header but encode them differently:
 * the form has bare numbers and hexadecimal texts, the result opening quotes both. That opening
 * leaves its object unclosed so that further fields can follow.
 */
#include "scheduler/remote/rmgr_header.h"

#include <chrono>
#include <cstdio>

#include "scheduler/remote/portal_transport.h"
#include "scheduler/support/json_text.h"

namespace vorn::remote {

std::string rmgrDateText(const std::tm& local, int milliseconds) {
  char text[64];
  // tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 prints as 2024-01.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milliseconds);
  return text;
}

std::string rmgrDateNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same reading as the seconds, so both describe one moment; 5250 ms since the
  // epoch leaves 250.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  return rmgrDateText(local, static_cast<int>(ms));
}

std::string rmgrCheckinForm(const RmgrHeader& h) {
  std::string body;
  const size_t cap = kRmgrBodyCapacity;
  // Seven numbers and four short texts stay far below the form's capacity.
  (void)appendFormFieldInt(body, cap, "APIversion", h.APIversion);
  (void)appendFormFieldInt(body, cap, "platform", h.platform);
  (void)appendFormFieldInt(body, cap, "rm_id", h.rm_id);
  (void)appendFormFieldInt(body, cap, "engine", h.engine);
  (void)appendFormFieldInt(body, cap, "mem", h.mem);
  (void)appendFormFieldInt(body, cap, "CPU", h.CPU);
  (void)appendFormFieldInt(body, cap, "sleep", h.sleep);
  (void)appendFormField(body, cap, "brand", h.brand, true);
  (void)appendFormField(body, cap, "account", h.account, true);
  (void)appendFormField(body, cap, "actual_cpu", h.actual_cpu, true);
  (void)appendFormField(body, cap, "date", h.date, false);
  return body;
}

std::string rmgrResultHead(const std::string& command, const RmgrHeader& h) {
  using scheduler::jsonEscape;
  std::string out = "{";
  auto text = [&out](const char* name, const std::string& value) {
    // A size above 1 means a field already follows the brace, so a comma must come first.
    if (out.size() > 1) out += ',';
    out += "\n\t\"" + std::string(name) + "\":\"" + jsonEscape(value) + "\"";
  };
  // Numbers go through text and so come out quoted, 30 as "30".
  auto number = [&text](const char* name, int32_t value) { text(name, std::to_string(value)); };
  text("command", command);
  text("brand", h.brand);
  text("account", h.account);
  text("actual_cpu", h.actual_cpu);
  text("date", h.date);
  number("APIversion", h.APIversion);
  number("platform", h.platform);
  number("rm_id", h.rm_id);
  number("engine", h.engine);
  number("mem", h.mem);
  number("CPU", h.CPU);
  number("sleep", h.sleep);
  return out;
}

}  // namespace vorn::remote
