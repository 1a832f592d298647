// webstor: the engine's own S3 REST client over libcurl and libxml2.
//
// Requests are path-style and signed with AWS Signature Version 4 (every
// S3-compatible service the vaults use accepts it; some accept nothing
// else). Every host is reached over HTTPS with the peer verified against the
// configured CA bundle; plain HTTP is used only when the configured host
// itself begins with "http://".
//
// The object operations (put, get, del, listObjects) return 0 when done,
// VAULT_RC_RETRY for an S3 error reply and VAULT_RC_NOT_FOUND for a get of a
// key that does not exist; the bucket operations (listAllBuckets,
// createBucket) throw WsException on any S3 error. Transfer failures, bodies
// that were not taken whole, malformed or truncated XML and bucket names
// outside the S3 naming rules throw from every operation.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/config/secure_wipe.h"

namespace vorn::webstor {

// The provider family of the host. Walrus-style services take the path
// "/services/Walrus" after the host and nest their listings one level deeper.
enum WsStorageType : int32_t {
  WST_AMAZON_S3 = 0,
  WST_GOOGLE = 1,
  WST_WASABI = 2,
  WST_BACKBLAZE = 3,
  WST_WALRUS = 4,
};

struct WsConnectionConfig {
  std::string accessKeyId;
  std::string secretAccessKey;
  // Host name, optionally with "https://" or "http://" in front; empty: the
  // Amazon S3 endpoint.
  std::string host;
  std::string port;  // decimal; empty: the scheme's own
  // Bucket region; empty: the one an Amazon "s3-<region>" host names, else
  // none (requests are then signed for us-east-1).
  std::string region;
  int32_t storageType = WST_AMAZON_S3;
  // Trust anchors (PEM) for HTTPS; empty: the system's bundle.
  std::string caFile;
  // Upload speed cap of each request in KiB per second; 0 or less: none.
  int64_t uploadSpeedCapKiB = 0;
  // Called from every header, body and upload callback to keep the running
  // session marked alive; may be null.
  int (*sessionTouch)() = nullptr;
  // The run's stop flag: once raised, a request in flight is broken off
  // (it throws) instead of waiting on its peer. May be null; must outlive
  // the connection.
  const std::atomic<int32_t>* stop = nullptr;
  ~WsConnectionConfig() { secureWipe(secretAccessKey); }
};

class WsException : public std::exception {
 public:
  explicit WsException(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const char* what() const noexcept override { return message_; }

 private:
  char message_[512];
};

struct WsListedBucket {
  std::string name;
  std::string creationDate;
};

struct WsObject {
  std::string key;
  std::string lastModified;
  std::string eTag;  // without quotes
  int64_t size = -1;
  bool isDir = false;  // a common prefix
};

struct WsListObjectsResponse {
  bool isTruncated = false;
  std::string nextMarker;
};

struct WsPutResponse {
  std::string eTag;
};

// The error reply of the last request of a connection (empty after a
// success or a failed transfer): what callers need to classify a failure.
struct WsReplyError {
  int httpStatus = 0;  // 0: no reply was read
  std::string code;     // the S3 error code ("SlowDown"), may be empty
  std::string message;
  std::string serverDate;  // the reply's Date header (the server's clock), may be empty
};

struct WsGetResponse {
  int64_t loadedContentLength = 0;  // -1: the key does not exist
  bool isTruncated = false;
  std::string eTag;
};

// Pulls a request body piece by piece: the bytes written into the buffer, 0
// at the end of the body.
class WsPutRequestUploader {
 public:
  virtual size_t onUpload(void* buffer, size_t size) = 0;

 protected:
  ~WsPutRequestUploader() = default;
};

// Takes a response body piece by piece; sizeHint is the reply's
// Content-Length (0 when it gave none). Taking fewer bytes than offered stops
// the transfer, and the operation fails.
class WsGetResponseLoader {
 public:
  virtual size_t onLoad(const void* data, size_t size, int64_t sizeHint) = 0;

 protected:
  ~WsGetResponseLoader() = default;
};

// Receives each entry of a listing; false stops the listing as an error.
class WsObjectEnum {
 public:
  virtual bool onObject(const WsObject& object) = 0;

 protected:
  ~WsObjectEnum() = default;
};

// A request body held in memory.
class WsPutRequestBufferUploader final : public WsPutRequestUploader {
 public:
  void set(const void* data, uint64_t size) {
    data_ = static_cast<const char*>(data);
    size_ = size;
    offset_ = 0;
  }
  size_t onUpload(void* buffer, size_t size) override;

 private:
  const char* data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t offset_ = 0;
};

struct ConnectionState;

// One connection per operation call of the vault driver, used by one thread
// at a time; successive requests reuse its TCP/TLS connection.
class WsConnection {
 public:
  // Throws std::bad_alloc when no libcurl handle can be made.
  explicit WsConnection(const WsConnectionConfig& config);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  [[nodiscard]] int put(const std::string& bucket, const std::string& key, WsPutRequestUploader& uploader,
          uint64_t size, WsPutResponse* response = nullptr);
  [[nodiscard]] int get(const std::string& bucket, const std::string& key, WsGetResponseLoader& loader,
          WsGetResponse* response = nullptr);
  [[nodiscard]] int del(const std::string& bucket, const std::string& key);
  // One page of keys; null prefix, marker or delimiter is left out, maxKeys 0
  // leaves the server's page size. Page on with nextMarker while isTruncated.
  [[nodiscard]] int listObjects(const std::string& bucket, const char* prefix, const char* marker,
                  const char* delimiter, unsigned maxKeys, WsObjectEnum& objects,
                  WsListObjectsResponse* response = nullptr);
  // Appends to objects.
  [[nodiscard]] int listObjects(const std::string& bucket, const char* prefix, const char* marker,
                  const char* delimiter, unsigned maxKeys, std::vector<WsObject>& objects,
                  WsListObjectsResponse* response = nullptr);
  // Appends to buckets.
  void listAllBuckets(std::vector<WsListedBucket>& buckets);
  // Done also when the caller already owns the bucket.
  void createBucket(const std::string& bucket);

  const std::string& baseUrl() const;
  const std::string& region() const;
  const WsReplyError& lastReplyError() const;

 private:
  std::unique_ptr<ConnectionState> state_;
};

// The S3 bucket naming rules: 3 to 63 lower-case letters, digits, dots and
// hyphens, beginning and ending with a letter or digit, no two dots in a row,
// not shaped like an IPv4 address, none of the reserved prefixes and suffixes.
bool isValidBucketName(const std::string& name);

}  // namespace vorn::webstor
