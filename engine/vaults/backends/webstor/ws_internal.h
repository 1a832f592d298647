// Inside the webstor client: the connection state, the reply record, the
// request classes and the steps of the transfer pipeline. Not for callers
// outside engine/vaults/backends/webstor.
#pragma once
#include <curl/curl.h>
#include <libxml/parser.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/vaults/backends/webstor/ws_connection.h"
#include "platform/vault_results.h"

namespace vorn::webstor {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct ParserDeleter {
  void operator()(xmlParserCtxt* p) const;
};

struct ConnectionState {
  std::string accessKeyId;
  std::string secretAccessKey;  // wiped by the destructor
  std::string baseUrl;          // scheme://host[:port][/services/Walrus]/
  std::string hostHeader;       // host[:port], as signed
  std::string region;           // configured or parsed; may be empty
  int32_t storageType = WST_AMAZON_S3;
  bool isHttps = true;
  std::string caFile;
  int (*sessionTouch)() = nullptr;
  const std::atomic<int32_t>* stop = nullptr;
  int64_t uploadSpeedCapKiB = 0;
  char errorText[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, CurlDeleter> curl;
  long timeoutMs = 28800000;       // 8 hours for the whole transfer
  long connectTimeoutMs = 180000;  // 3 minutes to connect
  WsReplyError lastError;          // of the last request
  ~ConnectionState();
};

enum WsReplyKind : int32_t {
  ReplyUnexpected = -1,
  ReplySuccess = 0,
  ReplyFailureWithDetails = 1,
  ReplyHttpFailure = 2,
  ReplyNotFound = 3,
  ReplyHttpError = 4,
};

struct WsReply {
  int32_t kind = ReplyUnexpected;
  std::string url;
  std::string statusText;
  std::string date;
  int64_t contentLength = -1;
  std::string contentType;
  std::string amzId2;
  std::string requestId;
  std::string eTag;
  std::string errorCode;
  std::string errorMessage;
  std::string errorHostId;
  bool isTruncated = false;
  int64_t loadedContentLength = 0;
};

// Element ids of the XML replies: the position in the sorted name table.
enum WsXmlElement : int32_t {
  XE_Bucket, XE_Code, XE_CommonPrefixes, XE_Contents, XE_CreationDate, XE_ETag, XE_Error,
  XE_HostId, XE_IsTruncated, XE_Key, XE_LastModified, XE_Message, XE_Name, XE_NextMarker,
  XE_Prefix, XE_RequestId, XE_Size, XE_Upload, XE_UploadId, XE_Unknown,
};
int32_t lookupXmlElement(std::string_view name);

enum class BodySink { Discard, Binary, Xml };

class Request {
 public:
  virtual ~Request() = default;
  virtual void setCurlOptions(CURL*) {}

  CURL* curl = nullptr;
  char* errorText = nullptr;
  size_t errorSize = 0;
  std::unique_ptr<WsException> pendingError;
  bool outOfMemory = false;
  int (*sessionTouch)() = nullptr;

  void touch() const {
    if (sessionTouch) sessionTouch();
  }
};

class WsRequest : public Request {
 public:
  WsRequest();
  ~WsRequest() override;
  void setCurlOptions(CURL* c) override;
  virtual size_t onResponseBody(const void*, size_t size, int64_t) { return size; }
  virtual size_t onRequestBody(void*, size_t) { return 0; }
  virtual bool isXmlReply() const { return false; }
  virtual bool onStartElement() { return true; }
  virtual bool onEndElement() { return true; }
  virtual const char* verb() const = 0;

  int32_t current() const { return depth > 0 ? elementStack[depth - 1] : XE_Unknown; }
  int32_t parent() const { return depth > 1 ? elementStack[depth - 2] : XE_Unknown; }

  static constexpr int kMaxDepth = 8;
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  xmlSAXHandler sax{};
  std::unique_ptr<xmlParserCtxt, ParserDeleter> parser;
  int32_t elementStack[kMaxDepth] = {};
  int32_t depth = 0;
  // Text of the element being read, joined across the parser's pieces.
  std::string text;
  // The root element of the reply (XE_Unknown until one is seen).
  int32_t root = XE_Unknown;
  bool sawRoot = false;
  BodySink sink = BodySink::Discard;
  // The body sink took fewer bytes than offered.
  bool bodyCut = false;
  WsReply reply;
};

class WsGetRequest final : public WsRequest {
 public:
  void setCurlOptions(CURL* c) override;
  size_t onResponseBody(const void* data, size_t size, int64_t hint) override;
  const char* verb() const override { return "GET"; }
  WsGetResponseLoader* loader = nullptr;
};

class WsPutRequest final : public WsRequest {
 public:
  void setCurlOptions(CURL* c) override;
  size_t onRequestBody(void* buffer, size_t size) override;
  const char* verb() const override { return "PUT"; }
  WsPutRequestBufferUploader bufferUploader;
  WsPutRequestUploader* uploader = nullptr;
  uint64_t bodySize = 0;
  uint64_t sent = 0;
};

class WsDelRequest final : public WsRequest {
 public:
  void setCurlOptions(CURL* c) override;
  const char* verb() const override { return "DELETE"; }
};

class WsListBucketsRequest final : public WsRequest {
 public:
  explicit WsListBucketsRequest(std::vector<WsListedBucket>& out) : buckets(out) {}
  void setCurlOptions(CURL* c) override;
  bool isXmlReply() const override { return true; }
  bool onStartElement() override;
  bool onEndElement() override;
  const char* verb() const override { return "GET"; }
  WsListedBucket bucket;
  std::vector<WsListedBucket>& buckets;
};

class WsListObjectsRequest final : public WsRequest {
 public:
  WsListObjectsRequest(WsObjectEnum& e, int32_t type) : objects(e), storageType(type) {}
  void setCurlOptions(CURL* c) override;
  bool isXmlReply() const override { return true; }
  bool onStartElement() override;
  bool onEndElement() override;
  const char* verb() const override { return "GET"; }
  WsObject object;
  WsObjectEnum& objects;
  int32_t storageType;
  std::string listingPrefix;  // Walrus-style replies
  std::string nextMarker;
  std::string lastKey;

 private:
  bool atEntry() const;
};

// Payload digests of the signature.
inline constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";
std::string payloadDigest(const void* data, size_t size);

// The pipeline of one request (see ws_transfer.cpp).
// Resets the handle and sets up the request: URL (base URL, bucket, the
// escaped key when one is given, the query when not empty), options, headers
// and signature. A null contentType sends none.
void prepareRequest(ConnectionState& c, WsRequest& r, const std::string& bucket, const std::string* key,
                    const std::string& query, const char* contentType, const std::string& payloadHash);
// Runs the transfer and finishes it: throws the transfer's failure, a body
// that was not taken whole or XML that did not parse; the reply is then in r.
void performRequest(ConnectionState& c, WsRequest& r);
// A reply as an operation's result: 0; VAULT_RC_FAILED for a refusal the
// same request would meet again (no access, no such bucket); VAULT_RC_RETRY
// for anything else.
[[nodiscard]] int classifyReply(const WsReply& reply);
void checkReply(const WsReply& reply);
[[noreturn]] void raiseOperationError(const char* operation, const std::string& object);
void requireValidBucket(const std::string& bucket);

// SAX hand-over (ws_xml.cpp).
void initSaxHandler(xmlSAXHandler& sax);
// Feeds one chunk; false after recording a parse error.
[[nodiscard]] bool feedXml(WsRequest& r, const char* data, size_t size);
// Ends the document; false after recording a parse error.
[[nodiscard]] bool finishXml(WsRequest& r);
void recordError(Request& r, const char* text);

// Signature Version 4 (ws_signing.cpp).
struct SignInput {
  std::string_view verb;
  std::string_view canonicalUri;    // the path as sent, already escaped
  std::string_view canonicalQuery;  // sorted name=value pairs, escaped
  std::string_view host;
  std::string_view payloadHash;
  std::string_view amzDate;  // YYYYMMDDTHHMMSSZ
  std::string_view region;
  std::string_view accessKeyId;
  std::string_view secretAccessKey;
};
std::string signatureV4Authorization(const SignInput& in);
// The encoding of the canonical request, which is also the one sent: every
// byte but A-Z a-z 0-9 - _ . ~ as %XX in upper-case hex; '/' stays as it is
// in a path (keepSlash) and is encoded in a query value.
std::string uriEncode(std::string_view text, bool keepSlash);
std::string amzDateNow();

}  // namespace vorn::webstor
