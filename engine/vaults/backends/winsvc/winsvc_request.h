// The one exchange every winsvc request makes (inside the winsvc client
// only): the URL and credentials of the slot, the verified TLS options, the
// transport retry loop within its time budget, and the reply kept in memory
// (bounded) or streamed to a file (bounded).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/foundation/config/settings.h"
#include "engine/vaults/core/vault_listing.h"

namespace vorn {

enum class WinsvcKind { Login, Delete, Upload, Download, Listing, Status };

// The most a reply held in memory may hold, as the protocol's reply buffer.
constexpr size_t kWinsvcReplyCap = 32766;

struct WinsvcRequest {
  WinsvcKind kind = WinsvcKind::Login;
  std::string path;            // after the host: "vornauth", "vornput.php?fil=..."
  const char* method = nullptr;  // a custom method ("DELETE"), else GET or PUT
  std::string uploadFile;      // PUT: the local file sent as the body
  uint64_t uploadSize = 0;
  std::string replyFile;       // the body goes to this file (written anew by each try)
  uint64_t replyCap = kWinsvcReplyCap;  // most bytes of body taken
  uint64_t listingAllowance = 0;  // listings: seconds added to their base time-out
  // A receive error after the body showed "HTTP/1.1 200 OK" counts as
  // success (the server closed the connection without a clean TLS end).
  bool okAfterReceiveError = false;
  // When set and true: no further try is made and a running transfer is
  // broken off (its result is then CURLE_ABORTED_BY_CALLBACK).
  const std::atomic<bool>* abandon = nullptr;
  // Streamed replies: shown each chunk of the body as it arrives, with the
  // bytes of this try's body before it (0: a new try starts the body anew).
  std::function<void(std::string_view chunk, uint64_t offset)> onChunk;
};

struct WinsvcReply {
  int curlCode = 0;          // libcurl result of the last try
  long httpStatus = 0;       // HTTP status of the last try, 0 when none came
  std::string body;          // the body when it is not streamed to a file
  uint64_t bodyBytes = 0;    // bytes of body taken
  int64_t announcedBytes = -1;  // Content-Length of the reply, -1 when none
  bool seen200 = false;      // the body showed "HTTP/1.1 200 OK"
  int localError = 0;        // the reply file or upload file failed (Windows error)
  std::string errorText;     // libcurl's text for the result
};

// Runs the request on the slot's data host with the retry loop. The reply
// describes the last try. Once the run is asked to stop no further try is
// made, a running transfer is broken off (CURLE_ABORTED_BY_CALLBACK), and a
// status statement gets one try of a few seconds. Never throws.
void winsvc_perform(Settings& settings, int slot, const WinsvcRequest& request, WinsvcReply& reply);

// A short, printable extract of a reply for the log (control characters
// and bytes beyond a few hundred dropped).
std::string winsvc_reply_extract(std::string_view body);

// The classification of a reply that lacks its success text: -77077 for
// "**bad", -77577 for "Error 577:", else -3.
[[nodiscard]] int winsvc_classify_reply(std::string_view body);

// A host name as a URL takes it: not empty, and no character that would end
// the host part or carry credentials or a path into it.
bool winsvc_plain_host(const std::string& host);

// The CA bundle the server's certificate must chain to: the program
// folder's <base>.crt; empty (the system's trust store) while there is none.
std::string winsvc_ca_file(const SettingsConfig& config);

// Waits in short steps, ending early when the run is asked to stop. No lock
// may be held by the caller.
void winsvc_pause(const Settings& settings, std::chrono::milliseconds wait);

// The slot's label for log lines.
const char* winsvc_slot_name(const SettingsConfig& config, int slot);

// The two halves of a folder listing, shared by both listing forms. The
// exchange: the folder enciphered into "vorndir.php?dir=", the reply
// streamed to request.replyFile (the caller sets it and any onChunk): 0, -2
// transport, 500 not a listing, -77078 or a local error. The reading: the
// list file checked and parsed into listing (appended): 0 or the codes of
// winsvc_validate_query and winsvc_load_query; `remote` only changes the
// wording of the log line of a failed check.
[[nodiscard]] int winsvc_fetch_listing(Settings& settings, const std::string& folder, int slot, WinsvcRequest& request);
[[nodiscard]] int winsvc_read_listing(Settings& settings, const std::string& listFile, int slot, VaultListing& listing,
                                      bool remote);
// The next number of the process-wide listing counter (the first is 1).
uint64_t winsvc_next_query_number();

}  // namespace vorn
