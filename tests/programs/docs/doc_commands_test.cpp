// The engine command lines that README.md and docs/*.md give: every line of
// a fenced block that starts with "./vorn" is run with the real engine
// program on a program folder of its own whose engine lock the test holds.
// The engine checks its arguments first and refuses a second engine before
// it reads or touches anything, so an accepted line ends with "another
// engine runs" (-55) and runs nothing, while a line the engine does not take
// gets its usage text (87) or "not in this build" (120).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/control/engine_fixture.h"
#include "platform/process/named_mutex.h"

namespace vorn::test {
namespace {

struct DocCommand {
  std::string where;  // file:line
  std::string line;
};

// The documents a user reads: README.md and every docs/*.md.
std::vector<std::string> documents() {
  std::vector<std::string> files{std::string(VORN_SOURCE_DIR) + "/README.md"};
  for (const auto& entry : std::filesystem::directory_iterator(std::string(VORN_SOURCE_DIR) + "/docs"))
    if (entry.path().extension() == ".md") files.push_back(entry.path().string());
  return files;
}

bool isEngineLine(const std::string& text) {
  return text.rfind("./vorn ", 0) == 0 || text == "./vorn";
}

// Every engine line of the documents; lines of an indented code block (which
// would escape this check) are returned in strays.
std::vector<DocCommand> documentedCommands(std::vector<DocCommand>& strays) {
  std::vector<DocCommand> commands;
  for (const std::string& file : documents()) {
    std::ifstream doc(file);
    std::string line;
    bool fenced = false;
    for (int number = 1; std::getline(doc, line); ++number) {
      const std::string where = std::filesystem::path(file).filename().string() + ":" + std::to_string(number);
      const size_t start = line.find_first_not_of(' ');
      const std::string text = start == std::string::npos ? "" : line.substr(start);
      if (text.rfind("```", 0) == 0) {
        fenced = !fenced;
        continue;
      }
      if (!isEngineLine(text)) continue;
      (fenced ? commands : strays).push_back({where, text});
    }
  }
  return commands;
}

// The words a shell would make of line: blanks separate words, quotes group
// them ('...' as it stands, "..." with \" and \\), and a '#' that begins a
// word starts a comment.
std::vector<std::string> shellWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else if (c == '#' && !inWord) {
      break;
    } else if (c == '\'') {
      const size_t end = line.find('\'', i + 1);
      word += line.substr(i + 1, end - i - 1);
      i = end == std::string::npos ? line.size() : end;
      inWord = true;
    } else if (c == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) ++i;
        word += line[i];
      }
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

TEST(DocShellWords, SplitLikeAShell) {
  EXPECT_EQ((std::vector<std::string>{"./vorn", "-settings", "organization", "Example Ltd"}),
            shellWords("./vorn -settings organization \"Example Ltd\"  # creates vorn.ini"));
  EXPECT_EQ((std::vector<std::string>{"./vorn", "-pwr", "s3", "", "a b", "x#y"}),
            shellWords("./vorn -pwr s3 \"\" 'a b' x#y"));
}

class DocCommands : public EngineFolder {};

TEST_F(DocCommands, EveryDocumentedEngineLineNamesAnOperationTheEngineTakes) {
  std::vector<DocCommand> strays;
  const std::vector<DocCommand> commands = documentedCommands(strays);
  for (const DocCommand& stray : strays)
    ADD_FAILURE() << stray.where << ": an engine line outside a fenced block: " << stray.line;
  ASSERT_GE(commands.size(), 10u) << "the documents' engine lines were not found";

  // Held by the test: the engine refuses to start beside it.
  platform::NamedMutex engineLock(dir.path(), "vorn.engine");
  ASSERT_TRUE(engineLock.tryLock());
  for (const DocCommand& command : commands) {
    SCOPED_TRACE(command.where + ": " + command.line);
    std::vector<std::string> words = shellWords(command.line);
    words.erase(words.begin());
    const EngineExit exit = run(words);
    EXPECT_EQ(exitByte(-55), exit.status) << exit.output;
    EXPECT_EQ(std::string::npos, exit.output.find("options:")) << "the usage text";
    EXPECT_NE(std::string::npos, exit.output.find("backup/restore engine is already running")) << exit.output;
  }
  engineLock.unlock();
  // Nothing ran: no catalogue, no vault, no session was made.
  EXPECT_FALSE(std::filesystem::exists(dir.file("status.db")));
  EXPECT_FALSE(std::filesystem::exists(vaultFolder()));
}

// The check itself: a line the engine does not take is told apart.
TEST_F(DocCommands, ALineTheEngineDoesNotTakeGetsTheUsageText) {
  platform::NamedMutex engineLock(dir.path(), "vorn.engine");
  ASSERT_TRUE(engineLock.tryLock());
  const EngineExit unknown = run({"-nosuchoption"});
  EXPECT_EQ(87, unknown.status);
  EXPECT_NE(std::string::npos, unknown.output.find("options:"));
  const EngineExit miscounted = run({"-r", "/tmp/restore"});
  EXPECT_EQ(87, miscounted.status);
  engineLock.unlock();
}

}  // namespace
}  // namespace vorn::test
