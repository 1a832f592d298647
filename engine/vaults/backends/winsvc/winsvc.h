// The winsvc client: the engine's own HTTPS storage protocol, spoken with the
// backup servers of vault slots whose method is VDB_WINSVC (5).
//
// Every request is one HTTPS exchange with HTTP Basic authentication
// ("account\domain\computer" and the slot's password), always over a
// verified TLS connection: the server's certificate must chain to the
// program folder's CA bundle (<base>.crt, or the system's trust store while
// there is none) and name the slot's host. The argument of a request (an
// object path, a folder) travels enciphered under the slot's tunnel key,
// which the engine fetches from the slot's registration server and renews
// every 29 minutes; a request whose argument cannot be enciphered is never
// sent.
//
// Requests:   GET    /vornauth                  login check, body "OK"
//             PUT    /vornput.php?fil=<arg>     store, body "HTTP/1.1 200 OK..."
//             GET    /vornget.php?fil=<arg>     fetch, body = the object
//             DELETE /vorndel.php?fil=<arg>     delete, body "OK"
//             GET    /vorndir.php?dir=<arg>     listing lines and a trailer
//             GET    /vornkey?key=<32 hex>      tunnel key (registration host)
//
// Transport failures (no connection, time-out, TLS or receive errors) are
// tried again after a pause, within a time budget of minutes; every other
// reply ends the request. A reply is taken only with HTTP status 200 and the
// request's success text; every length the server sends is bounded.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "engine/vaults/core/vault_listing.h"
#include "platform/vault_results.h"

namespace vorn {

// Results of the winsvc requests (besides 0 and the libcurl codes 1 to 99
// that the login check and the delete pass on).
constexpr int WINSVC_RC_TRANSPORT = -2;       // upload, download or listing: transport failed after the tries
constexpr int WINSVC_RC_SERVER_ERROR = -3;    // the server answered with anything but success
constexpr int WINSVC_RC_NOT_FOUND = -6;       // the server does not have the object
constexpr int WINSVC_RC_BAD_URL = -77077;     // "**bad": garbled argument or a changed tunnel key
constexpr int WINSVC_RC_577 = -77577;         // "Error 577:": the server lost packets
constexpr int WINSVC_RC_NO_TUNNEL_KEY = -77078;  // no tunnel key: the request was not sent
constexpr int WINSVC_RC_STATUS_OFF = -77079;  // the slot's status mirror is off for this run: nothing sent
constexpr int WINSVC_RC_LOGIN_DENIED = platform::VAULT_RC_LOGIN_DENIED;  // the login check was refused

// Results of get_tunnel_key.
constexpr int kTunnelKeyNoReply = 2;     // no usable reply (transport, HTTP status, empty token)
constexpr int kTunnelKeyBadLength = 3;   // the key's length is not one that can be deciphered
constexpr int kTunnelKeyNotHex = 4;      // the token is not hexadecimal

// The waits and limits of the client. Every wait ends: a request gives up
// after its budget, a tunnel key after its own, and no lock is held while
// waiting. Tests shorten them.
struct WinsvcTimings {
  int maxTries = 120;                                    // tries of one request
  std::chrono::milliseconds retryPause{2000};            // between two tries
  std::chrono::seconds requestBudget{15 * 60};           // all tries of one request
  std::chrono::seconds connectTimeout{180};              // one connection
  std::chrono::seconds transferCap{30 * 60};             // one try of a transfer or listing
  std::chrono::milliseconds keyFirstPause{100};          // doubled after each failed key try
  std::chrono::seconds keyBudget{2 * 60};                // all tries of one key request
  std::chrono::seconds keyRenewal{1740};                 // a key older than this is renewed
  // After a failed key request the slot's requests go without a key (and
  // are not sent) for this long, doubled after each failure up to
  // keyRenewal, so that a registration server that is down or untrusted
  // costs one key request per pause rather than one per request.
  std::chrono::seconds keyBackoff{60};
};
WinsvcTimings winsvc_timings();
void winsvc_set_timings(const WinsvcTimings& timings);

// The tunnel keys. encrypt_string writes the enciphered argument of text
// (upper-case hexadecimal) for the slot into out: 0, WINSVC_RC_NO_TUNNEL_KEY
// when no key could be had (out is then empty), or 87 for a text too long
// for an argument. force renews the slot's key first. While another thread
// renews the key, a request that still has a key uses it; one that has none
// waits for the renewal, until the run stops.
[[nodiscard]] int encrypt_string(Settings& settings, int slot, std::string_view text, std::string& out, bool force);
// One key request to the slot's registration server: 0 with the deciphered
// key, or kTunnelKeyNoReply / kTunnelKeyBadLength / kTunnelKeyNotHex.
[[nodiscard]] int get_tunnel_key(Settings& settings, int slot, std::vector<uint8_t>& key);
// 32 upper-case hexadecimal digits from the system's secure random source;
// empty when it fails.
std::string random_hex_key();
// Forgets the run's keys and their pause after failed requests (as the next
// run starts).
void winsvc_forget_tunnel_keys(Settings& settings);

// The object operations. Remote paths are '/'-separated paths inside the
// vault. Each retries once after "**bad" (with a new tunnel key) and after
// "Error 577:".
//   upload: 0, -2, -3, -77077, -77577, -77078, or the Windows error of a
//           local file that cannot be read.
//   download: 0, -2, -3, -6, -77077, -77577, -77078 or a Windows error; the
//           local file appears (whole, under its name) only on success.
//   delete: 0, a libcurl code, -3, -77077, -77577, -77078.
//   credentials: 0, a libcurl code, 67 when the login is refused.
[[nodiscard]] int winsvc_upload(Settings& settings, const std::string& localPath, const std::string& remotePath,
                                const std::string& displayName, int slot);
[[nodiscard]] int winsvc_download(Settings& settings, const std::string& localPath, const std::string& remotePath,
                                  const std::string& displayName, int slot);
[[nodiscard]] int winsvc_delete(Settings& settings, const std::string& remotePath, int slot);
[[nodiscard]] int winsvc_credentials(Settings& settings, int slot);

// Lists a remote folder into listing (emptied first) through a list file in
// the cache folder. 0; -2 transport; 500 the reply is not a listing; the
// codes of winsvc_validate_query and winsvc_load_query; -77078.
[[nodiscard]] int winsvc_query(Settings& settings, VaultListing& listing, const std::string& folder, int slot,
                               uint64_t allowanceSeconds = 0);
// The progress of a listing as its reply arrives: called with each chunk
// (final false) and once more after the transfer without data (final true);
// lines and bytes are the counters of the listing, which the callback keeps.
// listing_progress is one. Its result counts only for the final call.
using WinsvcProgress = int (*)(Settings& settings, int slot, const char* data, size_t length, uint64_t progress,
                               uint64_t& lines, uint64_t& bytes, bool final);
// winsvc_query with progress, for long listings: the reply is reported to
// callback (may be null) with the progress value while it arrives, and the
// list file stays in the cache folder. The results of winsvc_query, or the
// callback's failure.
[[nodiscard]] int winsvc_query_advanced(Settings& settings, VaultListing& listing, const std::string& folder, int slot,
                                        uint64_t allowanceSeconds, uint64_t progress, WinsvcProgress callback);
// The data folder's listing for the vault check, with the check's expected
// row count as its progress (reported by listing_progress) and its allowance
// (one second per hundred rows). The results of the vault dispatch's
// listing (VAULT_RC_RETRY for transport trouble).
[[nodiscard]] int winsvc_list_checked(Settings& settings, int slot, VaultListing& listing, const std::string& folder,
                                      uint64_t expectedRows);
// A list file holds "HTTP/1.1 200": 0; -44 empty or missing; -3 unreadable
// or too large; 500 the server sent something else.
[[nodiscard]] int winsvc_validate_query(const std::string& listFile);
// Parses a list file into the listing: 0; -1 shorter than the smallest
// trailer; -4 unreadable or too large; -5 no trailer (incomplete); -6 more
// entries than lines, too many lines, or no room.
[[nodiscard]] int winsvc_load_query(Settings& settings, const std::string& listFile, VaultListing& listing);

// Times a test object of throughput_test_mib MiB up to the slot's meta
// folder and back, then deletes it. 0 (rates set; 1.0 each when the test
// size is 0), -1 the test file cannot be made, or the failing transfer's
// result with both rates left at 0 from the failed one on.
[[nodiscard]] int winsvc_bandwidth(Settings& settings, double& up, double& down, int slot);

}  // namespace vorn
