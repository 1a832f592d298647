// The file tools of the command line: encrypt and decrypt a file or folder
// tree, a file's digest, date conversion, the legal texts and the upgrade
// prerequisites check.
#include <cstdio>

#include "engine/control/cli/dispatcher.h"
#include "engine/control/cli/options_quiet.h"
#include "engine/foundation/system/child_process.h"
#include "engine/foundation/keys/digests.h"
#include "engine/foundation/time/file_time.h"
#include "engine/foundation/config/paths.h"
#include "engine/foundation/config/program_files.h"
#include "engine/foundation/text/text.h"
#include "engine/runs/format/key_file_wrappers.h"
#include "platform/errors.h"
#include "platform/fs/files.h"
#include "platform/process/processes.h"

namespace vorn {

namespace {

// Refuses a source and destination that would have the output written over
// the input: the same file (a link or a second name of it included), the
// same folder, or one folder tree inside the other (the output would be
// encrypted again as it appears, or replace source files not yet read).
// Canonical paths are compared, never the texts. 0, or 87 with the line
// printed; a source that does not exist is left to the transform to report.
int refuseOverlap(const std::string& source, const std::string& destination, bool decrypt) {
  const std::string from = platform::resolvedPath(source);
  const std::string to = canonicalPath(destination);
  const platform::FileInfo in = platform::statFollowingLinks(source);
  if (from.empty() || to.empty() || !(in.isRegular || in.isDir)) return 0;
  const platform::FileInfo out = platform::statFollowingLinks(to);
  const bool sameFile = from == to || (out.exists && out.device == in.device && out.inode == in.inode);
  const char* relation = nullptr;
  if (sameFile) {
    relation = "is the same as the";
  } else if (in.isDir && folderHolds(from, to)) {
    relation = "holds the";
  } else if (in.isDir && folderHolds(to, from)) {
    relation = "lies inside the";
  }
  if (relation == nullptr) return 0;
  std::printf("source [%s] %s destination [%s]; nothing was %s\n", toValidUtf8(source).c_str(), relation,
              toValidUtf8(destination).c_str(), decrypt ? "decrypted" : "encrypted");
  return static_cast<int>(platform::kErrorInvalidParameter);
}

int cryptTree(Settings& s, const std::vector<std::string>& args, bool decrypt) {
  const std::string source = textArgument(args[1]);
  const std::string destination = textArgument(args[2]);
  if (int rc = refuseOverlap(source, destination, decrypt); rc != 0) return rc;
  uint64_t count = 0;
  int failedEntries = 0;
  const int result = cryptFolderTree(s, source, destination, decrypt, count, &failedEntries);
  // A tree shows how many of its entries failed, a single file its result.
  const int rc = failedEntries != 0 ? failedEntries : result;
  const auto n = static_cast<long long>(count);
  const char* done = decrypt ? "decrypted" : (s.config.compression == 0 ? "encrypted" : "encrypted/compressed");
  if (rc == 0) {
    std::printf("%s %lld files\n", done, n);
  } else {
    std::printf("%s %lld files, but problem(s) encountered (%d)\n", done, n, rc);
  }
  return rc;
}

// The date and time arguments as the one text a restore date is given in,
// "YYYY-MM-DD+HH:MM:SS": the same characters hold the same fields.
std::string dateTimeText(const std::string& date, const std::string& time) {
  std::string text = date.substr(0, 10);
  text.resize(10, ' ');
  return text + "+" + time.substr(0, 8);
}

// "YYYY-MM-DD HH:MM:SS" of a FILETIME, taken without a zone.
std::string calendarText(int64_t fileTime) {
  const CivilTime t = civilFromFileTime(fileTime);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

}  // namespace

// -enc source destination
int option_enc(Settings& s, const std::vector<std::string>& args) { return cryptTree(s, args, false); }

// -dec source destination
int option_dec(Settings& s, const std::vector<std::string>& args) { return cryptTree(s, args, true); }

// -sha file. A file that is missing or cannot be read shows no digest: the
// zero digest would pass for the file's.
int option_sha(Settings&, const std::vector<std::string>& args) {
  const std::string file = textArgument(args[1]);
  Digest digest{};
  const platform::FileInfo info = platform::statFollowingLinks(file);
  const int rc = info.isRegular ? sha256File(file, digest) : static_cast<int>(platform::kErrorFileNotFound);
  if (rc != 0) {
    std::printf("problem (%d) encountered reading [%s]\n", rc, toValidUtf8(file).c_str());
    return rc;
  }
  const std::string hex = digestToHex(digest);
  std::printf("[%ld] %s\n", static_cast<long>(hex.size()), hex.c_str());
  return rc;
}

// -date YYYY-MM-DD HH:MM:SS. A date that names no real time is refused rather
// than printed as some other value.
int option_date(Settings&, const std::vector<std::string>& args) {
  const std::string date = toValidUtf8(args[1].substr(0, 63));
  const std::string time = toValidUtf8(args[2].substr(0, 63));
  std::printf("converting YYYY-MM-DD HH:MM:SS to INT64 [%s %s]\n", date.c_str(), time.c_str());
  int64_t fileTime = 0;
  if (!dateArgument(dateTimeText(date, time), fileTime)) {
    std::printf("invalid date or time [%s %s]\n", date.c_str(), time.c_str());
    return static_cast<int>(platform::kErrorInvalidParameter);
  }
  std::printf("converted %s to INT64 [%lld]\n", calendarText(fileTime).c_str(), static_cast<long long>(fileTime));
  return kResultUnchanged;
}

// -genmb a b: kept for the callers that still send it; it does nothing.
int option_genmb(Settings&, const std::vector<std::string>&) { return kResultUnchanged; }

// -legal. A failure to write the texts is reported, not passed over.
int option_legal(Settings& s, const std::vector<std::string>&) {
  const int rc = writeLegalTexts(s.config);
  if (rc == 0) return kResultUnchanged;
  std::printf("problem (%d) encountered writing the legal texts\n", rc);
  return rc;
}

// -querynet
int option_querynet(Settings& s, const std::vector<std::string>&) { return checkUpgradePrerequisites(s); }

}  // namespace vorn
