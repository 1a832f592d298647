// A result document being written to its file: "{", the fields one by one as
// they are made, "\n}\n". Separators go before each field, so the document
// parses whatever a producer managed to write.
#pragma once
#include <string>
#include <string_view>

#include "platform/fs/file_handle.h"

namespace vorn::remote {

class RmgrResultFile {
 public:
  // Creates (or truncates) the file, owner read and write only, and writes
  // the document's opening: "{" and its first fields (rmgrResultHead).
  // 0 or the Windows error.
  [[nodiscard]] uint32_t create(const std::string& path, std::string_view opening);
  // ",\n<tabs>\"name\":" before the raw value (the first field has no comma).
  void fieldRaw(int indent, const char* name, std::string_view raw);
  // The same with the value escaped between quotes.
  void fieldText(int indent, const char* name, std::string_view value);
  // Bytes as they are (objects and brackets inside a field's value).
  void write(std::string_view bytes);
  // Writes "\n}\n" and closes: true when every byte reached the file.
  [[nodiscard]] bool finish();
  const std::string& path() const { return path_; }
  bool failed() const { return failed_; }

 private:
  platform::FileHandle file_;
  std::string path_;
  bool anyField_ = false;
  bool failed_ = false;
};

// One line's start: a newline and a tab per level.
std::string rmgrIndent(int level);

}  // namespace vorn::remote
