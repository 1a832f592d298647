// The listing marks: one text value per vault database file in the value
// store, "<11 numbers> <path>", beside the self-healing marks.
#include "engine/vaults/upkeep/validation/listing_mark.h"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/fs/files.h"
#include "platform/standins/registry.h"

namespace vorn {

namespace {

std::string markKey(const SettingsConfig& config) { return "SOFTWARE\\" + config.baseName + "\\Vault checks"; }

std::string valueName(const DBHandle& vdb) {
  return std::filesystem::path(vdb.path).filename().string() + " listing";
}

// A 64-bit mix of a value (the finaliser of SplitMix64): each input bit
// reaches every output bit.
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

int64_t nowSeconds() {
  int64_t sec = 0, nsec = 0;
  platform::fileClockNow(sec, nsec);
  return sec;
}

// The folder's stamp, when it was last changed before the present tick of
// the file clock, read first: a change after the stat is stamped at this
// tick or a later one, so it shows in the change time. ticksAhead: how far
// the change time lies past the clock (nanoseconds; the most for a path
// that is no folder).
bool stampBeforeThisTick(const std::string& folder, FolderStamp& stamp, int64_t& ticksAhead) {
  int64_t nowSec = 0, nowNsec = 0;
  platform::fileClockNow(nowSec, nowNsec);
  const platform::FileInfo info = platform::statPath(folder);
  ticksAhead = INT64_MAX;
  if (!info.isDir) return false;
  stamp = {info.device, info.inode, info.mtimeSec, info.mtimeNsec, info.ctimeSec, info.ctimeNsec};
  const int64_t seconds = info.ctimeSec - nowSec;
  ticksAhead = seconds > 1 ? INT64_MAX : seconds < -1 ? -1 : seconds * 1000000000 + (info.ctimeNsec - nowNsec);
  return ticksAhead < 0;
}

}  // namespace

void BlocksPrint::add(int64_t blockID, const DigestWords& words, int64_t bytes) {
  // Two lanes of differently seeded chains over the row's values, summed:
  // the sums do not depend on the order of the rows.
  uint64_t a = 0x6A09E667F3BCC908ULL, b = 0xBB67AE8584CAA73BULL;
  for (int64_t v : {blockID, words[0], words[1], words[2], words[3], bytes}) {
    a = mix(a ^ static_cast<uint64_t>(v));
    b = mix(b + static_cast<uint64_t>(v));
  }
  ++rows;
  sumA += a;
  sumB += b;
}

bool inListingSlice(int64_t blockID, uint32_t slice) {
  return static_cast<uint64_t>(blockID) % kListingSlices == slice % kListingSlices;
}

bool takeFolderStamp(const std::string& folder, FolderStamp& stamp) {
  if (!platform::folderChangeTimesReliable(folder)) return false;
  // A folder changed within the present tick (a block stored just before)
  // is looked at again once the tick is over; a change time further ahead
  // is a clock set back, and no stamp.
  constexpr int64_t kLongestTickNs = 20'000'000;
  for (int attempt = 0; attempt < 40; ++attempt) {
    int64_t ahead = 0;
    if (stampBeforeThisTick(folder, stamp, ahead)) return true;
    if (ahead > kLongestTickNs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool readListingMark(const SettingsConfig& config, const DBHandle& vdb, ListingMark& m) {
  platform::RegValue value;
  if (vdb.path.empty() || platform::regGetValue(markKey(config), valueName(vdb), value) != 0 ||
      value.type != platform::RegType::Sz)
    return false;
  std::istringstream in(value.text);
  FolderStamp& f = m.folder;
  in >> f.device >> f.inode >> f.mtimeSec >> f.mtimeNsec >> f.ctimeSec >> f.ctimeNsec >> m.blocks.rows >>
      m.blocks.sumA >> m.blocks.sumB >> m.writtenAt >> m.slice;
  std::string path;
  if (!in || in.get() != ' ' || !std::getline(in, path) || path != vdb.path) return false;
  return m.writtenAt <= nowSeconds();
}

void writeListingMark(const SettingsConfig& config, const DBHandle& vdb, ListingMark m) {
  if (vdb.path.empty() || vdb.path.find('\n') != std::string::npos) return dropListingMark(config, vdb);
  m.writtenAt = nowSeconds();
  std::ostringstream out;
  const FolderStamp& f = m.folder;
  out << f.device << ' ' << f.inode << ' ' << f.mtimeSec << ' ' << f.mtimeNsec << ' ' << f.ctimeSec << ' '
      << f.ctimeNsec << ' ' << m.blocks.rows << ' ' << m.blocks.sumA << ' ' << m.blocks.sumB << ' ' << m.writtenAt
      << ' ' << m.slice % kListingSlices << ' ' << vdb.path;
  if (platform::regSetString(markKey(config), valueName(vdb), out.str()) != 0) dropListingMark(config, vdb);
}

void dropListingMark(const SettingsConfig& config, const DBHandle& vdb) {
  if (!vdb.path.empty()) (void)platform::regDeleteValue(markKey(config), valueName(vdb));  // absent is fine
}

}  // namespace vorn
