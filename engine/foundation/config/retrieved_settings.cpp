/*
 * Reads an INI file that came from elsewhere into a scratch record and rewrites it without the
 * values that must not take effect here. Both rewriting functions keep one order: parse, store the
 * removed values in the file set aside, change the scratch record, write it over the incoming
 * file, then log and print. A failure to store the removed values therefore leaves the incoming
 * file as it was. This installation's own settings are only read.
 */
#include "engine/foundation/config/retrieved_settings.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "engine/foundation/config/ini.h"
#include "engine/foundation/config/settings_life.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/time/dates.h"
#include "platform/errors.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

constexpr uint32_t kPrivateFile = 0600;

// Writes the record over the incoming file. 0 or the failure.
int rewriteRetrievedINI(Settings& scratch, const std::string& incoming) {
  // One line that cannot be formatted stops the rewrite before anything is written, so an
  // incomplete INI never replaces the incoming file.
  int failedLines = 0;
  const std::string bytes = formatINI(scratch.config, currentTime(false), failedLines);
  if (failedLines != 0) return platform::kErrorInvalidData;
  return static_cast<int>(platform::writeFileAtomic(incoming, bytes, kPrivateFile).code);
}

}  // namespace

// A base name of "pc1" gives "pc1.ini.commands" in the program folder.
std::string setAsideCommandsPath(const SettingsConfig& config, const std::string& programFolder) {
  return platform::joinPath(programFolder, config.baseName + ".ini.commands");
}

int parseRetrievedINI(const Settings& settings, const std::string& programFolder, const std::string& incoming,
                      Settings& scratch, bool& namesOrganization) {
  resetSettings(scratch);
  setRunDefaults(scratch.config);
  scratch.config.path = programFolder;
  scratch.config.baseName = settings.config.baseName;
  // The default organization is taken out during the parse, so a name found afterwards can only
  // come from the file, even one equal to the default. It goes back when the file names none.
  const std::string unnamed = scratch.config.organization;
  scratch.config.organization.clear();
  const int rc = parseINI(scratch.config, incoming);
  namesOrganization = !scratch.config.organization.empty();
  if (!namesOrganization) scratch.config.organization = unnamed;
  return rc;
}

int setCommandsAside(const Settings& settings, const std::string& programFolder, const std::string& incoming) {
  // On the heap, since the record holds its many 513-byte secret records by value.
  auto scratch = std::make_unique<Settings>();
  bool namesOrganization = false;
  // Only the commands are looked at: a file that does not parse has none.
  (void)parseRetrievedINI(settings, programFolder, incoming, *scratch, namesOrganization);
  // With neither command present the incoming file is not rewritten at all.
  if (scratch->config.before.empty() && scratch->config.after.empty()) return 0;
  const std::string aside = setAsideCommandsPath(settings.config, programFolder);
  const std::string text = "before=" + scratch->config.before + "\nafter=" + scratch->config.after + "\n";
  if (const platform::FileResult written = platform::writeFileAtomic(aside, text, kPrivateFile); !written.ok())
    return static_cast<int>(written.code);
  // Cleared only once the commands are stored, as the rewrite below removes them from the incoming
  // file.
  scratch->config.before.clear();
  scratch->config.after.clear();
  if (const int written = rewriteRetrievedINI(*scratch, incoming); written != 0) return written;
  logMessage(nullptr, kLogWarning,
             "The retrieved settings hold before/after commands; they are not in force and are kept in [%s]",
             aside.c_str());
  std::printf("The retrieved settings hold before/after commands; they are not in force. See %s\n", aside.c_str());
  std::fflush(stdout);
  return 0;
}

int keepOwnSettings(const Settings& settings, const std::string& programFolder, const std::string& incoming) {
  auto scratch = std::make_unique<Settings>();
  bool namesOrganization = false;
  // Syntax errors leave the other keys applied, as the next run would read
  // them; a file that cannot be read at all is not rewritten.
  if (const int rc = parseRetrievedINI(settings, programFolder, incoming, *scratch, namesOrganization);
      rc == -1 || rc == -3)
    return rc;
  // Only the differing keys come back, so a file that already agrees is neither rewritten nor
  // reported.
  const std::vector<IniKeyValue> foreign = differingOwnKeys(scratch->config, settings.config);
  if (foreign.empty()) return 0;
  std::string text, names;
  for (const IniKeyValue& kv : foreign) {
    names += (names.empty() ? "" : ", ") + kv.key;
    // A key the file leaves empty is named in the warning but has no value to keep: before "x" and
    // an empty cache give the names "before, cache" and the single line "before=x".
    if (!kv.value.empty()) text += kv.key + "=" + kv.value + "\n";
  }
  const std::string aside = setAsideCommandsPath(settings.config, programFolder);
  if (!text.empty()) {
    if (const platform::FileResult written = platform::writeFileAtomic(aside, text, kPrivateFile); !written.ok())
      return static_cast<int>(written.code);
  }
  // Must follow the write above, because it overwrites the retrieved values in the scratch record.
  keepOwnKeys(scratch->config, settings.config);
  if (const int written = rewriteRetrievedINI(*scratch, incoming); written != 0) return written;
  // Empty when no value was stored, so the messages do not point to a file that this call did not
  // write.
  const std::string kept = text.empty() ? std::string() : "; the retrieved values are kept in [" + aside + "]";
  logMessage(nullptr, kLogWarning,
             "The retrieved settings name values that only this computer sets (%s); this computer's stay in force%s",
             names.c_str(), kept.c_str());
  std::printf("The retrieved settings name values that only this computer sets (%s); they are not in force%s\n",
              names.c_str(), kept.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace vorn
