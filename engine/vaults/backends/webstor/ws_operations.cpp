// The operations of a connection. Each runs one request through the
// pipeline of ws_transfer.cpp; whatever it throws leaves as a WsException
// naming the operation and its object (std::bad_alloc passes unchanged).
#include <algorithm>

#include "engine/vaults/backends/webstor/ws_internal.h"

namespace vorn::webstor {

namespace {

class WsObjectArray final : public WsObjectEnum {
 public:
  // The vector is held by reference and must outlive the listing. Entries already appended stay in
  // it when the operation fails later.
  explicit WsObjectArray(std::vector<WsObject>& out) : objects_(out) {}
  bool onObject(const WsObject& object) override {
    objects_.push_back(object);
    return true;
  }

 private:
  std::vector<WsObject>& objects_;
};

// Both conditions must hold: a 404 whose reply carried no such error code is not taken for a
// missing key but goes on to classifyReply, which answers VAULT_RC_FAILED for it.
bool isMissingKey(const WsReply& reply) {
  return reply.kind == ReplyFailureWithDetails &&
         (reply.errorCode == "NoSuchKey" || reply.errorCode == "NoSuchEntity");
}

void addQueryParameter(std::string& query, const char* name, const char* value) {
  // Null leaves the parameter out, while an empty string is still sent as "name=". Slashes in a
  // value are encoded, so a prefix of "a/b" goes out as prefix=a%2Fb.
  if (!value) return;
  query += query.empty() ? "" : "&";
  query += std::string(name) + "=" + uriEncode(value, false);
}

// SHA-256 of no bytes: the payload digest of every request without a body.
const std::string kEmptyPayload = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace

void WsGetRequest::setCurlOptions(CURL* c) {
  WsRequest::setCurlOptions(c);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
}
// A loader that returns less than size makes bodyCallback mark the body as cut, and the get then
// throws.
size_t WsGetRequest::onResponseBody(const void* data, size_t size, int64_t hint) {
  return loader->onLoad(data, size, hint);
}

void WsPutRequest::setCurlOptions(CURL* c) {
  WsRequest::setCurlOptions(c);
  // With the size known, libcurl announces it as Content-Length. bodySize must therefore be set
  // before prepareRequest, which calls this method.
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bodySize));
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
}
// The body is exactly bodySize bytes: a source that ends early stops the
// request instead of leaving the server waiting for the rest.
size_t WsPutRequest::onRequestBody(void* buffer, size_t size) {
  // sent never passes bodySize, so the subtraction cannot wrap. With bodySize 100000 and a
  // 65536-byte buffer, room is 65536, then 34464, then 0, which tells libcurl that the body is
  // complete.
  size_t room = static_cast<size_t>(std::min<uint64_t>(size, bodySize - sent));
  if (room == 0) return 0;
  // The count is capped at room, so a source that reports more than it was offered cannot push
  // sent past bodySize.
  size_t n = std::min(uploader->onUpload(buffer, room), room);
  if (n == 0) throw WsException("The request body ended before its size.");
  sent += n;
  return n;
}

void WsDelRequest::setCurlOptions(CURL* c) {
  WsRequest::setCurlOptions(c);
  // This replaces just the method word; the reply is still read through the callbacks set by the
  // base class.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
}

void WsListBucketsRequest::setCurlOptions(CURL* c) {
  WsRequest::setCurlOptions(c);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
}

void WsListObjectsRequest::setCurlOptions(CURL* c) {
  WsRequest::setCurlOptions(c);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
}

int WsConnection::put(const std::string& bucket, const std::string& key, WsPutRequestUploader& uploader,
                      uint64_t size, WsPutResponse* response) {
  try {
    requireValidBucket(bucket);
    WsPutRequest r;
    r.uploader = &uploader;
    r.bodySize = size;
    // The body streams from the uploader, so it is sent unsigned.
    prepareRequest(*state_, r, bucket, &key, "", "application/octet-stream", kUnsignedPayload);
    performRequest(*state_, r);
    int rc = classifyReply(r.reply);
    // The response is filled after a refusal too, so callers must look at the result first. When
    // something throws, it is left untouched.
    if (response) response->eTag = std::move(r.reply.eTag);
    return rc;
  } catch (...) {
    raiseOperationError("put", key);
  }
}

int WsConnection::get(const std::string& bucket, const std::string& key, WsGetResponseLoader& loader,
                      WsGetResponse* response) {
  try {
    requireValidBucket(bucket);
    WsGetRequest r;
    r.loader = &loader;
    prepareRequest(*state_, r, bucket, &key, "", nullptr, kEmptyPayload);
    performRequest(*state_, r);
    // A missing key is its own answer, never an empty object.
    int rc = platform::VAULT_RC_NOT_FOUND;
    // -1 tells a missing key apart from an existing object of 0 bytes, and it also replaces the
    // byte count of a body received with the reply.
    if (isMissingKey(r.reply)) r.reply.loadedContentLength = -1;
    else rc = classifyReply(r.reply);
    if (response) {
      response->loadedContentLength = r.reply.loadedContentLength;
      response->isTruncated = r.reply.isTruncated;
      response->eTag = std::move(r.reply.eTag);
    }
    return rc;
  } catch (...) {
    raiseOperationError("get", key);
  }
}

int WsConnection::del(const std::string& bucket, const std::string& key) {
  try {
    requireValidBucket(bucket);
    WsDelRequest r;
    prepareRequest(*state_, r, bucket, &key, "", nullptr, kEmptyPayload);
    performRequest(*state_, r);
    // Deleting a key that is already gone counts as done, so a delete can be repeated after an
    // unclear outcome.
    if (isMissingKey(r.reply)) return 0;
    return classifyReply(r.reply);
  } catch (...) {
    raiseOperationError("del", key);
  }
}

int WsConnection::listObjects(const std::string& bucket, const char* prefix, const char* marker,
                              const char* delimiter, unsigned maxKeys, WsObjectEnum& objects,
                              WsListObjectsResponse* response) {
  try {
    requireValidBucket(bucket);
    // For this storage type a first page is asked for with a single blank as marker, sent as
    // marker=%20.
    if (state_->storageType == WST_WALRUS && (!marker || !*marker)) marker = " ";
    // In name order, which is also the signature's canonical order.
    std::string query;
    // Kept in a named string because the pointer from c_str() is used a few lines further down.
    std::string keys = maxKeys ? std::to_string(maxKeys) : std::string();
    addQueryParameter(query, "delimiter", delimiter);
    addQueryParameter(query, "marker", marker);
    addQueryParameter(query, "max-keys", maxKeys ? keys.c_str() : nullptr);
    addQueryParameter(query, "prefix", prefix);
    WsListObjectsRequest r(objects, state_->storageType);
    // An empty key, unlike a null one, still makes prepareRequest add the slash, so the path ends
    // in "bucket/".
    const std::string noKey;
    prepareRequest(*state_, r, bucket, &noKey, query, nullptr, kEmptyPayload);
    performRequest(*state_, r);
    int rc = classifyReply(r.reply);
    // S3 sends NextMarker only for listings with a delimiter; without one, the last key of the
    // page is where the next page starts.
    std::string next = r.nextMarker.empty() ? r.lastKey : r.nextMarker;
    // A page that says more follows must say where.
    if (rc == 0 && r.reply.isTruncated && next.empty()) throw WsException("Cannot parse the response.");
    if (response) {
      response->isTruncated = r.reply.isTruncated;
      response->nextMarker = std::move(next);
    }
    return rc;
  } catch (...) {
    raiseOperationError("listObjects", bucket);
  }
}

int WsConnection::listObjects(const std::string& bucket, const char* prefix, const char* marker,
                              const char* delimiter, unsigned maxKeys, std::vector<WsObject>& objects,
                              WsListObjectsResponse* response) {
  WsObjectArray array(objects);
  return listObjects(bucket, prefix, marker, delimiter, maxKeys, array, response);
}

void WsConnection::listAllBuckets(std::vector<WsListedBucket>& buckets) {
  try {
    WsListBucketsRequest r(buckets);
    // With no bucket and no key the path stays that of the base URL, where the service lists its
    // buckets.
    prepareRequest(*state_, r, "", nullptr, "", nullptr, kEmptyPayload);
    performRequest(*state_, r);
    checkReply(r.reply);
  } catch (...) {
    raiseOperationError("listAllBuckets", "");
  }
}

void WsConnection::createBucket(const std::string& bucket) {
  try {
    requireValidBucket(bucket);
    WsPutRequest r;
    // us-east-1 is the default location and takes no constraint.
    std::string body;
    // An unset region also sends no constraint and leaves the location to the service. Any other
    // region, such as eu-west-1, is named in the body.
    if (state_->storageType != WST_WALRUS && !state_->region.empty() && state_->region != "us-east-1")
      body = "<CreateBucketConfiguration><LocationConstraint>" + state_->region +
             "</LocationConstraint></CreateBucketConfiguration>";
    // The uploader keeps a pointer into body, so body must not change or go away before
    // performRequest returns.
    r.bufferUploader.set(body.data(), body.size());
    r.uploader = &r.bufferUploader;
    r.bodySize = body.size();
    // The body is in memory, so unlike that of put it is signed with its real digest; an empty
    // body gives the same digest as kEmptyPayload.
    prepareRequest(*state_, r, bucket, nullptr, "", nullptr, payloadDigest(body.data(), body.size()));
    performRequest(*state_, r);
    checkReply(r.reply);
  } catch (...) {
    raiseOperationError("createBucket", bucket);
  }
}

}  // namespace vorn::webstor
