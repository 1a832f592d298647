// winsvc folder listings: the "vorndir.php" reply streams into a list file in
// the cache folder, is checked for the server's success text and one of the
// four trailers that end a complete listing, and is parsed into the listing.
//
// A listing line: the object's size, four fields the engine skips and the
// name, separated by blanks or tabs; the name runs to the next tab or line
// end. The lines are counted before they are parsed and room is made for
// that many entries; a reply that yields more entries than it has lines (a
// tab inside a line starts another entry) is refused, not stored beyond the
// room.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "engine/foundation/config/stop_request.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/own_files.h"
#include "engine/vaults/backends/winsvc/winsvc.h"
#include "engine/vaults/backends/winsvc/winsvc_request.h"
#include "platform/errors.h"
#include "platform/fs/files.h"
#include "platform/result_codes.h"

namespace vorn {

namespace {

constexpr std::string_view kTrailers[] = {
    // T1 and T2 follow a listing with data, T3 and T4 an empty one.
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\nHTTP/1.1 200 "
    "OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nOK",
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\nHTTP/1.1 200 "
    "OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nAccess-Control-Allow-Origin: "
    "*\r\nAccess-Control-Allow-Headers: Origin, X-Requested-With, Content-Type, "
    "Accept\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS\r\nConnection: close\r\n\r\nOK",
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nOK",
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nAccess-Control-Allow-Origin: "
    "*\r\nAccess-Control-Allow-Headers: Origin, X-Requested-With, Content-Type, "
    "Accept\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS\r\nConnection: close\r\n\r\nOK",
};
constexpr size_t kShortestTrailer = 85;

// The most a listing reply may hold: about ten million block objects.
constexpr uint64_t kListingFileCap = uint64_t{1} << 30;

constexpr int kQueryEmpty = -44;
constexpr int kQueryUnreadable = -3;
constexpr int kQueryNotListing = 500;
constexpr int kLoadTooShort = platform::code(platform::Result::Failed);
constexpr int kLoadUnreadable = -4;
constexpr int kLoadIncomplete = -5;
constexpr int kLoadRefused = -6;

// Numbers the listing queries of the process, so that no two share a reply
// file, whichever run or thread makes them.
std::atomic<uint64_t> g_queryCounter{0};

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool endsField(char c) { return isBlank(c) || isLineEnd(c); }

// Where the listing lines end: at the first trailer found (in the order
// T1 to T4) within the last characters of the text; npos when none is.
size_t trailerStart(std::string_view text) {
  for (std::string_view trailer : kTrailers) {
    if (text.size() < trailer.size()) continue;
    const size_t tail = std::min(text.size(), trailer.size() + 1);
    const size_t at = text.substr(text.size() - tail).find(trailer);
    if (at != std::string_view::npos) return text.size() - tail + at;
  }
  return std::string_view::npos;
}

uint64_t countLines(std::string_view text) {
  uint64_t lines = 0;
  bool inLine = false;
  for (char c : text) {
    if (isLineEnd(c)) {
      inLine = false;
    } else if (!inLine) {
      inLine = true;
      ++lines;
    }
  }
  return lines;
}

// The size at the line's start: blanks, then decimal digits (none is 0).
// False when the number does not fit in 64 bits.
bool readSize(std::string_view text, size_t p, uint64_t& size) {
  while (p < text.size() && isBlank(text[p])) ++p;
  size = 0;
  for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p) {
    const uint64_t digit = static_cast<uint64_t>(text[p] - '0');
    if (size > (UINT64_MAX - digit) / 10) return false;
    size = size * 10 + digit;
  }
  return true;
}

// Parses the entries of the lines; at most `lines` of them.
int parseEntries(std::string_view text, uint64_t lines, VaultListing& listing) {
  uint64_t entries = 0;
  size_t p = 0;
  while (p < text.size()) {
    if (++entries > lines) {
      logMessage(nullptr, kLogError, "winsvc_load_query() the listing holds more entries than its %llu lines",
                 static_cast<unsigned long long>(lines));
      return kLoadRefused;
    }
    uint64_t size = 0;
    if (!readSize(text, p, size)) return kLoadRefused;
    for (int field = 0; field < 5; ++field) {
      while (p < text.size() && !endsField(text[p])) ++p;
      while (p < text.size() && isBlank(text[p])) ++p;
    }
    const size_t start = p;
    while (p < text.size() && text[p] != '\t' && !isLineEnd(text[p])) ++p;
    size_t end = p;
    while (end > start && text[end - 1] == ' ') --end;
    if (vault_listing_append(listing, text.substr(start, end - start), size) != 0) {
      logMessage(nullptr, kLogError, "winsvc_load_query() a listing entry could not be stored");
      return kLoadRefused;
    }
    while (p < text.size() && (isBlank(text[p]) || isLineEnd(text[p]))) ++p;
  }
  return 0;
}

std::string listFilePath(const SettingsConfig& config, int slot) {
  const uint64_t n = winsvc_next_query_number();
  return platform::joinPath(config.cache, "http" + std::to_string(n) + "_" + std::to_string(slot) + ".list");
}

}  // namespace

int winsvc_validate_query(const std::string& listFile) {
  std::string text;
  const platform::FileResult read = platform::readWholeFile(listFile, text, kListingFileCap);
  if (read.code == platform::kErrorFileNotFound || (read.ok() && text.empty())) return kQueryEmpty;
  if (!read.ok()) return kQueryUnreadable;
  const std::string_view upToZero(text.c_str());
  if (upToZero.find("HTTP/1.1 200") != std::string_view::npos) return 0;
  logMessage(nullptr, kLogDebug, "winsvc_validate_query() error: server returned: %s",
             winsvc_reply_extract(text).c_str());
  return kQueryNotListing;
}

int winsvc_load_query(Settings&, const std::string& listFile, VaultListing& listing) {
  std::string bytes;
  if (!platform::readWholeFile(listFile, bytes, kListingFileCap).ok()) return kLoadUnreadable;
  if (bytes.size() < kShortestTrailer) {
    logMessage(nullptr, kLogDebug, "winsvc_load_query() NOT ENOUGH DATA IN [%s] of size %zu", listFile.c_str(),
               bytes.size());
    return kLoadTooShort;
  }
  const std::string_view text(bytes.c_str());
  const size_t cut = trailerStart(text);
  if (cut == std::string_view::npos) {
    logMessage(nullptr, kLogDebug, "winsvc_load_query() Incomplete data in [%s] of size %zu", listFile.c_str(),
               bytes.size());
    return kLoadIncomplete;
  }
  const std::string_view lines = text.substr(0, cut);
  const uint64_t count = countLines(lines);
  logMessage(nullptr, kLogDebug, "winsvc_load_query() Total number of lines (blocks) [%llu]",
             static_cast<unsigned long long>(count));
  if (count >= kVaultListingMaxEntries || vault_listing_grow(listing, listing.count() + count) != 0) {
    logMessage(nullptr, kLogError, "winsvc_load_query() memory allocation failure");
    return kLoadRefused;
  }
  return parseEntries(lines, count, listing);
}

uint64_t winsvc_next_query_number() { return ++g_queryCounter; }

int winsvc_fetch_listing(Settings& settings, const std::string& folder, int slot, WinsvcRequest& request) {
  if (int rc = encrypt_string(settings, slot, folder, request.path, false); rc != 0) return rc;
  request.kind = WinsvcKind::Listing;
  request.path = "vorndir.php?dir=" + request.path;
  request.replyCap = kListingFileCap;
  request.okAfterReceiveError = true;
  const char* name = winsvc_slot_name(settings.config, slot);
  WinsvcReply reply;
  winsvc_perform(settings, slot, request, reply);
  if (reply.localError != 0) return reply.localError;
  if (reply.curlCode != 0) {
    // A listing the run's stop broke off is no failure of the server.
    logMessage(nullptr, stopRequested(settings) ? kLogDebug : -kLogWarning,
               "Cannot query  %s (curl error %d) for [%s]: %s", name, reply.curlCode, request.replyFile.c_str(),
               reply.errorText.c_str());
    return WINSVC_RC_TRANSPORT;
  }
  if (reply.httpStatus != 200) {
    logMessage(nullptr, -kLogWarning, "Cannot query %s for [%s]: the server answered with HTTP status %ld", name,
               folder.c_str(), reply.httpStatus);
    return kQueryNotListing;
  }
  return 0;
}

int winsvc_read_listing(Settings& settings, const std::string& listFile, int slot, VaultListing& listing,
                        bool remote) {
  const char* name = winsvc_slot_name(settings.config, slot);
  int rc = winsvc_validate_query(listFile);
  if (rc != 0) {
    logMessage(nullptr, -kLogDebug,
               remote ? "Failed(1) to query remote %s with error %d (maybe empty)"
                      : "Failed(1) to query %s with error %d (maybe empty)",
               name, rc);
    return rc;
  }
  rc = winsvc_load_query(settings, listFile, listing);
  if (rc != 0) logMessage(nullptr, -kLogDebug, "Failed(2) to query remote %s with error %d (maybe empty)", name, rc);
  return rc;
}

int winsvc_query(Settings& settings, VaultListing& listing, const std::string& folder, int slot,
                 uint64_t allowanceSeconds) {
  vault_listing_truncate(listing, 0);
  WinsvcRequest request;
  request.replyFile = listFilePath(settings.config, slot);
  request.listingAllowance = allowanceSeconds;
  logMessage(nullptr, kLogDebug, "winsvc_query[%s]: remote[%s] file[%s]", winsvc_slot_name(settings.config, slot),
             folder.c_str(), request.replyFile.c_str());
  int rc = winsvc_fetch_listing(settings, folder, slot, request);
  if (rc == 0) rc = winsvc_read_listing(settings, request.replyFile, slot, listing, false);
  removeOwnFile(request.replyFile);
  if (rc != 0) vault_listing_truncate(listing, 0);
  return rc;
}

}  // namespace vorn
