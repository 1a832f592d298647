#include "platform/fs/line_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "platform/errors.h"
#include "platform/fault_seam.h"
#include "support/test_support.h"

using namespace platform;
using vorn::test::TempDir;

namespace {

LineReader openLines(const std::string& path, size_t blockBytes) {
  FileHandle file;
  EXPECT_EQ(0u, file.open(path, OpenMode::kRead));
  return LineReader(std::move(file), blockBytes);
}

// Every line up to the end or a failure, and how the reading ended.
LineRead readAll(LineReader& reader, std::vector<std::string>& lines) {
  std::string line;
  LineRead r;
  while ((r = reader.next(line)) == LineRead::kLine) lines.push_back(line);
  EXPECT_EQ("", line);
  return r;
}

}  // namespace

TEST(PlatformLineReader, LinesComeWholeWhateverTheBlockSize) {
  const std::string longLine(100, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty file", "", {}},
      {"one line feed", "\n", {""}},
      {"last line without a line feed", "a\nbc", {"a", "bc"}},
      {"empty lines kept", "\n\na\n\n", {"", "", "a", ""}},
      {"carriage returns kept", "a\r\nb\r\n\r", {"a\r", "b\r", "\r"}},
      {"a line longer than the block", longLine + "\nz\n" + longLine, {longLine, "z", longLine}},
      {"NUL bytes inside a line", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
  };
  TempDir d;
  for (const Case& c : cases) {
    // A block of 1 byte, one that ends inside lines and at line feeds, and
    // the default one.
    for (size_t block : {size_t{1}, size_t{3}, size_t{4}, size_t{64} << 10}) {
      SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
      vorn::test::writeFile(d.file("lines"), c.text);
      LineReader reader = openLines(d.file("lines"), block);
      std::vector<std::string> lines;
      EXPECT_EQ(LineRead::kEnd, readAll(reader, lines));
      EXPECT_EQ(c.lines, lines);
      std::string line = "left over";
      EXPECT_EQ(LineRead::kEnd, reader.next(line));
      EXPECT_EQ("", line);
    }
  }
}

TEST(PlatformLineReader, AFailedReadIsNeverTheEndOfTheFile) {
  TempDir d;
  vorn::test::writeFile(d.file("lines"), "one\ntwo\nthree\nfour");
  // The first block is read whole; the second read, in the middle of
  // "three", fails: neither that part nor the end is ever given.
  LineReader reader = openLines(d.file("lines"), 10);
  FailNthCall failSecondRead(SystemCall::kRead, 2, EIO);
  std::vector<std::string> lines;
  EXPECT_EQ(LineRead::kFailed, readAll(reader, lines));
  EXPECT_EQ(std::vector<std::string>({"one", "two"}), lines);
  EXPECT_EQ(kErrorGenFailure, getLastError());
  std::string line;
  EXPECT_EQ(LineRead::kFailed, reader.next(line));  // and stays so
  EXPECT_EQ(2u, failSecondRead.calls());
}
