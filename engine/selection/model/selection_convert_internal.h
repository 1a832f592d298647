// Pieces of the selection conversion shared by its source files.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

struct SettingsConfig;
struct RunState;

// The record type an operator makes: '!' 4, '#' 1, '%' 8, '+' 2, '-' 3, '@' 5.
int16_t typeOfOperator(char op);

// Appends a filled record to the day slot: 1, or 0 when memory ran out.
[[nodiscard]] int appendSelection(SettingsConfig& config, int day, int16_t type, std::string path,
                                  const std::string& origin, int recursive, int64_t vssID);

// Logs a selection error at level Error and counts it in the run's errors;
// while a collector is open on the thread, its text is kept there too.
void selectionError(RunState& run, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Keeps the texts of the thread's selection errors for its lifetime (the
// check of a selections text reports them to the person who wrote it).
class SelectionErrorCollector {
 public:
  SelectionErrorCollector();
  ~SelectionErrorCollector();
  SelectionErrorCollector(const SelectionErrorCollector&) = delete;
  SelectionErrorCollector& operator=(const SelectionErrorCollector&) = delete;
  std::vector<std::string> texts;

 private:
  SelectionErrorCollector* outer_;
};
// The thread's open collector, or null.
SelectionErrorCollector* selectionErrorCollector();

}  // namespace vorn
