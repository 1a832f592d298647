// The management portal's transport: one HTTPS POST per call, the body from
// memory (the check-in form) or streamed from a file (a result document),
// the reply collected into a bounded text. The portal's certificate and host
// name are verified against the CA bundle beside the programs on every
// exchange; a failed check fails that post and nothing else.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vorn::remote {

// The reply holds at most this many bytes with its terminator.
constexpr size_t kRmgrReplyCapacity = 131068;
// The check-in form's room.
constexpr size_t kRmgrBodyCapacity = 262166;
// Tries of one post whose failure may pass (curlTransient).
constexpr int kRmgrPostAttempts = 2;

struct RmgrTransport {
  std::string caFile;  // "<program folder>/<base>.crt"
  bool debug = false;  // the INI's debug switch: trace lines around the transfer
  // The wait between two tries; tests shorten it.
  std::chrono::milliseconds retryPause{60000};
  long connectTimeoutSeconds = 90;
  long timeoutSeconds = 450;
  // The service's stop: when it answers true, a transfer under way ends
  // (libcurl's "aborted by callback") and no further try is made, so the
  // agent's thread ends within about a second of the stop.
  std::function<bool()> stopped;
};

// The reply sink of one transfer.
struct RmgrReplySink {
  std::string text;
  size_t capacity = kRmgrReplyCapacity;
};

// The file source of a streamed body.
struct RmgrFileSource;

// Posts to url (HTTPS only; the URL's own port). With streamed set, body is
// the path of the file whose bytes are sent. 0 with the reply; else the
// libcurl result of the last try (23 when the reply did not fit, 26 when the
// file cannot be read, 1 for a URL that is not HTTPS). Bodies and replies are
// never logged.
[[nodiscard]] int rmgmt_portal_post(const RmgrTransport& transport, const std::string& url, const std::string& body,
                                    bool streamed, std::string& reply);

// libcurl's write callback: appends the chunk when it fits below the
// capacity; a chunk that does not fit ends the transfer (a short reply would
// read as a whole one).
size_t post_buffered_callback(char* data, size_t size, size_t count, void* sink);
// libcurl's read callback over a RmgrFileSource.
size_t post_read_callback(char* buffer, size_t size, size_t count, void* source);

// Appends "name=value" ("&name=value" after the first pair); an empty value
// is sent as one blank, and with hex set the value goes as hexEncode of its
// bytes. false (the body unchanged) when the pair does not fit in capacity.
[[nodiscard]] bool appendFormField(std::string& body, size_t capacity, const char* name, std::string_view value,
                                   bool hex);
[[nodiscard]] bool appendFormFieldInt(std::string& body, size_t capacity, const char* name, int32_t value);

}  // namespace vorn::remote
