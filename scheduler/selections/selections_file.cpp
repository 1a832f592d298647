/*
 * Moves the day lists of selections between memory and their text file. Reading is left to the
 * engine's parser in its service syntax, and a file that was read with faulty lines gets a result
 * of its own. For saving, formatSelections first builds the whole text under the selections lock;
 * the write functions then take that text, convert it to UTF-16 and replace the file. The lock is
 * therefore not held by this code during disk work. Errors travel through the platform's last
 * error, which the outer write function logs.
 */
#include "platform/result_codes.h"
#include "scheduler/selections/selections_file.h"

#include <exception>
#include <mutex>
#include <set>
#include <utility>

#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"
#include "engine/selection/model/selection_list.h"
#include "engine/selection/model/selections_file.h"
#include "platform/errors.h"
#include "platform/fs/files.h"
#include "scheduler/selections/selections_model.h"

namespace vorn::scheduler {

namespace {

// The null entry is replaced in formatSelections by a line built from the configuration. The
// entries carry no line end because that loop adds one to each.
constexpr const char* kNotes[] = {
    "# NOTES: ",
    nullptr,  // where the file is
    "#      A /s on the end of a line indicates to apply this deselection/selection/share recursively within all "
    "sub-folders",
    "#      Environment variables, such as %AppData%, are supported",
    "#      %HOMEUSERS% will automatically be set for this session if it isn't already created (but may not work if "
    "you run as Local SYSTEM account)",
    "#      Windows' wildcards * and ? are supported, but Windows doesn't properly implement them for multiple "
    "directories (eg. C:\\*\\*.txt)",
    "#      Windows' deselections are in "
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToBackup",
    "#      Legacy selections/deselections are supported for backwards compatability -- please use new selection "
    "syntax for performance reasons",
};

constexpr const char* kEol = "\r\n";

// One block of a slot: the entries of one type, of one kind of path.
enum class Start { kAny, kPlain, kDollar };

// A type has either one kAny row or a kPlain and kDollar pair, so an entry fits at most one block
// and is not written twice.
struct Block {
  int16_t type;
  Start start;
  char op;
  bool brackets;  // the path goes between '<' and '>'
};

// The order in which a slot's entries are written.
constexpr Block kBlocks[] = {
    {kSelPatternExclude, Start::kAny, '-', true}, {kSelExclude, Start::kPlain, '-', false},
    {kSelExclude, Start::kDollar, '-', false},    {kSelSqlExclude, Start::kPlain, '-', false},
    {kSelSqlExclude, Start::kDollar, '-', false}, {kSelNoCompress, Start::kAny, '%', true},
    {kSelInclude, Start::kPlain, '+', false},     {kSelInclude, Start::kDollar, '+', false},
    {kSelSqlInclude, Start::kPlain, '+', false},  {kSelSqlInclude, Start::kDollar, '+', false},
};

// Entries that are not the user's own are left out, as are empty paths, which also makes reading
// the first character valid. A path such as "$VSS:\System Writer" belongs to a kDollar block,
// "/home" to a kPlain one.
bool inBlock(const Block& block, const Selection& sel) {
  if (sel.type != block.type || sel.path.empty() || !isUserSelection(sel)) return false;
  bool dollar = sel.path[0] == '$';
  return block.start == Start::kAny || (block.start == Start::kDollar) == dollar;
}

// The slot's lines; lines already written for a source are not repeated.
void appendSlot(const SelectionList& list, std::string& text) {
  // Several entries can share one source text, and that text must appear once per operator. Two
  // '+' entries with the source "%AppData%" give a single line, and the first one met in block
  // order decides whether it ends in /s. The set lives for one slot, so another day writes the
  // source again.
  std::set<std::pair<char, std::string>> sourcesWritten;
  for (const Block& block : kBlocks) {
    for (const Selection& sel : list) {
      if (!inBlock(block, sel)) continue;
      std::string line(1, block.op);
      line += "  ";
      if (!sel.source.empty()) {
        if (!sourcesWritten.emplace(block.op, sel.source).second) continue;
        line += sel.source;
      } else {
        line += block.brackets ? "<" + sel.path + ">" : sel.path;
      }
      if (sel.recursive) line += "  /s";
      text += line + kEol;
    }
  }
}

// Keeps the permission bits of an existing regular file when its content is replaced; otherwise
// the new file gets 0644.
uint32_t modeToKeep(const std::string& fileName) {
  const platform::FileInfo info = platform::statPath(fileName);
  return info.exists && info.isRegular ? (info.mode & 07777) : 0644;
}

}  // namespace

SelectionsFileResult readSelections(SettingsConfig& config, RunState& run, const std::string& fileName,
                                    int64_t* errors) {
  // Counted locally because the caller may pass null for errors, while the count is still needed
  // to choose the result.
  int64_t count = 0;
  const SelectionsFileResult result = vorn::readSelections(config, run, fileName, &count, SelectionsSyntax::kService);
  if (errors) *errors = count;
  // Only a successful read is turned into kBadLines; other results pass through unchanged,
  // whatever the count.
  if (result == SelectionsFileResult::kRead && count > 0) return SelectionsFileResult::kBadLines;
  return result;
}

std::string formatSelections(const SettingsConfig& config, std::string_view extra) {
  std::string text;
  for (const char* note : kNotes) {
    text += note ? note
                 : "#      This selections file is located on disk at: " +
                       platform::joinPath(config.path, config.baseName + ".sel");
    text += kEol;
  }
  // Held across all days so that the text shows one state of the lists. The caller must not
  // already hold this lock, since a std::mutex cannot be taken twice by one thread.
  std::lock_guard<std::mutex> g(selectionsLock());
  for (int day = 0; day < kSelectionDays; ++day) {
    text += kEol;
    text += std::string("[") + kSelectionDayNames[static_cast<size_t>(day)] + "]" + kEol;
    // The extra text goes in unchanged ahead of the slot's own entries, so it has to end with its
    // own line end or the first entry would join its last line.
    if (day == kEveryday) text += extra;
    appendSlot(config.selections[static_cast<size_t>(day)], text);
  }
  text += kEol;
  return text;
}

int writeSelectionString_scheduler(const std::string& fileName, std::string_view text) {
  try {
    std::string bytes;
    // Converting before the file is touched means that text which cannot be converted leaves the
    // old file as it was.
    if (utf8ToUtf16leBytes(text, bytes) != kConvOk) {
      platform::setLastError(platform::kErrorNoUnicodeTranslation);
      return -1;
    }
    // The UTF-16 little-endian byte order mark; the explicit length keeps it at exactly two bytes.
    bytes.insert(0, "\xFF\xFE", 2);
    if (const platform::FileResult written = platform::writeFileAtomic(fileName, bytes, modeToKeep(fileName));
        !written.ok()) {
      platform::setLastError(written.code);
      return -1;
    }
    return 0;
  } catch (const std::exception&) {
    logMessage(nullptr, kLogInfo, "Exception caught in writeSelectionString_scheduler");
    return platform::code(platform::Result::Exception);
  }
}

int writeSelections_scheduler(std::string_view text, const std::string& fileName) {
  int result = writeSelectionString_scheduler(fileName, text);
  if (result != 0)
    logMessage(nullptr, kLogFatal, "Unable to write file [%s] retval [%d], MSDN [%u]", fileName.c_str(), result,
               platform::getLastError());
  return result;
}

}  // namespace vorn::scheduler
