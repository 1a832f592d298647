// The S3 client of the vault driver: client configuration, static
// credentials, an upload rate limiter, bucket and object requests and the
// errors they give, in the shape the driver's object operations are written
// against. Signing, transfers and replies are the webstor client's
// (engine/vaults/backends/webstor): this layer only configures it, serialises the
// requests of one client and turns its answers into outcomes.
//
// A client may be shared by the threads that pass the same thread number, so
// every request holds the client's lock; callers keep the client alive with
// their shared_ptr for as long as they use it.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/vaults/backends/webstor/ws_connection.h"

namespace vorn::s3 {

struct AWSCredentials {
  std::string accessKeyId;
  std::string secretKey;
  ~AWSCredentials() { secureWipe(secretKey); }
};

// The most bytes per second an upload of the client may send.
struct RateLimiter {
  int64_t bytesPerSecond = 0;
};

struct ClientConfiguration {
  std::string region;            // empty: requests are signed for us-east-1
  std::string endpointOverride;  // host, optionally with "http://"; empty: the regional Amazon endpoint
  std::string port;              // decimal; empty: the scheme's own
  int32_t storageType = webstor::WST_AMAZON_S3;
  std::string caFile;
  // Time limits are the webstor connection's: 3 minutes to connect, 8 hours
  // for one request.
  std::shared_ptr<RateLimiter> writeRateLimiter;
  // The run's stop flag, which breaks a request in flight off; may be null.
  const std::atomic<int32_t>* stop = nullptr;
};

// Error types the retry rule looks at; the numbers are the ones it names.
enum class S3ErrorType : int {
  Unknown = 0,
  AccessDenied = 1,
  NoSuchBucket = 4,
  NoSuchKey = 5,
  NetworkConnection = 6,
  Throttling = 13,
  ServiceUnavailable = 14,
  SlowDown = 19,
  InternalFailure = 20,
  LocalFile = 21,  // the local file of the request could not be read or written
  ClockSkew = 22,  // the request's time is too far from the server's clock (RequestTimeTooSkewed)
};

struct S3Error {
  S3ErrorType type = S3ErrorType::Unknown;
  bool retryable = false;
  std::string exceptionName;  // the service's error code, or "NetworkError"
  std::string message;
  int httpStatus = 0;  // 0: no reply
  // This computer's clock less the server's (from the reply's Date header),
  // in seconds; 0 when the reply gave no readable date.
  int64_t clockAheadSeconds = 0;
};

struct ListObjectsResult {
  std::vector<webstor::WsObject> contents;
  bool isTruncated = false;
  std::string nextMarker;  // empty when the page gave none
};

class S3Client {
 public:
  // Throws std::bad_alloc or webstor::WsException when the configuration
  // cannot make a connection (an invalid host or port).
  S3Client(const AWSCredentials& credentials, const ClientConfiguration& configuration);
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // Each returns true when done; false with the error in `error`.
  [[nodiscard]] bool ListBuckets(std::vector<webstor::WsListedBucket>& buckets, S3Error& error);
  [[nodiscard]] bool CreateBucket(const std::string& bucket, S3Error& error);
  // The body is pulled from the uploader; size is its exact length.
  [[nodiscard]] bool PutObject(const std::string& bucket, const std::string& key, webstor::WsPutRequestUploader& body,
                 uint64_t size, S3Error& error);
  // NoSuchKey when the object does not exist; nothing is handed to the loader then.
  [[nodiscard]] bool GetObject(const std::string& bucket, const std::string& key, webstor::WsGetResponseLoader& body,
                 S3Error& error);
  // Done also when the object was missing.
  [[nodiscard]] bool DeleteObject(const std::string& bucket, const std::string& key, S3Error& error);
  // One page of at most maxKeys keys after the marker.
  [[nodiscard]] bool ListObjects(const std::string& bucket, const std::string& prefix, const std::string& marker,
                   unsigned maxKeys, ListObjectsResult& page, S3Error& error);

  const std::string& region() const;

 private:
  std::mutex lock_;
  std::unique_ptr<webstor::WsConnection> connection_;
};

// The error a webstor answer other than 0 stands for: the reply's error code
// when the service sent one, else a network error.
S3Error s3_error_of(const webstor::WsReplyError& reply, const char* transferFailure);

}  // namespace vorn::s3
