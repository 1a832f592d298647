#include "platform/result_codes.h"
#include "engine/foundation/keys/keychain.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "engine/foundation/log/logger.h"
#include "engine/foundation/keys/secret_records.h"
#include "engine/foundation/config/own_files.h"
#include "engine/foundation/text/text.h"
#include "platform/errors.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/files.h"
#include "platform/process/named_mutex.h"
#include "platform/process/program.h"

namespace vorn {

namespace {

constexpr size_t kRecordBytes = 513;
constexpr size_t kPortalBytes = 523;
constexpr size_t kSlotBytes = 3088;
constexpr size_t kNameUnits = 513;
constexpr size_t kRecordsAt = 4;
constexpr size_t kPortalsAt = 5134;
constexpr size_t kSlotsAt = 9318;
constexpr size_t kHeaderBytes = 4;

// The ten records in file order.
std::array<SecretRecord*, 10> headRecords(SettingsSecrets& secrets) {
  return {&secrets.EAccount, &secrets.EComputer,     &secrets.EDomain,  &secrets.EReserved, &secrets.EKey,
          &secrets.ShareKey, &secrets.smtp_password, &secrets.sql_user, &secrets.sql_pass,  &secrets.keypass};
}
std::array<const SecretRecord*, 10> headRecords(const SettingsSecrets& secrets) {
  return {&secrets.EAccount, &secrets.EComputer,     &secrets.EDomain,  &secrets.EReserved, &secrets.EKey,
          &secrets.ShareKey, &secrets.smtp_password, &secrets.sql_user, &secrets.sql_pass,  &secrets.keypass};
}

uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void putU16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void putU32(uint8_t* p, uint32_t v) {
  putU16(p, v);
  putU16(p + 2, v >> 16);
}

void getRecord(const uint8_t* p, SecretRecord& r) {
  r.length = p[0];
  std::memcpy(r.cipher.data(), p + 1, r.cipher.size());
}
void putRecord(uint8_t* p, const SecretRecord& r) {
  p[0] = r.length;
  std::memcpy(p + 1, r.cipher.data(), r.cipher.size());
}

// A slot name: UTF-16LE up to its first zero unit. Text that is not valid
// UTF-16 gives an empty name (with a Warning) rather than a guessed one.
std::string getName(const uint8_t* p, const std::string& path) {
  size_t units = 0;
  while (units < kNameUnits && (p[2 * units] | p[2 * units + 1]) != 0) ++units;
  std::string out;
  if (utf16leBytesToUtf8(std::string_view(reinterpret_cast<const char*>(p), 2 * units), out) != 0) {
    logMessage(path.c_str(), kLogWarning, "Key chain file [%s] holds a vault name that is not valid text; it is ignored",
               path.c_str());
    out.clear();
  }
  return out;
}

// Writes at most 512 units and a zero, cut on a character boundary.
void putName(uint8_t* p, const std::string& name) {
  std::string bytes;
  if (utf8ToUtf16leBytes(name, bytes) != 0) bytes.clear();
  size_t n = std::min(bytes.size(), 2 * (kNameUnits - 1));
  if (n >= 2 && n < bytes.size()) {
    uint16_t last = getU16(reinterpret_cast<const uint8_t*>(bytes.data()) + n - 2);
    if (last >= 0xD800 && last <= 0xDBFF) n -= 2;  // never split a surrogate pair
  }
  std::memcpy(p, bytes.data(), n);
}

void parsePortals(const uint8_t* img, SettingsConfig& config, SettingsSecrets& secrets) {
  for (int i = 0; i < kPortalEntries; ++i) {
    const uint8_t* p = img + kPortalsAt + static_cast<size_t>(i) * kPortalBytes;
    config.portalProtocol[i] = getU16(p);
    config.portalPort[i] = getU16(p + 2);
    config.portalVersion[i] = getU16(p + 4);
    config.portalVerifyPeer[i] = getU16(p + 6);
    config.portalVerifyHost[i] = getU16(p + 8);
    getRecord(p + 10, secrets.portalHost[i]);
  }
}

void parseSlot(const uint8_t* p, SettingsConfig& config, SettingsSecrets& secrets, int j, const std::string& path) {
  config.rmethod[j] = getU16(p);
  config.rdataport[j] = getU16(p + 2);
  config.rregport[j] = getU16(p + 4);
  config.rflags[j] = getU32(p + 6);
  config.rname[j] = getName(p + 10, path);
  getRecord(p + 1036, secrets.raccount[j]);
  getRecord(p + 1549, secrets.rpass[j]);
  getRecord(p + 2062, secrets.rhostfqdn[j]);
  getRecord(p + 2575, secrets.rregfqdn[j]);
}

// Offsets in the file image of every record that holds text: the ten head
// records, the portal host names and the four records of each slot read.
std::vector<size_t> recordOffsets(int slotsRead) {
  std::vector<size_t> at;
  for (size_t i = 0; i < 10; ++i) at.push_back(kRecordsAt + i * kRecordBytes);
  for (size_t i = 0; i < static_cast<size_t>(kPortalEntries); ++i) at.push_back(kPortalsAt + i * kPortalBytes + 10);
  for (size_t j = 1; j < static_cast<size_t>(slotsRead); ++j)
    for (size_t field : {1036, 1549, 2062, 2575}) at.push_back(kSlotsAt + (j - 1) * kSlotBytes + field);
  return at;
}

// Every record of the image reads back as written under the installation's
// record key. A file whose records do not would give an empty identity (the
// run would then take this computer's names for another's key chain) and
// keys that decipher nothing.
bool recordsDecode(const SettingsConfig& config, const uint8_t* image, int slotsRead) {
  for (size_t at : recordOffsets(slotsRead)) {
    SecretRecord r;
    getRecord(image + at, r);
    if (!secretRecordDecodes(config, r)) return false;
  }
  return true;
}

// Replaces a run text by the record's text when the record holds one.
void takeIdentity(const SettingsConfig& config, const SecretRecord& r, std::string& target) {
  std::string text = decipherSecretText(config, r);
  if (!text.empty() && isValidUtf8(text)) target = text;
  secureWipe(text);
}

std::string timeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

std::string fileStem(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".key") == 0) name.resize(name.size() - 4);
  return name;
}

// Copies the present file to <folder>/<stem><stamp>.key, or <stem><stamp>-N.key
// when that name is taken: created exclusively, mode 0600, flushed.
bool safetyCopy(const std::string& path) {
  std::string old;
  if (!platform::pathExists(path)) return true;
  if (!platform::readWholeFile(path, old).ok()) return false;
  const std::string base = platform::joinPath(platform::parentOf(path), fileStem(path) + timeStamp());
  bool done = false;
  for (int n = 0; n < 1000 && !done; ++n) {
    std::string name = n == 0 ? base + ".key" : base + "-" + std::to_string(n) + ".key";
    platform::FileHandle f;
    uint32_t rc = f.open(name, platform::OpenMode::kCreateNew, 0600);
    if (rc == platform::kErrorFileExists) continue;
    if (rc != 0) break;
    done = f.write(old.data(), old.size()) && f.sync() && f.close() == 0;
    if (!done) removeOwnFile(name);
    break;
  }
  secureWipe(old);
  return done;
}

int writeLocked(const SettingsConfig& config, const SettingsSecrets& secrets, const std::string& path) {
  if (!safetyCopy(path)) {
    logMessage(path.c_str(), kLogError, "could not keep a copy of key chain file [%s] before rewriting it (%u)",
               path.c_str(), platform::getLastError());
    return platform::code(platform::Result::Failed);
  }
  std::string image = keyChainImage(config, secrets);
  const platform::FileResult written = platform::writeFileAtomic(path, image, 0600);
  secureWipe(image);
  if (!written.ok()) {
    logMessage(path.c_str(), kLogError, "could not write key chain file [%s] (%u)", path.c_str(), written.code);
    return platform::code(platform::Result::Failed);
  }
  return 0;
}

platform::NamedMutex lockFor(const std::string& path) {
  return platform::NamedMutex(platform::parentOf(path), path.substr(path.find_last_of('/') + 1));
}

bool isQuote(char c) { return c == '\'' || c == '"'; }

// C0 controls and DEL. A record ends at its first zero byte, so a text with a
// NUL inside would be stored cut short, past every length rule; no secret,
// name or host has any use for the others either.
bool holdsControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// Prints the refusal to standard output, naming what was given but never the
// character itself (it is part of a secret).
bool freeOfControlCharacters(std::string_view text, const char* shownAs) {
  if (!holdsControlCharacter(text)) return true;
  std::printf("Illegal control character found in %s.\n", shownAs);
  return false;
}

// A text as the setters store it: one leading quote skipped, at most 512
// bytes taken, every trailing quote removed. cutLast: a text that began with
// a quote also loses its last character first. copied is the length before
// the quotes were removed (those bytes are zeroed in the plain area).
struct StoredText {
  std::string text;
  size_t copied = 0;
  ~StoredText() { secureWipe(text); }
};

void storeText(std::string_view in, bool cutLast, StoredText& out) {
  bool lead = !in.empty() && isQuote(in.front());
  if (lead) in.remove_prefix(1);
  out.text.assign(in.substr(0, 512));
  out.copied = out.text.size();
  if (cutLast && lead && !out.text.empty()) out.text.pop_back();
  while (!out.text.empty() && isQuote(out.text.back())) out.text.pop_back();
}

// A pending change of one record: enciphered into a copy first, so that a
// refused text changes nothing.
struct RecordChange {
  SecretRecord* field;
  std::string_view text;
  bool lower;
  bool cutLast;
  bool clearFirst;
  const char* name;
};

int applyChanges(SettingsConfig& config, std::vector<RecordChange>& changes) {
  for (const auto& c : changes) {
    if (!freeOfControlCharacters(c.text, c.name)) return kKeyChainRuleControlCharacter;
  }
  std::vector<SecretRecord> next;
  for (auto& c : changes) {
    StoredText st;
    storeText(c.text, c.cutLast, st);
    if (c.lower) lowerCaseInPlace(st.text);
    SecretRecord r = *c.field;
    if (encipherSecret(config, r, st.text, c.clearFirst, c.name, st.copied) != 0) return kKeyChainTextTooLong;
    next.push_back(r);
  }
  for (size_t i = 0; i < changes.size(); ++i) *changes[i].field = next[i];
  return 0;
}

// The minimum length of an encryption key or slot password: 5 when a slot
// uses method 3, else 7.
int minimumKeyLength(const SettingsConfig& config, int target, int code) {
  for (int j = 0; j < kVaultSlots; ++j) {
    int method = (j == target && code >= 0 && code <= 5) ? code : config.rmethod[j];
    if (method == 3) return 5;
  }
  return 7;
}

std::string plainText(std::string_view in) {
  StoredText st;
  storeText(in, false, st);
  return st.text;
}

// Reads the file again under the lock so that a change made meanwhile by the
// other program is not lost; a missing file leaves config and secrets as they
// are.
void refreshFromFile(SettingsConfig& config, SettingsSecrets& secrets, const std::string& path) {
  // A file that cannot be read is logged by the reader; the values stay as held.
  if (platform::pathExists(path)) (void)readKeyChain(config, secrets, path);
}

}  // namespace

std::string keyChainPath(const SettingsConfig& config) {
  const std::string folder = config.path.empty() ? platform::programFolder() : config.path;
  return platform::joinPath(folder, config.baseName + ".key");
}

int readKeyChain(SettingsConfig& config, SettingsSecrets& secrets, const std::string& path, KeyChainLayout* layout) {
  if (layout) *layout = KeyChainLayout::kCurrent;
  // Only a regular file is opened: a FIFO in its place would block the run
  // in the open, a device would be read without end.
  const platform::FileInfo info = platform::statFollowingLinks(path);
  if (info.exists && !info.isRegular) {
    logMessage(path.c_str(), kLogFatal, "key chain file [%s] is not a regular file; it is not read", path.c_str());
    return kKeyChainTooSmall;
  }
  platform::FileHandle f;
  if (f.open(path, platform::OpenMode::kRead) != 0) return kKeyChainNoFile;
  uint64_t size = 0;
  if (!f.size(size) || size < 2) {
    logMessage(path.c_str(), kLogFatal, "key chain file [%s] is too small or could not access it", path.c_str());
    return kKeyChainTooSmall;
  }
  uint8_t head[kHeaderBytes] = {};
  if (f.read(head, 2) != 2) {
    logMessage(path.c_str(), kLogFatal, "encountered when reading key chain file [%s]", path.c_str());
    return kKeyChainTypeUnreadable;
  }
  if (getU16(head) != 0) {
    logMessage(path.c_str(), kLogFatal, "encountered when reading key chain file [%s], unknown type (%u)",
               path.c_str(), getU16(head));
    return kKeyChainBadType;
  }
  if (f.read(head + 2, 2) != 2) {
    logMessage(path.c_str(), kLogFatal, "encountered when reading key chain file [%s]", path.c_str());
    return kKeyChainCountUnreadable;
  }
  int count = getU16(head + 2);
  // Every layout names slot 0 at least. A count of 0 is a file of zeros, the
  // usual remnant of a crash: read, it would give an empty identity and run
  // this computer's backups under no account.
  if (count == 0) {
    logMessage(path.c_str(), kLogFatal,
               "key chain file [%s] names no slot: it is zero-filled or was emptied, and holds no identity or key",
               path.c_str());
    return kKeyChainUndecodable;
  }
  // Older versions wrote 30,934 bytes (no lockGUI); a newer version's longer
  // file is read as far as this one understands it. Any other shorter file
  // was cut: what is missing would read as empty records, and an empty
  // identity silently becomes this computer's own.
  if (size < kKeyChainSize && size != kKeyChainSizeNoTrailer) {
    logMessage(path.c_str(), kLogFatal,
               "key chain file [%s] is cut short (%llu of %llu bytes): its keys and identity cannot be read whole",
               path.c_str(), static_cast<unsigned long long>(size), static_cast<unsigned long long>(kKeyChainSize));
    return kKeyChainTooSmall;
  }
  const bool trailer = size > kKeyChainSizeNoTrailer;
  if (count < kKeyChainSlots) {
    logMessage(path.c_str(), kLogWarning,
               "Key chain file [%s] is too small for this version of software (%d < %d) OR (%ld < %ld), proceeding "
               "anyways with fewer keys...",
               path.c_str(), count, kKeyChainSlots, static_cast<long>(size), static_cast<long>(kKeyChainSize));
    if (layout) *layout = KeyChainLayout::kTooSmall;
  }
  if (count > kKeyChainSlots || size > kKeyChainSize) {
    logMessage(path.c_str(), kLogWarning,
               "Key chain file file [%s] is too big for this version of software (%d > %d) OR (%ld > %ld), proceeding "
               "anyways with keys I understand...",
               path.c_str(), count, kKeyChainSlots, static_cast<long>(size), static_cast<long>(kKeyChainSize));
    if (layout) *layout = KeyChainLayout::kTooBig;
    count = std::min(count, kKeyChainSlots);
    size = std::min<uint64_t>(size, kKeyChainSize);
  }
  std::vector<uint8_t> image(kKeyChainSize + 2, 0);
  const size_t want = static_cast<size_t>(size) - kHeaderBytes;
  if (want > 0 && f.read(image.data() + kHeaderBytes, want) != static_cast<int64_t>(want)) {
    logMessage(path.c_str(), kLogFatal, "encountered when reading key chain file [%s]", path.c_str());
    return platform::code(platform::Result::StartBlocked);
  }
  (void)f.close();  // read only: a failed close loses nothing
  if (!recordsDecode(config, image.data(), count)) {
    secureWipe(image);
    logMessage(path.c_str(), kLogFatal,
               "key chain file [%s] holds records that do not decode with this installation's record key: it is "
               "damaged, or was written by another installation or with another record key",
               path.c_str());
    return kKeyChainUndecodable;
  }

  auto records = headRecords(secrets);
  for (size_t i = 0; i < records.size(); ++i) getRecord(image.data() + kRecordsAt + i * kRecordBytes, *records[i]);
  takeIdentity(config, secrets.EAccount, config.account);
  takeIdentity(config, secrets.EComputer, config.computer);
  takeIdentity(config, secrets.EDomain, config.domain);
  parsePortals(image.data(), config, secrets);
  for (int j = 1; j < count; ++j) parseSlot(image.data() + kSlotsAt + (j - 1) * kSlotBytes, config, secrets, j, path);
  if (trailer) config.lockGUI = getU16(image.data() + kSlotsAt + std::max(count - 1, 0) * kSlotBytes);
  secureWipe(image);
  return 0;
}

void clearKeyChain(SettingsConfig& config, SettingsSecrets& secrets) {
  secrets = SettingsSecrets{};
  for (int i = 0; i < kPortalEntries; ++i) {
    config.portalProtocol[i] = config.portalPort[i] = config.portalVersion[i] = 0;
    config.portalVerifyPeer[i] = config.portalVerifyHost[i] = 0;
  }
  for (int j = 1; j < kKeyChainSlots; ++j) {
    config.rmethod[j] = config.rdataport[j] = config.rregport[j] = 0;
    config.rflags[j] = 0;
    config.rname[j].clear();
  }
  config.lockGUI = 0;
}

std::string keyChainImage(const SettingsConfig& config, const SettingsSecrets& secrets) {
  std::vector<uint8_t> img(kKeyChainSize, 0);
  putU16(img.data(), 0);
  putU16(img.data() + 2, kKeyChainSlots);
  auto records = headRecords(secrets);
  for (size_t i = 0; i < records.size(); ++i) putRecord(img.data() + kRecordsAt + i * kRecordBytes, *records[i]);
  for (int i = 0; i < kPortalEntries; ++i) {
    uint8_t* p = img.data() + kPortalsAt + static_cast<size_t>(i) * kPortalBytes;
    putU16(p, config.portalProtocol[i]);
    putU16(p + 2, config.portalPort[i]);
    putU16(p + 4, config.portalVersion[i]);
    putU16(p + 6, config.portalVerifyPeer[i]);
    putU16(p + 8, config.portalVerifyHost[i]);
    putRecord(p + 10, secrets.portalHost[i]);
  }
  for (int j = 1; j < kKeyChainSlots; ++j) {
    uint8_t* p = img.data() + kSlotsAt + static_cast<size_t>(j - 1) * kSlotBytes;
    putU16(p, config.rmethod[j]);
    putU16(p + 2, config.rdataport[j]);
    putU16(p + 4, config.rregport[j]);
    putU32(p + 6, config.rflags[j]);
    putName(p + 10, config.rname[j]);
    putRecord(p + 1036, secrets.raccount[j]);
    putRecord(p + 1549, secrets.rpass[j]);
    putRecord(p + 2062, secrets.rhostfqdn[j]);
    putRecord(p + 2575, secrets.rregfqdn[j]);
  }
  putU16(img.data() + kKeyChainSizeNoTrailer, static_cast<uint32_t>(config.lockGUI));
  std::string out(reinterpret_cast<const char*>(img.data()), img.size());
  secureWipe(img);
  return out;
}

int writeKeyChain(const SettingsConfig& config, const SettingsSecrets& secrets, const std::string& path, int code,
                  int portal) {
  (void)code;
  (void)portal;
  platform::NamedMutex lock = lockFor(path);
  platform::NamedMutexGuard guard(lock);
  return writeLocked(config, secrets, path);
}

namespace {

// setKeyChainEntry; slotPasswordRule off stores a slot with an empty password
// whatever its account (the password is asked for again).
int setEntry(SettingsConfig& config, SettingsSecrets& secrets, int target, int code, std::string_view name,
             std::string_view text5, std::string_view text6, std::string_view text7, std::string_view text8,
             std::string_view text9, int dataPort, int registrationPort, bool slotPasswordRule) {
  const bool slotCode = code >= 1 && code <= 5;
  if ((code == kKcEncryptionKey && target != 0) || (slotCode && (target < 1 || target > 7))) {
    logMessage(nullptr, kLogError, "key chain entry code %d cannot be stored in slot %d", code, target);
    return platform::code(platform::Result::Failed);
  }
  const std::string path = keyChainPath(config);
  platform::NamedMutex lock = lockFor(path);
  platform::NamedMutexGuard guard(lock);
  refreshFromFile(config, secrets, path);

  const int m = minimumKeyLength(config, target, code);
  std::vector<RecordChange> changes;
  if (code == kKcEncryptionKey) {
    std::string key = plainText(text7);
    bool ok = checkPasswordRule(key, m, 32);
    secureWipe(key);
    if (!ok) return kKeyChainRuleEncryptionKey;
    changes.push_back({&secrets.EKey, text7, false, false, true, "encryption key"});
  } else if (slotCode) {
    std::string account = plainText(text6);
    if (slotPasswordRule && !account.empty() && code != 1) {
      std::string pass = plainText(text7);
      bool ok = checkPasswordRule(pass, m, 32);
      secureWipe(pass);
      if (!ok) return kKeyChainRuleSlotPassword;
    }
    changes.push_back({&secrets.rhostfqdn[target], text5, false, false, false, "vault host"});
    changes.push_back({&secrets.raccount[target], text6, code != 1, false, false, "vault account"});
    changes.push_back({&secrets.rpass[target], text7, false, false, false, "vault password"});
    changes.push_back({&secrets.rregfqdn[target], text8, false, true, false, "vault registration host"});
  } else if (code == kKcSmtpPassword) {
    changes.push_back({&secrets.smtp_password, text7, false, false, false, "smtp password"});
  } else if (code == kKcShareKey) {
    std::string key = plainText(text7);
    bool ok = checkPasswordRule(key, 7, 32);
    secureWipe(key);
    if (!ok) return kKeyChainRuleShareKey;
    changes.push_back({&secrets.ShareKey, text7, false, false, false, "share key"});
  } else if (code == kKcSqlCredentials) {
    changes.push_back({&secrets.sql_user, text7, false, false, false, "sql user"});
    changes.push_back({&secrets.sql_pass, text8, false, false, false, "sql password"});
  } else if (code == kKcIdentity) {
    changes.push_back({&secrets.EComputer, text5, true, false, false, "computer"});
    changes.push_back({&secrets.EAccount, text6, true, false, false, "account"});
    changes.push_back({&secrets.EDomain, text7, true, false, false, "domain"});
  } else if (code == kKcKeyPassword) {
    changes.push_back({&secrets.keypass, text7, false, false, false, "key chain password"});
  }
  int rc = applyChanges(config, changes);
  if (rc != 0) return rc;
  if (code == kKcEncryptionKey || slotCode) {
    config.rname[target] = plainText(name);
    config.rmethod[target] = static_cast<uint16_t>(code);
  }
  if (slotCode) {
    std::string flags = plainText(text9);
    config.rflags[target] = static_cast<uint32_t>(std::strtoul(flags.c_str(), nullptr, 10));
    config.rdataport[target] = static_cast<uint16_t>(dataPort);
    config.rregport[target] = static_cast<uint16_t>(registrationPort);
  }
  return writeLocked(config, secrets, path);
}

}  // namespace

int setKeyChainEntry(SettingsConfig& config, SettingsSecrets& secrets, int target, int code, std::string_view name,
                     std::string_view text5, std::string_view text6, std::string_view text7, std::string_view text8,
                     std::string_view text9, int dataPort, int registrationPort) {
  return setEntry(config, secrets, target, code, name, text5, text6, text7, text8, text9, dataPort, registrationPort,
                  true);
}

int setSlotWithoutPassword(SettingsConfig& config, SettingsSecrets& secrets, int slot, int method,
                           std::string_view name, std::string_view host, std::string_view account,
                           std::string_view regHost, std::string_view flags, int dataPort, int registrationPort) {
  if (method < 1 || method > 5) return platform::code(platform::Result::Failed);
  return setEntry(config, secrets, slot, method, name, host, account, "", regHost, flags, dataPort, registrationPort,
                  false);
}

int write_portal(SettingsConfig& config, SettingsSecrets& secrets, int entry, int proto, int tcpPort, int version,
                 std::string_view fqdn, int verifyPeer, int verifyHost) {
  if (entry < 0 || entry >= kPortalEntries) return platform::code(platform::Result::Failed);
  if (!freeOfControlCharacters(fqdn, "portal host")) return kKeyChainRuleControlCharacter;
  const std::string path = keyChainPath(config);
  platform::NamedMutex lock = lockFor(path);
  platform::NamedMutexGuard guard(lock);
  refreshFromFile(config, secrets, path);
  // A host given in quotes loses the quote and its last character; trailing
  // quotes of an unquoted host stay (the portal texts have always been so).
  StoredText st;
  bool lead = !fqdn.empty() && isQuote(fqdn.front());
  if (lead) fqdn.remove_prefix(1);
  st.text.assign(fqdn.substr(0, 512));
  st.copied = st.text.size();
  if (lead && !st.text.empty()) st.text.pop_back();
  SecretRecord host = secrets.portalHost[entry];
  if (encipherSecret(config, host, st.text, false, "portal host", st.copied) != 0) return kKeyChainTextTooLong;
  secrets.portalHost[entry] = host;
  config.portalProtocol[entry] = static_cast<uint16_t>(proto);
  config.portalPort[entry] = static_cast<uint16_t>(tcpPort);
  config.portalVersion[entry] = static_cast<uint16_t>(version);
  config.portalVerifyPeer[entry] = static_cast<uint16_t>(verifyPeer);
  config.portalVerifyHost[entry] = static_cast<uint16_t>(verifyHost);
  return writeLocked(config, secrets, path);
}

bool checkPasswordRule(std::string_view text, int minimum, int maximum) {
  if (!freeOfControlCharacters(text, "password")) return false;
  const long len = static_cast<long>(text.size());
  if (len < minimum || len > maximum) {
    std::printf("Password must be between %ld and %ld characters long.\n", static_cast<long>(minimum),
                static_cast<long>(maximum));
    return false;
  }
  for (char c : text) {
    if (c == '"' || c == '\'' || c == '\\' || c == '`' || c == '|') {
      std::printf("Illegal character [%c] found in password.\n", c);
      return false;
    }
  }
  return true;
}

void dumpKeyChain(const SettingsConfig& config, const SettingsSecrets& secrets, bool filled, std::FILE* out) {
  auto secretLine = [&](const char* label, const SecretRecord& r) {
    std::string text = filled ? decipherSecretText(config, r) : std::string();
    std::fprintf(out, "%s%s\n", label, text.c_str());
    secureWipe(text);
  };
  std::fprintf(out, "[Local]\n");
  std::fprintf(out, "name = %s\n", filled ? config.rname[0].c_str() : "");
  secretLine(filled ? "encryptionKey = " : "encyptionKey = ", secrets.EKey);
  secretLine("shareKey = ", secrets.ShareKey);
  secretLine("smtp = ", secrets.smtp_password);
  std::fprintf(out, "[Remote]\n");
  std::fprintf(out, "slots = %d\n", kKeyChainSlots);
  std::fprintf(out, "used = %u\n", filled ? static_cast<unsigned>(config.rindices) : 0u);
  for (int t = 1; t < kKeyChainSlots; ++t) {
    std::fprintf(out, "[%d]\n", t);
    std::fprintf(out, "name = %s\n", filled ? config.rname[t].c_str() : "");
    std::fprintf(out, "method = %u\n", filled ? config.rmethod[t] : 0u);
    if (filled) std::fprintf(out, "port  = %u\n", config.rdataport[t]);
    std::fprintf(out, "flags = %u\n", filled ? config.rflags[t] : 0u);
    secretLine("account = ", secrets.raccount[t]);
    secretLine("password = ", secrets.rpass[t]);
    secretLine("host = ", secrets.rhostfqdn[t]);
    secretLine("registrationURL = ", secrets.rregfqdn[t]);
  }
  std::fflush(out);
}

}  // namespace vorn
