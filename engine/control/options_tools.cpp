// The file tools of the command line: encrypt and decrypt a file or folder
// tree, a file's digest, date conversion, the legal texts and the upgrade
// prerequisites check.
#include <chrono>
#include <cstdio>

#include "engine/control/option_args.h"
#include "engine/control/options_quiet.h"
#include "engine/foundation/child_process.h"
#include "engine/foundation/digests.h"
#include "engine/foundation/file_time.h"
#include "engine/foundation/program_files.h"
#include "engine/foundation/text.h"
#include "engine/runs/key_file_wrappers.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace vorn {

namespace {

int cryptTree(Settings& s, const std::vector<std::string>& args, bool decrypt) {
  uint64_t count = 0;
  const int rc = cryptFolderTree(s, argText(args[1]), argText(args[2]), decrypt, count);
  const auto n = static_cast<long long>(count);
  const char* done = decrypt ? "decrypted" : (s.compression == 0 ? "encrypted" : "encrypted/compressed");
  if (rc == 0) {
    std::printf("%s %lld files\n", done, n);
  } else {
    std::printf("%s %lld files, but problem(s) encountered (%d)\n", done, n, rc);
  }
  return rc;
}

// The number in characters first..last (1-based) of a text: digits up to the
// first other character, 0 when there are none.
long field(const std::string& text, size_t first, size_t last) {
  if (text.size() < first) return 0;
  return argNumber(text.substr(first - 1, last - first + 1));
}

struct CalendarTime {
  long year, month, day, hour, minute, second;
};

// The FILETIME of a calendar time taken as it stands (no zone); false when
// the fields name no real time.
bool fileTimeOf(const CalendarTime& t, int64_t& fileTime) {
  using namespace std::chrono;
  const year_month_day date{year{static_cast<int>(t.year)}, month{static_cast<unsigned>(t.month)},
                            day{static_cast<unsigned>(t.day)}};
  if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.day < 1 || !date.ok()) return false;
  if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59) return false;
  const int64_t days = sys_days{date}.time_since_epoch().count();
  fileTime = fileTimeFromPosix(days * 86400 + t.hour * 3600 + t.minute * 60 + t.second);
  return true;
}

}  // namespace

// -enc source destination
int option_enc(Settings& s, const std::vector<std::string>& args) { return cryptTree(s, args, false); }

// -dec source destination
int option_dec(Settings& s, const std::vector<std::string>& args) { return cryptTree(s, args, true); }

// -sha file. A file that is missing or cannot be read shows no digest: the
// zero digest would pass for the file's.
int option_sha(Settings&, const std::vector<std::string>& args) {
  const std::string file = argText(args[1]);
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
  const CalendarTime t{field(date, 1, 4), field(date, 6, 7), field(date, 9, 10),
                       field(time, 1, 2), field(time, 4, 5), field(time, 7, 8)};
  int64_t fileTime = 0;
  if (!fileTimeOf(t, fileTime)) {
    std::printf("invalid date or time [%s %s]\n", date.c_str(), time.c_str());
    return static_cast<int>(platform::kErrorInvalidParameter);
  }
  std::printf("converted %04ld-%02ld-%02ld %02ld:%02ld:%02ld to INT64 [%lld]\n", t.year, t.month, t.day, t.hour,
              t.minute, t.second, static_cast<long long>(fileTime));
  return kResultUnchanged;
}

// -genmb a b: kept for the callers that still send it; it does nothing.
int option_genmb(Settings&, const std::vector<std::string>&) { return kResultUnchanged; }

// -legal. A failure to write the texts is reported, not passed over.
int option_legal(Settings& s, const std::vector<std::string>&) {
  const int rc = writeLegalTexts(s);
  if (rc == 0) return kResultUnchanged;
  std::printf("problem (%d) encountered writing the legal texts\n", rc);
  return rc;
}

// -querynet
int option_querynet(Settings& s, const std::vector<std::string>&) { return checkUpgradePrerequisites(s); }

int option_not_available(Settings&, const std::vector<std::string>& args) {
  std::printf("%s: this operation is not available in this version of the engine\n", toValidUtf8(args[0]).c_str());
  return kResultNotAvailable;
}

}  // namespace vorn
