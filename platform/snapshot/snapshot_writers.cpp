/*
 * Loads writer descriptions from the .ini files of a folder. Files are taken in name order; the
 * text of each is parsed line by line, with the current section deciding where a key's value goes,
 * and file values are split further at '|'. Ids the text leaves out are derived from the writer's
 * name. Paths are stored as written: the parser does not expand environment variables, which is a
 * separate function here.
 */
#include "platform/snapshot/snapshot_writers.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/fs/files.h"
#include "platform/process/program.h"

namespace platform {

namespace {

// Dropping '\r' lets files with CR LF line ends parse like LF ones, since getline cuts only at LF.
std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

WriterFileSpec parseFileSpec(const std::string& value) {
  WriterFileSpec spec;
  std::vector<std::string> parts;
  std::istringstream in(value);
  std::string part;
  while (std::getline(in, part, '|')) parts.push_back(trimmed(part));
  // "/srv/db | *.dat | recursive" gives path "/srv/db", filespec "*.dat" and recursive true.
  // Missing parts keep the defaults, and any other third word means not recursive.
  if (!parts.empty()) spec.path = parts[0];
  if (parts.size() > 1) spec.filespec = parts[1];
  spec.recursive = parts.size() > 2 && parts[2] == "recursive";
  return spec;
}

// A braced id text from the name, so that a writer keeps its ids from one
// run to the next without the administrator writing them.
std::string idFromName(const std::string& name, uint64_t salt) {
  // The salt makes the writer id and the instance id differ for one name. Changing a constant here
  // changes every derived id.
  uint64_t a = 1469598103934665603ull ^ salt, b = 1099511628211ull + salt;
  for (unsigned char c : name) {
    a = (a ^ c) * 1099511628211ull;
    b = (b + c) * 6364136223846793005ull + 1442695040888963407ull;
  }
  char text[40];
  // All 128 bits of a and b are printed: 38 characters plus the NUL, which fits the 40 bytes.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>(a >> 16) & 0xffffu, static_cast<unsigned>(a) & 0xffffu,
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xffffffffffffull));
  return text;
}

// File keys add an entry each time; the others overwrite. Any type but "database" becomes 2, any
// selectable value but "0" counts as true, and unknown keys are ignored.
void setComponentKey(WriterComponent& c, const std::string& key, const std::string& value) {
  if (key == "logicalPath") c.logicalPath = value;
  else if (key == "caption") c.caption = value;
  else if (key == "type") c.type = value == "database" ? 1u : 2u;
  else if (key == "selectable") c.selectable = value != "0";
  else if (key == "file") c.files.push_back(parseFileSpec(value));
  else if (key == "databaseFile") c.databaseFiles.push_back(parseFileSpec(value));
  else if (key == "logFile") c.databaseLogFiles.push_back(parseFileSpec(value));
}

}  // namespace

std::string writersFolder() { return programFolder() + "/writers"; }

std::string expandEnvironment(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '$') {
      out += text[i++];
      continue;
    }
    const bool braced = i + 1 < text.size() && text[i + 1] == '{';
    size_t start = i + (braced ? 2 : 1), end = start;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
    const bool closed = !braced || (end < text.size() && text[end] == '}');
    // An unset variable, an empty name or a missing '}' leaves the text as it stands: "${AB" stays
    // "${AB".
    const char* value = end > start && closed ? std::getenv(text.substr(start, end - start).c_str()) : nullptr;
    const size_t next = end + (braced && closed ? 1 : 0);
    if (value != nullptr)
      out += value;
    else
      out += text.substr(i, next - i);
    // Continues behind the reference, so a '$' inside a substituted value is not expanded again.
    i = next > i ? next : i + 1;
  }
  return out;
}

WriterDescription parseWriterDescription(const std::string& text) {
  WriterDescription w;
  enum { kNone, kWriter, kComponent, kExclude } section = kNone;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = trimmed(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    // front() and back() need the non-empty line that the check above ensures.
    if (line.front() == '[' && line.back() == ']') {
      const std::string head = trimmed(line.substr(1, line.size() - 2));
      if (head == "Writer") section = kWriter;
      else if (head == "Exclude") section = kExclude;
      else if (head.rfind("Component", 0) == 0) {
        section = kComponent;
        // Adding the component together with the section change guarantees that back() exists when
        // its keys arrive.
        w.components.push_back({});
        w.components.back().name = trimmed(head.substr(9));
      } else section = kNone;
      continue;
    }
    const size_t eq = line.find('=');
    // The first '=' splits, so a value may itself contain '='.
    if (eq == std::string::npos) continue;
    const std::string key = trimmed(line.substr(0, eq)), value = trimmed(line.substr(eq + 1));
    if (section == kWriter) {
      if (key == "name") w.name = value;
      else if (key == "writerId") w.writerId = value;
      else if (key == "instanceId") w.instanceId = value;
    } else if (section == kComponent) {
      setComponentKey(w.components.back(), key, value);
    } else if (section == kExclude && key == "file") {
      w.excludes.push_back(parseFileSpec(value));
    }
  }
  // Derived only after the whole text is read, because the name may follow other keys. Renaming a
  // writer without written ids therefore changes them.
  if (w.writerId.empty()) w.writerId = idFromName(w.name, 1);
  if (w.instanceId.empty()) w.instanceId = idFromName(w.name, 2);
  return w;
}

std::vector<WriterDescription> readWriterDescriptions(const std::string& folder) {
  std::vector<WriterDescription> writers;
  std::vector<DirEntry> entries;
  if (!listDirectory(folder, entries).ok()) return writers;
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  for (const DirEntry& e : entries) {
    // At least one character must precede ".ini"; the length test also keeps size() - 4 from
    // wrapping around.
    if (!e.info.isRegular || e.name.size() < 5 || e.name.compare(e.name.size() - 4, 4, ".ini") != 0) continue;
    std::string text;
    if (!readWholeFile(folder + "/" + e.name, text).ok()) continue;
    WriterDescription w = parseWriterDescription(text);
    if (!w.name.empty()) writers.push_back(std::move(w));
  }
  return writers;
}

}  // namespace platform
