/*
 * Writes a JSON result document piece by piece: create starts it, the field methods extend it and
 * finish ends it, while the first failure is remembered until the next create.
 */
#include "scheduler/remote/rmgr_result_file.h"

#include "scheduler/support/json_text.h"

namespace vorn::remote {

std::string rmgrIndent(int level) { return "\n" + std::string(static_cast<size_t>(level), '\t'); }

uint32_t RmgrResultFile::create(const std::string& path, std::string_view opening) {
  path_ = path;
  anyField_ = failed_ = false;
  const uint32_t rc = file_.open(path, platform::OpenMode::kCreateAlways, 0600);
  if (rc != 0) {
    failed_ = true;
    return rc;
  }
  write(opening);
  // An opening of just the brace holds no field, so the next fieldRaw must leave out its comma.
  anyField_ = opening.size() > 1;
  return 0;
}

void RmgrResultFile::write(std::string_view bytes) {
  // Once a write has failed nothing more is written, so later bytes cannot follow a gap.
  if (failed_ || !file_.valid()) {
    failed_ = true;
    return;
  }
  if (!file_.write(bytes.data(), bytes.size())) failed_ = true;
}

void RmgrResultFile::fieldRaw(int indent, const char* name, std::string_view raw) {
  std::string text = anyField_ ? "," : "";
  text += rmgrIndent(indent) + "\"" + name + "\":";
  text += raw;
  anyField_ = true;
  write(text);
}

void RmgrResultFile::fieldText(int indent, const char* name, std::string_view value) {
  fieldRaw(indent, name, "\"" + scheduler::jsonEscape(value) + "\"");
}

bool RmgrResultFile::finish() {
  write("\n}\n");
  // The file is closed even after a failed write, and an error from the close fails the document
  // too.
  if (file_.valid() && file_.close() != 0) failed_ = true;
  return !failed_;
}

}  // namespace vorn::remote
