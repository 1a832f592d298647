/*
 * Sends messages through the logging functions and compares what arrives at each destination: the
 * UTF-16 HTML log file, the console, the event log and the message sink. The level given to
 * logMessage decides which of them receive a line, so the first test walks a table of levels and
 * the later ones take single rules such as the header, escaping, cutting and counting. Log path,
 * pending header, debug switch, event category and fatal target are settings that outlast a call,
 * so a test sets them before it logs. The file is read back only after the calls under test, and
 * one test does this after two child processes have written to it.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <stdexcept>

#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/log_fixture.h"
#include "platform/errors.h"
#include "platform/fs/files.h"

using namespace vorn;
using namespace vorn::test;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

namespace {

// One level and what it must produce. A null label and an empty one differ: null marks a debug
// line, which the loop expects to vanish when debug logging is off, while the empty label of level
// 0 still gives a line, ": message 0".
struct LevelCase {
  // The sign matters: -1 has the label, echo, event and fatal effect of 1 but makes no sink row,
  // while -5 and 5 are both plain debug lines.
  int level;
  const char* label;    // nullptr: a debug line
  // True when the line is also printed on standard output.
  bool echo;
  const char* event;    // event type word, or nullptr
  // True when the message sink is called once for the line.
  bool messageRow;
  // True when the call must raise the fatal flag from 0 to 1.
  bool fatal;
};

// Where each level goes (debug lines appear only with debug logging on and
// then go nowhere but the file).
const LevelCase kLevels[] = {
    {-5, nullptr, false, nullptr, false, false},
    {-1, "Fatal Error", true, "error", false, true},
    {0, "", false, nullptr, false, false},
    {1, "Fatal Error", true, "error", true, true},
    {2, "Error   ", false, "error", true, false},
    {3, "Warning ", false, "warning", true, false},
    {5, nullptr, false, nullptr, false, false},
    {8, "Interrupt", true, "error", true, false},
    {9, "Note    ", true, nullptr, false, false},
    {40, nullptr, false, nullptr, false, false},
};

}  // namespace

// Adds nothing to the fixture; it only gives the tests their suite name.
class LoggerTest : public LogFixture {};

TEST_F(LoggerTest, EachLevelGoesWhereItShould) {
  // The whole table runs with debug logging off and on, which also shows that the switch changes
  // nothing for the levels that have a label.
  for (int debug : {0, 1}) {
    for (const LevelCase& c : kLevels) {
      SCOPED_TRACE("level " + std::to_string(c.level) + " debug " + std::to_string(debug));
      // The file must go before each case because exactly one line is expected in it below. The
      // header is then marked as pending again, since the next write starts a new file.
      EXPECT_TRUE(platform::removeFileIfPresent(logPath).ok());
      setLogHeaderPending(true);
      clearEvents();
      sinkCalls.clear();
      fatal = 0;
      setDebugLogging(debug);
      // The value 32 serves two checks: the sink row must carry it, and the caller must still read
      // it after logMessage has done its own file work.
      platform::setLastError(32);

      // The capture ends before the first check, so that a failure report from the test framework
      // is not swallowed with the console text.
      CaptureStdout();
      logMessage("C:/item", c.level, "message %d", c.level);
      std::string console = GetCapturedStdout();

      EXPECT_EQ(32u, platform::getLastError());
      const bool isDebug = c.label == nullptr;
      if (isDebug && debug == 0) {
        EXPECT_FALSE(platform::pathExists(logPath));
        EXPECT_EQ("", console);
        EXPECT_TRUE(eventLines().empty());
        EXPECT_TRUE(sinkCalls.empty());
        EXPECT_EQ(0, fatal.load());
        // No file exists in this case, so the line checks below have nothing to read.
        continue;
      }
      // Level 2 gives "Error   : message 2" and level 5 gives "Debug   : message 5"; the labels
      // are padded to eight characters where they are shorter.
      const std::string body = std::string(isDebug ? "Debug   " : c.label) + ": message " + std::to_string(c.level);
      std::vector<std::string> lines = logLines();
      ASSERT_EQ(1u, lines.size());
      EXPECT_EQ(body + "<br>", withoutStamp(lines[0]));
      // Dropping the last four characters removes "<br>". The stamp is left on both sides here, so
      // file and console must show the same one.
      if (c.echo) {
        // The console shows the same line without the page's line break.
        ASSERT_EQ(lines[0].substr(0, lines[0].size() - 4) + "\n", console);
      } else {
        EXPECT_EQ("", console);
      }
      std::vector<std::string> events = eventLines();
      if (c.event) {
        ASSERT_EQ(1u, events.size());
        // An entry is one line with tabs between the source, the type word, two numbers and the
        // text.
        EXPECT_EQ(std::string(kEventSource) + "\t" + c.event + "\t5\t1000\tmessage " + std::to_string(c.level),
                  events[0]);
      } else {
        EXPECT_TRUE(events.empty());
      }
      if (c.messageRow) {
        ASSERT_EQ(1u, sinkCalls.size());
        EXPECT_EQ(c.level, sinkCalls[0].level);
        EXPECT_EQ("message " + std::to_string(c.level), sinkCalls[0].text);
        EXPECT_EQ("C:/item", sinkCalls[0].fname);
        EXPECT_EQ(32u, sinkCalls[0].msdn);
      } else {
        EXPECT_TRUE(sinkCalls.empty());
      }
      // The flag was set to 0 at the top of the loop, so a 1 can only come from this call.
      EXPECT_EQ(c.fatal ? 1 : 0, fatal.load());
    }
  }
}

// The expected bytes are put together by hand, so an error in the logger's own conversion cannot
// hide in the expectation.
TEST_F(LoggerTest, HeaderBytesAreExact) {
  logMessage(nullptr, 4, "first");
  const std::string header =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">\r\n"
      "<html lang=\"en\">\r\n"
      "<head>\r\n"
      "<meta http-equiv=\"content-type\" content=\"text/html; charset=utf-16\">\r\n"
      "<title>Log File</title>\r\n"
      "</head>\r\n";
  // The two bytes are the little-endian byte-order mark. The header is plain ASCII, so following
  // each character with a zero byte gives its UTF-16LE form.
  std::string golden("\xFF\xFE", 2);
  for (char c : header) {
    golden += c;
    golden += '\0';
  }
  std::string bytes = readFile(logPath);
  ASSERT_GE(bytes.size(), golden.size());
  EXPECT_EQ(golden, bytes.substr(0, golden.size()));

  // iconv, reading the byte-order mark itself, agrees on the whole file.
  std::string decoded;
  ASSERT_EQ(0, runShell("iconv -f UTF-16 -t UTF-8 '" + logPath + "'", &decoded));
  EXPECT_EQ(header, decoded.substr(0, header.size()));
  // What follows the header is compared to its end, so nothing may stand between the header and
  // the first line, and the line must close with CR LF.
  EXPECT_EQ("Info    : first<br>\r\n", withoutStamp(decoded.substr(header.size())));
}

// Level 1 is the one to use here because it reaches the file, the console, the sink and the event
// log with a single call. In the file <, >, & and the double quote are escaped; the apostrophe
// stays.
TEST_F(LoggerTest, TextIsEscapedInTheFileOnly) {
  CaptureStdout();
  logMessage("a&b", 1, "copy <%s> & \"done\", 'ok'", "C:/x");
  std::string console = GetCapturedStdout();

  std::vector<std::string> lines = logLines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("Fatal Error: copy &lt;C:/x&gt; &amp; &quot;done&quot;, 'ok'<br>", withoutStamp(lines[0]));
  EXPECT_EQ("Fatal Error: copy <C:/x> & \"done\", 'ok'\n", withoutStamp(console));
  ASSERT_EQ(1u, sinkCalls.size());
  EXPECT_EQ("copy <C:/x> & \"done\", 'ok'", sinkCalls[0].text);
  EXPECT_EQ("a&b", sinkCalls[0].fname);
  // The event log gets the text as it is, with semicolons for commas.
  std::vector<std::string> events = eventLines();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("vornt\terror\t5\t1000\tcopy <C:/x> & \"done\"; 'ok'", events[0]);
}

// A pending header is not written when the file already has content; the new line is simply added
// after the old ones.
TEST_F(LoggerTest, RunInTheSameSecondAppendsInsteadOfTruncating) {
  logMessage(nullptr, 4, "earlier run");
  // A second run points at the same file name and starts a new header.
  setLogHeaderPending(true);
  logMessage(nullptr, 4, "later run");

  std::string text = logText();
  // First and last occurrence share a position only if there is no second header.
  EXPECT_EQ(text.find("<!DOCTYPE"), text.rfind("<!DOCTYPE"));
  std::vector<std::string> lines = logLines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("Info    : earlier run<br>", withoutStamp(lines[0]));
  EXPECT_EQ("Info    : later run<br>", withoutStamp(lines[1]));
}

// Together with the test above this fixes the rule: content in the file, not its mere existence,
// holds the header back.
TEST_F(LoggerTest, EmptyFileLeftBehindGetsItsHeader) {
  writeFile(logPath, "");
  logMessage(nullptr, 4, "line");
  EXPECT_EQ(0u, logText().find("<!DOCTYPE"));
  EXPECT_EQ(1u, logLines().size());
}

TEST_F(LoggerTest, NothingIsWrittenBeforeTheLogIsSet) {
  // Only the path is cleared here, and even a Fatal Error then leaves no trace. The next test
  // clears the fatal target too, and there a line does reach the console.
  setSessionLogPath("");
  CaptureStdout();
  logMessage("x", 1, "too early");
  EXPECT_EQ("", GetCapturedStdout());
  EXPECT_TRUE(sinkCalls.empty());
  EXPECT_TRUE(eventLines().empty());
  EXPECT_EQ(0, fatal.load());
  // The separator must not create the file either.
  logLineBreak();
  EXPECT_FALSE(platform::pathExists(logPath));
}

TEST_F(LoggerTest, AfterTheLogIsClosedEveryLineGoesToTheConsole) {
  logMessage(nullptr, 4, "in the file");
  const std::string before = readFile(logPath);
  setSessionLogPath("");
  setFatalFlagTarget(nullptr);
  CaptureStdout();
  logMessage(nullptr, 4, "info after");
  // A separator has no console form: the captured text holds the info line alone.
  logLineBreak();
  std::string console = GetCapturedStdout();
  EXPECT_EQ("Info    : info after\n", withoutStamp(console));
  EXPECT_EQ(before, readFile(logPath));
}

// The folder "missing" does not exist, so opening the log fails with error 2, and both the failure
// and the message itself have to show up on the console.
TEST_F(LoggerTest, UnwritableLogIsReportedAndTheMessageStillCounts) {
  setSessionLogPath(dir.file("missing/log.html"));
  CaptureStdout();
  logMessage("f", 1, "disk gone");
  std::string console = GetCapturedStdout();
  EXPECT_NE(std::string::npos,
            console.find("log write(-1) failed with Microsoft Windows System Error 2: Description:[No such file or "
                         "directory]\n"));
  size_t lost = console.find("LOG OPEN FAILURE 2]: [");
  ASSERT_NE(std::string::npos, lost);
  // The searched text is 22 characters long, but its last one, the bracket, already opens the
  // stamp of the message line. Skipping 21 keeps that bracket, so withoutStamp gets the whole
  // stamp.
  EXPECT_EQ("Fatal Error: disk gone\n", withoutStamp(console.substr(lost + 21)));
  // A fatal error that could not be logged still stops the run and is recorded.
  EXPECT_EQ(1, fatal.load());
  ASSERT_EQ(1u, sinkCalls.size());
  EXPECT_EQ(1u, eventLines().size());

  // Once the folder exists the pending header is written with the next line.
  ASSERT_TRUE(platform::makeDirectory(dir.file("missing")).ok());
  // No call marks the header as pending again: the failed write above must have left it so.
  logMessage(nullptr, 4, "back");
  // The length 6 has to be given because the zero bytes would otherwise end the string after "<".
  // The bytes are the mark, then "<" and "!" as UTF-16LE.
  EXPECT_EQ(0u, readFile(dir.file("missing/log.html")).find(std::string("\xFF\xFE<\0!\0", 6)));
}

TEST_F(LoggerTest, SeparatorLastErrorAndLongText) {
  logLineBreak();
  platform::setLastError(5);
  // Name and number become "open(7)" in the text, and the last error set above supplies the 5 and
  // its description. Logging must leave that 5 in place.
  logLastError(nullptr, 2, "open", 7);
  EXPECT_EQ(5u, platform::getLastError());
  logMessage(nullptr, 4, "%s", std::string(70000, 'x').c_str());
  // A cut never splits a character: U+1F600 takes two units.
  logMessage(nullptr, 4, "%s\xF0\x9F\x98\x80", std::string(65532, 'y').c_str());
  logMessage(nullptr, 4, "bad \xFF byte");

  std::vector<std::string> lines = logLines();
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ("<br>", lines[0]);
  EXPECT_EQ("Error   : open(7) failed with Microsoft Windows System Error 5: Description:[Permission denied]<br>",
            withoutStamp(lines[1]));
  // Of 70000 characters 65533 are kept, which is the limit for the text without its label and line
  // break.
  EXPECT_EQ("Info    : " + std::string(65533, 'x') + "<br>", withoutStamp(lines[2]));
  // The 65532 letters and the two units of the emoji make 65534, one over the limit. Cutting at
  // 65533 would leave half a pair, so the whole character is dropped.
  EXPECT_EQ("Info    : " + std::string(65532, 'y') + "<br>", withoutStamp(lines[3]));
  // A byte that is not valid UTF-8 turns into U+FFFD, and the rest of the message is kept.
  EXPECT_EQ("Info    : bad \xEF\xBF\xBD byte<br>", withoutStamp(lines[4]));
}

TEST_F(LoggerTest, EventWritersFollowTheJobCategory) {
  clearEvents();
  reportEventText("", "Backup completed, all done", 2, 4);
  // Called directly, level 0 makes a success entry, although logMessage at level 0 makes none.
  reportEventForLevel(0, "", "zero", 0, 0);
  reportEventForLevel(4, "other", "info", 0, 0);
  // The last argument, 1, turns what would be an error entry for level 2 into a success.
  reportEventForLevel(2, "", "forced success", 0, 1);
  reportEventForLevel(5, "", "debug", 0, 0);
  // With category 0 both following calls stay silent, although the level 2 message would otherwise
  // make an entry. With the debug call above, that leaves four entries from seven calls.
  setEventCategory(0);
  logMessage(nullptr, 2, "no job, no entry");
  reportEventText("", "no job", 2, 4);

  std::vector<std::string> events = eventLines();
  ASSERT_EQ(4u, events.size());
  EXPECT_EQ("vornt\tinformation\t2\t1001\tBackup completed; all done", events[0]);
  EXPECT_EQ("vornt\tsuccess\t5\t1000\tzero", events[1]);
  EXPECT_EQ("vornt\tinformation\t5\t1000\tinfo", events[2]);  // the first name stays
  EXPECT_EQ("vornt\tsuccess\t5\t1000\tforced success", events[3]);
  EXPECT_EQ(0, installEventSource("vornt", 6));
}

TEST_F(LoggerTest, LockFileLivesInTheProgramFolder) {
  EXPECT_TRUE(platform::pathExists(dir.file("VORNS3 Log Mutex.lock")));
  EXPECT_TRUE(createLogMutex());  // a second call keeps the lock it has
}

// Two processes share one log file: every line arrives whole, in each
// writer's order, under one header.
TEST_F(LoggerTest, TwoProcessesNeverInterleaveLines) {
  constexpr int kLines = 10000;
  const std::string padding(200, 'p');
  pid_t children[2];
  for (int id = 0; id < 2; ++id) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A lock of its own: a descriptor inherited from the parent would be
      // the same flock for both children.
      closeLogMutex();
      (void)createLogMutex();  // without its file the lines interleave, which the parent's check finds
      setMessageSink(nullptr);
      for (int i = 0; i < kLines; ++i) logMessage(nullptr, 4, "child %d line %05d %s", id, i, padding.c_str());
      // Leaving through _exit keeps the child from running the rest of the test program and its
      // teardown a second time, and from flushing output buffers copied from the parent.
      _exit(0);
    }
    children[id] = pid;
  }
  // Both writers must have ended before the file is read, or the line count could come up short.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::string text = logText();
  EXPECT_EQ(0u, text.find("<!DOCTYPE"));
  EXPECT_EQ(text.find("<!DOCTYPE"), text.rfind("<!DOCTYPE"));
  std::vector<std::string> lines = logLines();
  ASSERT_EQ(2u * kLines, lines.size());
  // The next line number due from each child. The two may mix in any order, but a lost, doubled or
  // swapped line within one child breaks its own count.
  int next[2] = {0, 0};
  for (const std::string& line : lines) {
    char expected[64];
    int id = line.find("child 1 ") != std::string::npos ? 1 : 0;
    std::snprintf(expected, sizeof expected, "Info    : child %d line %05d ", id, next[id]);
    ASSERT_EQ(expected + padding + "<br>", withoutStamp(line)) << line.substr(0, 80);
    ++next[id];
  }
}

// A catch-all handler names what it caught, at Error; a quiet one only in
// the session log.
TEST_F(LoggerTest, ACaughtExceptionIsLoggedWithWhatWasThrown) {
  try {
    throw std::runtime_error("block list ran short");
  } catch (...) {
    // The exception is not passed in, so the call has to stand inside the handler, where the
    // current exception can still be reached.
    logCaughtException("the cutter");
  }
  try {
    // An int carries no message, so the text falls back to "unknown type".
    throw 7;
  } catch (...) {
    logCaughtException("the recorder");
  }
  ASSERT_EQ(2u, sinkCalls.size());
  EXPECT_EQ(kLogError, sinkCalls[0].level);
  EXPECT_EQ("TRAP in the cutter: block list ran short", sinkCalls[0].text);
  EXPECT_EQ("TRAP in the recorder: an exception of unknown type", sinkCalls[1].text);
  try {
    throw std::runtime_error("disk image malformed");
  } catch (...) {
    // With false the line still reaches the file but adds no sink call, so the count below stays
    // at 2.
    logCaughtException("the catalogue", false);
  }
  EXPECT_EQ(2u, sinkCalls.size());
  EXPECT_NE(std::string::npos, logText().find("TRAP in the catalogue: disk image malformed"));
}

// A Fatal Error or Error line kept out of the Message rows is still an
// error of the run: it is counted apart from the sink's rows, and nothing
// else is.
TEST_F(LoggerTest, ErrorLinesWithoutARowAreCounted) {
  // The counter may already hold lines from earlier, so the test looks only at how far it moves.
  const uint64_t before = errorLinesWithoutRow();
  logMessage(nullptr, -kLogError, "quiet error");
  logMessage(nullptr, -kLogFatal, "quiet fatal error");
  EXPECT_EQ(before + 2, errorLinesWithoutRow());
  logMessage(nullptr, kLogError, "error with its row");
  logMessage(nullptr, -kLogWarning, "quiet warning");
  logMessage(nullptr, -kLogInterrupt, "quiet interrupt");
  {
    // While this object lives, an error line is not counted; the braces end its effect before the
    // check.
    const ErrorsAsDebug asDebug;
    logMessage(nullptr, -kLogError, "a first read that is read again");
  }
  EXPECT_EQ(before + 2, errorLinesWithoutRow());
  EXPECT_EQ(1u, sinkCalls.size());
}
