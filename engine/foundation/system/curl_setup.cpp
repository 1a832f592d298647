/*
 * Applies one description of a transfer to a libcurl handle: peer check, trust anchors, time
 * limits and stop flag. The options are set in sequence and the first refusal ends the sequence,
 * so its code is what the caller sees. The stall limit comes from the environment once per
 * process, and the stop flag is polled from libcurl's progress callback. Global state is held by
 * an object around the work, and a separate test sorts results into those worth another try.
 */
#include "engine/foundation/system/curl_setup.h"

#include <algorithm>
#include <cstdlib>

namespace vorn {

namespace {

constexpr std::chrono::seconds kTransferStall{10 * 60};

std::chrono::seconds stallFromEnvironment() {
  const char* text = std::getenv("VORN_TRANSFER_STALL_S");
  if (text == nullptr || *text == '\0') return kTransferStall;
  // The text "30" gives 30 s and "9999" is cut to 600 s; "0" or text without a number gives 1 s,
  // because atol returns 0.
  return std::clamp(std::chrono::seconds(std::atol(text)), std::chrono::seconds(1), kTransferStall);
}

// Called by libcurl at least once a second while a transfer runs.
int stopCheck(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes libcurl end the transfer. Relaxed order is enough, since no other data
  // is read on the strength of the flag.
  return static_cast<const std::atomic<int32_t>*>(flag)->load(std::memory_order_relaxed) != 0 ? 1 : 0;
}

}  // namespace

std::chrono::seconds transferStallTime() {
  static const std::chrono::seconds stall = stallFromEnvironment();
  return stall;
}

CURLcode setCurlTransport(CURL* c, const CurlTransport& t) {
  const bool pinned = !t.pinnedPublicKey.empty();
  // Leaving the chain check out takes both a pin and verifyChain false; either one alone keeps it
  // on.
  const bool verify = t.verifyChain || !pinned;
  CURLcode rc = CURLE_OK;
  const auto set = [&rc, c](CURLoption option, auto value) {
    // Values must arrive as exactly long, pointer or function pointer, because curl_easy_setopt is
    // variadic and converts nothing; hence the 1L literals and the casts below.
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, option, value);
  };
  if (t.errorBuffer != nullptr) set(CURLOPT_ERRORBUFFER, t.errorBuffer);
  if (!t.url.empty()) set(CURLOPT_URL, t.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, t.protocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, t.protocols);
  if (t.port > 0) set(CURLOPT_PORT, t.port);
  // Time-outs by alarm signals would reach every thread of the process.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  set(CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (!t.caFile.empty()) set(CURLOPT_CAINFO, t.caFile.c_str());
  if (pinned) set(CURLOPT_PINNEDPUBLICKEY, t.pinnedPublicKey.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connectTimeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(t.timeout.count()));
  // The two options work together: an average below 1 byte per second over the whole stall time
  // ends the transfer.
  if (t.stallTimeout.count() > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(t.stallTimeout.count()));
  }
  // libcurl calls the progress function only while NOPROGRESS is 0, so the three options belong
  // together.
  if (t.stop != nullptr) {
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, stopCheck);
    set(CURLOPT_XFERINFODATA, const_cast<std::atomic<int32_t>*>(t.stop));
  }
  return rc;
}

CurlGlobal::CurlGlobal() : rc(curl_global_init(CURL_GLOBAL_ALL)) {}

CurlGlobal::~CurlGlobal() {
  // Only a successful initialisation is counted by libcurl, so only that one may be undone.
  if (rc == CURLE_OK) curl_global_cleanup();
}

bool curlTransient(int code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return true;
    // Certificate failures and a transfer broken off by its stop flag end here, so they are not
    // repeated.
    default:
      return false;
  }
}

}  // namespace vorn
