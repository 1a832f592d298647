// The folder listing with progress, for the long listings of vault
// validation and clean-up: the lines and bytes of the reply are reported
// while it arrives. The reply goes to "http<n+1>_<slot>_a.list" in the cache
// folder and stays there; the one a previous process left under that name
// is kept as "http<n>_<slot>_a_prior.list".
#include <cstdint>

#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/own_files.h"
#include "engine/vaults/backends/winsvc/winsvc.h"
#include "engine/vaults/backends/winsvc/winsvc_request.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

std::string listFile(const Settings& s, uint64_t n, int slot, const char* tail) {
  return platform::joinPath(s.config.cache, "http" + std::to_string(n) + "_" + std::to_string(slot) + tail);
}

// Names the reply file, keeping the earlier one of that name as the prior.
std::string replyFile(const Settings& s, int slot) {
  const std::string prior = listFile(s, winsvc_next_query_number(), slot, "_a_prior.list");
  removeOwnFile(prior);
  const std::string reply = listFile(s, winsvc_next_query_number(), slot, "_a.list");
  if (platform::pathExists(reply)) (void)platform::renamePath(reply, prior);  // the prior list is only compared
  return reply;
}

// The progress counters of the try under way: a try that starts the body
// again counts from nothing.
struct ProgressSink {
  Settings& s;
  int slot;
  uint64_t progress;
  WinsvcProgress callback;
  uint64_t lines = 0, bytes = 0;

  void chunk(std::string_view data, uint64_t offset) {
    if (offset == 0) lines = bytes = 0;
    callback(s, slot, data.data(), data.size(), progress, lines, bytes, false);
  }
};

}  // namespace

int winsvc_query_advanced(Settings& settings, VaultListing& listing, const std::string& folder, int slot,
                          uint64_t allowanceSeconds, uint64_t progress, WinsvcProgress callback) {
  vault_listing_truncate(listing, 0);
  const char* name = winsvc_slot_name(settings.config, slot);
  WinsvcRequest request;
  request.replyFile = replyFile(settings, slot);
  request.listingAllowance = allowanceSeconds;
  ProgressSink sink{settings, slot, progress, callback};
  if (callback != nullptr)
    request.onChunk = [&sink](std::string_view data, uint64_t offset) { sink.chunk(data, offset); };
  logMessage(nullptr, kLogDebug, "winsvc_query-advanced-START %s [%s]", name, folder.c_str());
  int rc = winsvc_fetch_listing(settings, folder, slot, request);
  logMessage(nullptr, kLogDebug, "winsvc_query-advanced-END(%d) %s [%s]", rc, name, folder.c_str());
  if (callback != nullptr) {
    // The last report; it may fail the listing, never excuse a failed one.
    const int final = callback(settings, slot, nullptr, 0, progress, sink.lines, sink.bytes, true);
    if (rc == 0) rc = final;
  }
  if (rc == 0) rc = winsvc_read_listing(settings, request.replyFile, slot, listing, true);
  if (rc != 0) vault_listing_truncate(listing, 0);
  return rc;
}

}  // namespace vorn
