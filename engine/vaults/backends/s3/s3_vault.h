// The S3 vault driver (method VDB_S3 on slots 1 to 7), for the files of the
// driver and their tests; the rest of the engine reaches it through the
// vault dispatch (vault_slots.h).
//
// A slot's host, account (access key id) and password (secret key) come from
// the key chain and are deciphered for each use, never logged. INI
// `experimental` 391 sends the object operations through the webstor
// connection of the slot (s3_*_ws), any other value through the slot's
// per-thread S3 clients (s3_*_v2). Both name objects alike, so either reads
// what the other wrote.
//
// Results besides 0: VAULT_RC_RETRY when transient trouble outlasted the
// tries, VAULT_RC_NOT_FOUND for a missing object, VAULT_RC_QUERY_INCOMPLETE
// for a listing that could not be read to its end, VAULT_RC_RETRIES_EXHAUSTED
// for a delete that never got through, -1 for a local file that cannot be
// read or written or a request the service refused, platform::Result::Exception.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "engine/vaults/backends/s3/s3_client.h"
#include "engine/vaults/core/vault_listing.h"
#include "engine/vaults/backends/webstor/ws_connection.h"

namespace vorn {

// The host of a slot that names none.
inline constexpr char kS3GlobalHost[] = "s3.amazonaws.com";

// The service a slot's host belongs to.
enum S3Provider : int {
  S3P_AMAZON = 6,
  S3P_WASABI = 7,
  S3P_GOOGLE = 8,
  S3P_BACKBLAZE = 9,
  S3P_OTHER = 63,
};

// The provider of the slot's host; region gets the region its host names
// (empty when none).
S3Provider s3_provider_region(const Settings& settings, int slot, std::string& region);
S3Provider s3_provider(const Settings& settings, int slot);

// The slot's bucket: "vorn" and the slot's separator ('_' until a set-up
// adopts or creates the hyphen name) followed by the base name.
std::string s3_bucket_name(const Settings& settings, int slot);

// The client of one transfer thread (0 to 31) for the slot; null (ok false)
// for another thread number or when no client can be made. A client is
// rebuilt when the upload cap (run.uploadThrottle) changed since it was made;
// the caller's pointer keeps the old one alive until its requests end.
[[nodiscard]] std::shared_ptr<s3::S3Client> createClient(Settings& settings, int thread, int slot, bool& ok);

// Has the slot an account and a secret key? A slot without them is refused
// (-1) by every operation before any request goes out.
bool s3_slot_configured(const Settings& settings, int slot);

// The slot's one-time set-up: its bucket found (legacy or hyphen name) or
// created. 0 when the slot is ready (also when it was before); else the
// failure, which is kept for the run: later calls return it at once without
// another set-up, so a slot whose host cannot be reached costs its tries once.
[[nodiscard]] int s3_credentials(Settings& settings, int thread, int slot, int retryBudget);

// Is a failed request worth another try? The first failure of a call is
// always tried again while the budget lasts.
bool s3_should_retry(const s3::S3Error& error, bool retried, int retryBudget);

// Object names. A slot is marked for key encoding when the computer or
// domain name needs it (the decision is taken once for the slot, from those
// names alone, so a vault's names stay the same from run to run); on a marked
// slot both clients store every name and listing prefix percent-encoded and
// decode the names listed.
bool s3_encode_keys(const Settings& settings, int slot);
bool s3_names_need_encoding(const SettingsConfig& config);
// The UTF-8 source with every byte but ! ( ) * - . / 0-9 A-Z _ a-z ~ as %XX
// (upper-case hex): 1, or 0 (destination untouched) when the source is not
// UTF-8 or the result needs destinationSize units or more.
[[nodiscard]] int s3_encode_key(std::string& destination, std::string_view source, size_t destinationSize);
// Each '%' followed by two hex digits (either case) becomes the byte they give.
std::string s3_decode_key(std::string_view source);
// Room for one encoded name, as the operations prepare it.
constexpr size_t kS3KeyUnits = 32767;
// The name as the slot stores it: 0, or the Windows error (logged) when it
// cannot be encoded; command names the operation in the log line.
[[nodiscard]] int s3_stored_name(const Settings& settings, int slot, const std::string& name, std::string& stored,
                                 const char* command);
// The listed keys of a marked slot back to the names the callers gave.
void s3_listed_names(const Settings& settings, int slot, std::vector<webstor::WsObject>& objects);

// The webstor connection settings of the slot.
webstor::WsConnectionConfig s3_connection_ws(const Settings& settings, int slot);

// The object operations: dispatchers and their two back-ends. A dispatcher
// whose slot cannot be set up returns the set-up's failure and sends nothing.
[[nodiscard]] int s3_upload(Settings& settings, int thread, const std::string& localPath, const std::string& name,
                            int slot, int retryBudget);
[[nodiscard]] int s3_download(Settings& settings, int thread, const std::string& localPath, const std::string& name,
                              int slot, int retryBudget);
[[nodiscard]] int s3_delete(Settings& settings, int thread, const std::string& name, int slot, int retryBudget);
[[nodiscard]] int s3_query(Settings& settings, int thread, VaultListing& listing, const std::string& prefix, int slot,
                           int retryBudget);

[[nodiscard]] int s3_upload_v2(Settings& settings, int thread, const std::string& localPath, const std::string& name,
                               int slot, int retryBudget);
[[nodiscard]] int s3_download_v2(Settings& settings, int thread, const std::string& localPath, const std::string& name,
                                 int slot, int retryBudget);
[[nodiscard]] int s3_delete_v2(Settings& settings, int thread, const std::string& name, int slot, int retryBudget);
[[nodiscard]] int s3_query_v2(Settings& settings, int thread, VaultListing& listing, const std::string& prefix,
                              int slot, int retryBudget);

[[nodiscard]] int s3_upload_ws(Settings& settings, const std::string& localPath, const std::string& name, int slot,
                               int retryBudget);
[[nodiscard]] int s3_download_ws(Settings& settings, const std::string& localPath, const std::string& name, int slot);
[[nodiscard]] int s3_delete_ws(Settings& settings, const std::string& name, int slot);
[[nodiscard]] int s3_query_ws(Settings& settings, VaultListing& listing, const std::string& prefix, int slot);

// The slot's upload and download speed in Mbit/s with a test object of
// run.throughput_test_mib MiB. 0, or the failing step's result.
[[nodiscard]] int s3_bandwidth(Settings& settings, double& up, double& down, int slot);

// Tries of the webstor back-ends for each operation and listing page (an
// upload: fewer when its retry budget is smaller), each pause twice the one
// before, up to kS3LongestPause.
constexpr int kS3WsTries = 8;
constexpr std::chrono::milliseconds kS3LongestPause{60000};

// The wait between two tries (5 s). The environment variable
// VORN_S3_RETRY_PAUSE_MS, read once, replaces it (tests of the engine
// program); s3_set_retry_pause replaces it in a test program.
std::chrono::milliseconds s3_retry_pause();
void s3_set_retry_pause(std::chrono::milliseconds pause);
// Waits one pause; returns at once when the run is being stopped.
void s3_pause(const Settings& settings);
// Waits the pause before try retry + 2: the pause times 2^retry, at most
// kS3LongestPause; returns at once when the run is being stopped.
void s3_backoff(const Settings& settings, int retry);

}  // namespace vorn
