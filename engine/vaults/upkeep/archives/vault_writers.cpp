#include "engine/vaults/upkeep/archives/vault_writers.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <map>
#include <mutex>

#include "engine/foundation/config/own_files.h"
#include "engine/foundation/log/logger.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/vaults/upkeep/archives/archive_places.h"
#include "engine/vaults/upkeep/tabbed_lines.h"
#include "platform/fs/files.h"
#include "platform/host/identity.h"
#include "platform/vault_results.h"

namespace vorn {

namespace {

// The vault object, in the meta folder: one line of tab-separated fields,
// the writer's mark, the stamp of this write, its computer and its program
// folder.
constexpr const char* kMarkObject = "writer.mark";

// The program folder's record, <base>.writers: lines of three tab-separated
// fields.
//   mark    <mark>   <place the mark was made for>
//   wrote   <slot>   <the line last written into that slot's vault>
//   shared  <slot>   <the other catalogue found writing there>
struct WriterRecord {
  std::string mark, place;
  std::map<int, std::string> wrote, shared;
};

std::string recordPath(const Settings& s) { return platform::joinPath(s.config.path, s.config.baseName + ".writers"); }

std::string randomHex(size_t bytes) {
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) return {};
  std::string hex;
  char digits[3];
  for (size_t i = 0; i < bytes; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", raw[i]);
    hex += digits;
  }
  return hex;
}

// Where this program folder is: a copy of it elsewhere (another computer,
// another path, another folder at the same path) is somewhere else.
std::string placeOf(const Settings& s) {
  const platform::FileInfo info = platform::statPath(s.config.path);
  return platform::hostName() + "|" + s.config.path + "|" + std::to_string(info.device) + ":" +
         std::to_string(info.inode);
}

int slotOf(const std::string& text) {
  if (text.size() != 1 || text[0] < '0' || text[0] >= '0' + kVaultSlots) return -1;
  return text[0] - '0';
}

WriterRecord loadRecord(const Settings& s) {
  WriterRecord r;
  for (const auto& [key, middle, last] : readTabbedLines(recordPath(s))) {
    if (key == "mark") {
      r.mark = middle;
      r.place = last;
    } else if (const int slot = slotOf(middle); slot >= 0 && key == "wrote") {
      r.wrote[slot] = last;
    } else if (slot >= 0 && key == "shared") {
      r.shared[slot] = last;
    }
  }
  return r;
}

void saveRecord(const Settings& s, const WriterRecord& r) {
  std::string text = "mark\t" + r.mark + "\t" + r.place + "\n";
  for (const auto& [slot, line] : r.wrote) text += "wrote\t" + std::to_string(slot) + "\t" + line + "\n";
  for (const auto& [slot, other] : r.shared) text += "shared\t" + std::to_string(slot) + "\t" + other + "\n";
  if (const platform::FileResult written = platform::writeFileAtomic(recordPath(s), text, 0600); !written.ok())
    logMessage(nullptr, kLogWarning, "Could not write [%s] (%u)", written.path.c_str(), written.code);
}

// This program folder's mark: made afresh when there is none or it was made
// for another place (kept once it is written into a vault). What it wrote
// into the vaults stays: a copy of the folder knows what the folder it was
// copied from last wrote there.
WriterRecord currentRecord(const Settings& s) {
  WriterRecord r = loadRecord(s);
  const std::string place = placeOf(s);
  if (!r.mark.empty() && r.place == place) return r;
  r.mark = randomHex(16);
  r.place = place;
  return r;
}

std::string fieldOf(const std::string& line, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    start = line.find('\t', start);
    if (start == std::string::npos) return {};
    ++start;
  }
  const size_t end = line.find_first_of("\t\n", start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string slotName(const Settings& s, int slot) { return s.config.rname[static_cast<size_t>(slot)]; }

std::string markObject(const Settings& s, int slot) {
  return vaultObject(vaultFolder(s, slot, kRpMeta), kMarkObject);
}

enum class Found { alone, shared, unreadable };

// The vault's mark line into line: 0, platform::VAULT_RC_NOT_FOUND, or the failure.
int readVaultMark(Settings& s, int slot, std::string& line) {
  const std::string work = archiveWorkPath(s.config, kMarkObject);
  removeOwnFile(work);
  const int rc = vault_download(s, 0, slot, work, markObject(s, slot), kMarkObject);
  if (rc == 0 && !platform::readWholeFile(work, line, 4096).ok()) line.clear();
  removeOwnFile(work);
  if (rc == 0 && line.empty()) return platform::VAULT_RC_FAILED;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return rc;
}

Found checkVault(Settings& s, int slot) {
  WriterRecord r = currentRecord(s);
  std::string line;
  const int rc = readVaultMark(s, slot, line);
  if (rc != 0 && rc != platform::VAULT_RC_NOT_FOUND) {
    logMessage(nullptr, kLogWarning,
               "Cannot read the catalogue mark [%s] of vault %s (%d): whether another catalogue writes there is unknown",
               markObject(s, slot).c_str(), slotName(s, slot).c_str(), rc);
    return Found::unreadable;
  }
  const auto wrote = r.wrote.find(slot);
  // Written by another catalogue since this one last wrote: not what this
  // one wrote, under another mark. A folder that never wrote there (a new
  // one, one that took over the computer's backups) has no last write.
  if (rc == 0 && wrote != r.wrote.end() && line != wrote->second && fieldOf(line, 0) != r.mark) {
    const std::string other = "catalogue " + fieldOf(line, 0) + " in program folder [" + fieldOf(line, 3) +
                              "] on computer [" + fieldOf(line, 2) + "]";
    logMessage(nullptr, kLogWarning,
               "Another catalogue backs up to vault %s under this computer's name: %s wrote there since this program "
               "folder [%s] last did. Two copies of a program folder write into the same vault, its logs and its "
               "catalogue copies; nothing is deleted from that vault while both may hold blocks there",
               slotName(s, slot).c_str(), other.c_str(), s.config.path.c_str());
    r.shared[slot] = other;
    saveRecord(s, r);
  }
  return r.shared.count(slot) != 0 ? Found::shared : Found::alone;
}

Found foundIn(Settings& s, int slot) {
  RunState::VaultWritersFound& f = s.run.vaultWritersFound;
  std::lock_guard guard(f.lock);
  if (f.folder != s.config.path) {
    f.folder = s.config.path;
    f.found.fill(0);
  }
  int& seen = f.found[static_cast<size_t>(slot)];
  if (seen == 0) seen = static_cast<int>(checkVault(s, slot)) + 1;
  return static_cast<Found>(seen - 1);
}

}  // namespace

bool vaultSharedWithAnotherCatalogue(Settings& settings, int slot) {
  if (slot < 0 || slot >= kVaultSlots) return true;
  return foundIn(settings, slot) != Found::alone;
}

void reportSharedVault(const Settings& settings, int slot, const char* what, int level) {
  const WriterRecord r = loadRecord(settings);
  const auto other = r.shared.find(slot);
  if (other == r.shared.end()) {
    logMessage(nullptr, level,
               "Nothing is deleted from vault %s by the %s: whether another catalogue holds blocks there cannot be "
               "told while its catalogue mark cannot be read",
               slotName(settings, slot).c_str(), what);
    return;
  }
  logMessage(nullptr, level,
             "Nothing is deleted from vault %s by the %s: %s also backs up there, and its blocks are unknown to this "
             "catalogue. Once only one program folder backs up to this vault, remove [%s] to allow deletions again",
             slotName(settings, slot).c_str(), what, other->second.c_str(), recordPath(settings).c_str());
}

void markVaultWriter(Settings& settings, int slot) {
  if (slot < 0 || slot >= kVaultSlots) return;
  (void)foundIn(settings, slot);  // a finding is logged and kept there
  WriterRecord r = currentRecord(settings);
  const std::string stamp = randomHex(8);
  if (r.mark.empty() || stamp.empty()) return;
  const std::string line = r.mark + "\t" + stamp + "\t" + platform::hostName() + "\t" + settings.config.path;
  const std::string work = archiveWorkPath(settings.config, kMarkObject);
  if (!platform::writeFileAtomic(work, line + "\n", 0600).ok()) return;
  if (prepareVaultFolder(settings.config, slot, kRpMeta) == 0) {
    const int rc = vault_upload(settings, 0, slot, work, markObject(settings, slot), kMarkObject);
    if (rc == 0) {
      r.wrote[slot] = line;
      saveRecord(settings, r);
    } else {
      logMessage(nullptr, kLogDebug, "catalogue mark not written to vault %d (%d)", slot, rc);
    }
  }
  removeOwnFile(work);
}

}  // namespace vorn
