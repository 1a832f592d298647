// The S3 client over one webstor connection.
#include "engine/vaults/backends/s3/s3_client.h"

#include "engine/vaults/core/vault_backend.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <new>

namespace vorn::s3 {

namespace {

// Carries out bucket and object requests on a single webstor connection and reports failures as
// S3Error values. A request method takes the client's lock and passes a lambda to attempt, which
// runs it and turns a non-zero result or a thrown exception into an error through s3_error_of. The
// error is built from the connection's last reply, so the lock has to stay held until attempt
// returns; otherwise another thread's request could replace that reply first. The service's error
// code is looked up in a table to give the type, with the HTTP status as the fallback.
struct ErrorCode {
  const char* code;
  S3ErrorType type;
};

constexpr ErrorCode kErrorCodes[] = {
    {"AccessDenied", S3ErrorType::AccessDenied},
    {"InvalidAccessKeyId", S3ErrorType::AccessDenied},
    {"SignatureDoesNotMatch", S3ErrorType::AccessDenied},
    {"NoSuchBucket", S3ErrorType::NoSuchBucket},
    {"NoSuchKey", S3ErrorType::NoSuchKey},
    {"Throttling", S3ErrorType::Throttling},
    {"ThrottlingException", S3ErrorType::Throttling},
    {"RequestLimitExceeded", S3ErrorType::Throttling},
    {"SlowDown", S3ErrorType::SlowDown},
    {"ServiceUnavailable", S3ErrorType::ServiceUnavailable},
    {"InternalError", S3ErrorType::InternalFailure},
    {"RequestTimeTooSkewed", S3ErrorType::ClockSkew},
};

// The code decides before the status because it says more: a 503 with SlowDown gives SlowDown, a
// 503 with a code missing from the table gives ServiceUnavailable. A 404 without a listed code
// ends as Unknown.
S3ErrorType typeOfCode(const std::string& code, int httpStatus) {
  for (const ErrorCode& e : kErrorCodes)
    if (code == e.code) return e.type;
  if (httpStatus == 503) return S3ErrorType::ServiceUnavailable;
  if (httpStatus == 403) return S3ErrorType::AccessDenied;
  return S3ErrorType::Unknown;
}

// How far this computer's clock is ahead of the server's, by the reply's
// Date header; 0 without a readable date.
int64_t clockAheadOf(const std::string& serverDate) {
  if (serverDate.empty()) return 0;
  const time_t server = curl_getdate(serverDate.c_str(), nullptr);
  if (server < 0) return 0;
  // Positive when this clock runs fast: local 12:05:00 against a server date of 12:00:00 gives
  // 300, local 11:59:00 gives -60.
  return static_cast<int64_t>(std::time(nullptr)) - static_cast<int64_t>(server);
}

webstor::WsConnectionConfig connectionConfig(const AWSCredentials& credentials, const ClientConfiguration& c) {
  webstor::WsConnectionConfig w;
  w.accessKeyId = credentials.accessKeyId;
  w.secretAccessKey = credentials.secretKey;
  w.host = c.endpointOverride;
  w.port = c.port;
  w.region = c.region;
  w.storageType = c.storageType;
  w.caFile = c.caFile;
  w.stop = c.stop;
  // The cap is in whole KiB, so 1536 bytes per second becomes 1. A rate under 1024 would divide
  // down to 0 and is raised to 1; without a limiter, or with a rate of 0, the field keeps its
  // default.
  if (c.writeRateLimiter && c.writeRateLimiter->bytesPerSecond > 0)
    w.uploadSpeedCapKiB = std::max<int64_t>(1, c.writeRateLimiter->bytesPerSecond / 1024);
  return w;
}

// Runs one request: its webstor result, or the failure it threw.
template <typename Request>
bool attempt(webstor::WsConnection& connection, S3Error& error, Request request) {
  error = S3Error{};
  try {
    const int rc = request();
    if (rc == 0) return true;
    error = s3_error_of(connection.lastReplyError(), nullptr);
    // A missing object gets its type from the result, not from the reply: a 404 that carries no
    // error code would otherwise come out as Unknown, and callers test for NoSuchKey.
    if (rc == VAULT_RC_NOT_FOUND) {
      error.type = S3ErrorType::NoSuchKey;
      error.exceptionName = "NoSuchKey";
      error.retryable = false;
    }
  } catch (const std::bad_alloc&) {
    // bad_alloc is itself a std::exception, so this handler must stay ahead of the next one, or
    // running out of memory would be reported as a failed request.
    throw;
  } catch (const std::exception& e) {
    error = s3_error_of(connection.lastReplyError(), e.what());
  }
  return false;
}

}  // namespace

S3Error s3_error_of(const webstor::WsReplyError& reply, const char* transferFailure) {
  S3Error error;
  error.httpStatus = reply.httpStatus;
  if (reply.httpStatus == 0) {
    // No reply at all: the connection, the transfer or the local body failed.
    error.type = S3ErrorType::NetworkConnection;
    error.exceptionName = "NetworkError";
    error.message = transferFailure ? transferFailure : "no reply";
    error.retryable = true;
    return error;
  }
  error.type = typeOfCode(reply.code, reply.httpStatus);
  if (error.type == S3ErrorType::ClockSkew) error.clockAheadSeconds = clockAheadOf(reply.serverDate);
  error.exceptionName = reply.code.empty() ? "HttpError" + std::to_string(reply.httpStatus) : reply.code;
  error.message = reply.message.empty() ? error.exceptionName : reply.message;
  if (transferFailure) error.message += std::string(" ") + transferFailure;
  // Throttling is worth a repeat whatever its status: a 400 with Throttling is retryable by type,
  // a 500 by status, a 403 with AccessDenied by neither.
  error.retryable = reply.httpStatus >= 500 || error.type == S3ErrorType::Throttling ||
                    error.type == S3ErrorType::SlowDown;
  return error;
}

S3Client::S3Client(const AWSCredentials& credentials, const ClientConfiguration& configuration)
    : connection_(std::make_unique<webstor::WsConnection>(connectionConfig(credentials, configuration))) {}

const std::string& S3Client::region() const { return connection_->region(); }

bool S3Client::ListBuckets(std::vector<webstor::WsListedBucket>& buckets, S3Error& error) {
  std::lock_guard<std::mutex> hold(lock_);
  // listAllBuckets gives no result code here, so a failure reaches attempt as an exception; the 0
  // stands for a call that returned.
  return attempt(*connection_, error, [&] {
    connection_->listAllBuckets(buckets);
    return 0;
  });
}

bool S3Client::CreateBucket(const std::string& bucket, S3Error& error) {
  std::lock_guard<std::mutex> hold(lock_);
  return attempt(*connection_, error, [&] {
    connection_->createBucket(bucket);
    return 0;
  });
}

bool S3Client::PutObject(const std::string& bucket, const std::string& key, webstor::WsPutRequestUploader& body,
                         uint64_t size, S3Error& error) {
  std::lock_guard<std::mutex> hold(lock_);
  return attempt(*connection_, error, [&] { return connection_->put(bucket, key, body, size); });
}

bool S3Client::GetObject(const std::string& bucket, const std::string& key, webstor::WsGetResponseLoader& body,
                         S3Error& error) {
  std::lock_guard<std::mutex> hold(lock_);
  return attempt(*connection_, error, [&] { return connection_->get(bucket, key, body); });
}

bool S3Client::DeleteObject(const std::string& bucket, const std::string& key, S3Error& error) {
  std::lock_guard<std::mutex> hold(lock_);
  return attempt(*connection_, error, [&] { return connection_->del(bucket, key); });
}

bool S3Client::ListObjects(const std::string& bucket, const std::string& prefix, const std::string& marker,
                           unsigned maxKeys, ListObjectsResult& page, S3Error& error) {
  std::lock_guard<std::mutex> hold(lock_);
  // The page starts empty on each call, so a repeated request does not add to what an earlier
  // attempt left; a failed one also drops the keys it had gathered.
  page = ListObjectsResult{};
  webstor::WsListObjectsResponse response;
  const bool ok = attempt(*connection_, error, [&] {
    return connection_->listObjects(bucket, prefix.c_str(), marker.empty() ? nullptr : marker.c_str(), nullptr,
                                    maxKeys, page.contents, &response);
  });
  page.isTruncated = response.isTruncated;
  page.nextMarker = response.nextMarker;
  if (!ok) page.contents.clear();
  return ok;
}

}  // namespace vorn::s3
