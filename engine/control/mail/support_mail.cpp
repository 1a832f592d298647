// email_client_logs: the support mail. The archive holds what support needs
// to see how this computer is set up and what its runs did (the service log,
// the selections, the settings, the session logs, the catalogues) and never
// a secret: the key chain stays out, and the settings are the INI text as the
// engine writes it without the record key text and the key-chain password.
// The archive is written to the program folder, streamed into the mail and
// deleted afterwards, whatever the outcome.
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "engine/control/mail/email.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/config/ini.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/own_files.h"
#include "engine/foundation/text/printf_text.h"
#include "engine/foundation/text/text.h"
#include "engine/foundation/time/dates.h"
#include "platform/errors.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// The archive could not be written; nothing was sent.
constexpr int kSupportArchiveFailed = -400;

// One identity text as a name part: no folder separator, no "." or "..".
std::string namePart(std::string_view text) {
  std::string part(text);
  std::replace(part.begin(), part.end(), '/', '.');
  std::replace(part.begin(), part.end(), '\\', '.');
  if (part.empty() || part == "." || part == "..") part = "_";
  return part;
}

class SupportArchive {
 public:
  explicit SupportArchive(const std::string& path) {
    int error = 0;
    zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  }
  ~SupportArchive() {
    if (zip_ != nullptr) zip_discard(zip_);
  }
  SupportArchive(const SupportArchive&) = delete;
  SupportArchive& operator=(const SupportArchive&) = delete;

  bool ok() const { return zip_ != nullptr; }
  // A regular file under the entry name; anything else is passed over.
  void addFile(const std::string& path, const std::string& entry) {
    if (!platform::statPath(path).isRegular) return;
    zip_source_t* source = zip_source_file(zip_, path.c_str(), 0, -1);
    if (source != nullptr && zip_file_add(zip_, entry.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0)
      zip_source_free(source);
  }
  // Bytes that must stay alive until close().
  void addBytes(const std::string& bytes, const std::string& entry) {
    zip_source_t* source = zip_source_buffer(zip_, bytes.data(), bytes.size(), 0);
    if (source != nullptr && zip_file_add(zip_, entry.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0)
      zip_source_free(source);
  }
  bool close() {
    const bool closed = zip_close(zip_) == 0;
    if (closed) zip_ = nullptr;
    return closed;
  }

 private:
  zip_t* zip_ = nullptr;
};

// The INI text without the crypto settings the INI file may hold.
std::string iniWithoutSecrets(Settings& settings) {
  const CryptoDefaults kept = settings.config.crypto;
  settings.config.crypto.recordKeyTextFromIni = false;
  settings.config.crypto.keyChainPasswordFromIni = false;
  int failedLines = 0;
  std::string bytes = formatINI(settings.config, currentTime(false), failedLines);
  settings.config.crypto = kept;
  return bytes;
}

// Regular files of the folder whose names end in suffix, sorted, without
// names that begin with ".".
std::vector<std::string> filesEndingIn(const std::string& folder, std::string_view suffix) {
  std::vector<platform::DirEntry> entries;
  std::vector<std::string> names;
  if (!platform::listDirectory(folder, entries).ok()) return names;
  for (const platform::DirEntry& e : entries) {
    const std::string lower = asciiLower(e.name);
    if (!e.info.isRegular || e.name.empty() || e.name[0] == '.' || lower.size() <= suffix.size() ||
        lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool writeArchive(Settings& settings, const std::string& path) {
  const std::string folder = namePart(settings.config.baseName) + "\\" + namePart(settings.config.account) + "\\" +
                             namePart(settings.config.domain) + "\\" + namePart(settings.config.computer);
  const std::string& program = settings.config.path;
  SupportArchive archive(path);
  if (!archive.ok()) return false;
  const std::string scheduler = settings.config.baseName + "_scheduler.log";
  archive.addFile(platform::joinPath(program, scheduler), folder + "/" + scheduler);
  archive.addFile(platform::joinPath(program, settings.config.baseName + ".sel"),
                  folder + "\\" + settings.config.baseName + ".sel");
  const std::string ini = iniWithoutSecrets(settings);
  archive.addBytes(ini, folder + "\\" + settings.config.baseName + ".ini");
  const std::string logs = platform::joinPath(program, "logs");
  for (const std::string& name : filesEndingIn(logs, ".html"))
    archive.addFile(platform::joinPath(logs, name), folder + "\\logs\\" + name);
  for (const std::string& name : filesEndingIn(program, ".db"))
    archive.addFile(platform::joinPath(program, name), folder + "\\" + name);
  return archive.close();
}

std::string supportBody(const Settings& s) {
  const auto h = [](const std::string& text) { return escapeLogHtml(text); };
  return email_style_block() +
         textf(
             "<p></p>\r\n<p>Client side logs and meta data are attached from:</p><p></p>\r\n"
             "<p>Version: %s (%s %d-bit)</p>\r\n<p>Client: %s</p></p>\r\n<p>Account: %s</p></p>\r\n"
             "<p>Computer: %s@%s (%s)</p>\r\n<p>Organization: %s</p>\r\n<p>Contact: %s %s</p>\r\n"
             "<p>Phone: %s</p>\r\n<p>Email: %s</p><p></p><p>(%s)</p><p></p>\r\n",
             kEngineVersion, h(s.config.OS).c_str(), static_cast<int>(s.config.arch), h(s.config.baseName).c_str(),
             h(s.config.account).c_str(), h(s.config.computer).c_str(), h(s.config.domain).c_str(),
             h(s.config.IP).c_str(), h(s.config.organization).c_str(), h(s.config.userfirstname).c_str(),
             h(s.config.userlastname).c_str(), h(s.config.userphone).c_str(), h(s.config.useremail).c_str(),
             h(s.config.user).c_str()) +
         "</body>\r\n</html>\r\n";
}

}  // namespace

int email_client_logs(Settings& settings, const std::string& address) {
  if (address.empty()) {
    std::printf("No email address specified to email to\n");
    return 1;
  }
  const std::string name = namePart(settings.config.baseName) + "." + namePart(settings.config.account) + "." +
                           namePart(settings.config.domain) + "." + namePart(settings.config.computer);
  const std::string archive = platform::joinPath(settings.config.path, name + ".rename2zip");
  removeOwnFile(archive);
  int rc = kSupportArchiveFailed;
  if (writeArchive(settings, archive)) {
    const std::string subject =
        textf("Client logs for '%s' -- '%s' -- '%s\\%s' (sent from client)", settings.config.baseName.c_str(),
              settings.config.account.c_str(), settings.config.domain.c_str(), settings.config.computer.c_str());
    rc = mailCode(send_email(settings, subject, supportBody(settings), archive, name + ".zip", true, address));
  }
  removeOwnFile(archive);
  if (rc != 0)
    std::printf("Error %d encountered in preparing and sending zip file (MSDN: %ld)\n", rc,
                static_cast<long>(platform::getLastError()));
  return rc;
}

}  // namespace vorn
