// The body adapters and the shared steps of the S3 back-ends.
#include "engine/vaults/backends/s3/s3_streams.h"

#include <algorithm>
#include <cstring>

#include "engine/foundation/config/settings.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/own_files.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// Copies between local files and transfer callbacks through one buffer, so memory use stays
// bounded for a file of whatever size. An upload refills its buffer when the client has drained
// it; a download fills its buffer and writes it out when more bytes arrive. Both keep a failure
// flag that stops further file access, so callers must ask for it after the transfer. The two free
// functions clear up after a failed download and filter listed keys.
constexpr size_t kPieceBytes = 1048576;

}  // namespace

StreamUploader::StreamUploader(platform::FileHandle& file, int option) : file_(file), option_(option) {
  if (!file_.size(total_)) readFailed_ = true;
  // At least one byte, so that an empty file's read of 0 counts as short and ends the body.
  buffer_.resize(static_cast<size_t>(std::clamp<uint64_t>(total_, 1, kPieceBytes)));
  if (!file_.seek(0)) readFailed_ = true;
  (void)refill();  // a failed read is kept in readFailed_, which the upload asks
}

bool StreamUploader::refill() {
  position_ = 0;
  left_ = 0;
  if (atEnd_ || readFailed_) return false;
  const int64_t n = file_.read(buffer_.data(), buffer_.size());
  if (n < 0) {
    readFailed_ = true;
    return false;
  }
  left_ = static_cast<size_t>(n);
  // A short read marks the end: 2.5 MiB comes as 1, 1 and 0.5 MiB. A file that exactly fills the
  // buffer needs one more read, which gives 0.
  if (left_ < buffer_.size()) atEnd_ = true;
  return left_ > 0;
}

size_t StreamUploader::onUpload(void* destination, size_t size) {
  size_t copied = 0;
  while (copied < size) {
    if (left_ == 0 && !refill()) break;
    const size_t n = std::min(left_, size - copied);
    std::memcpy(static_cast<char*>(destination) + copied, buffer_.data() + position_, n);
    position_ += n;
    left_ -= n;
    copied += n;
  }
  handedOut_ += copied;
  return copied;
}

StreamLoader::~StreamLoader() {
  // Callers that want to know whether the last bytes arrived call finish().
  (void)flush();
}

bool StreamLoader::flush() {
  if (buffered_ == 0 || writeFailed_) return !writeFailed_;
  if (!file_.write(buffer_.data(), buffered_)) writeFailed_ = true;
  buffered_ = 0;
  return !writeFailed_;
}

bool StreamLoader::finish() { return flush(); }

size_t StreamLoader::onLoad(const void* data, size_t size, int64_t sizeHint) {
  if (writeFailed_) return 0;
  if (buffer_.empty())
    buffer_.resize(sizeHint >= 1 && sizeHint < static_cast<int64_t>(kPieceBytes) ? static_cast<size_t>(sizeHint)
                                                                                  : kPieceBytes);
  const char* from = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    // A full buffer is written only when more bytes come, so the last one waits for finish().
    if (buffered_ == buffer_.size() && !flush()) return 0;
    const size_t n = std::min(left, buffer_.size() - buffered_);
    std::memcpy(buffer_.data() + buffered_, from, n);
    buffered_ += n;
    from += n;
    left -= n;
  }
  received_ += size;
  return size;
}

int endDownload(const std::string& localPath, int rc) {
  if (rc != 0) removeOwnFile(localPath);  // a part-written download
  return rc;
}

int addListedObjects(const SettingsConfig& config, int slot, VaultListing& listing, const std::string& prefix,
                     const std::vector<webstor::WsObject>& objects, uint64_t& count) {
  for (const webstor::WsObject& object : objects) {
    const std::string& key = object.key;
    // The length test comes first and keeps the index in range. With prefix "a/b", "a/b/c" is
    // added as "c", while "a/b/" and "a/bc/d" are skipped.
    if (key.size() <= prefix.size() + 1 || key.compare(0, prefix.size(), prefix) != 0 || key[prefix.size()] != '/')
      continue;
    if (vault_listing_add(listing, std::string_view(key).substr(prefix.size() + 1),
                          static_cast<uint64_t>(std::max<int64_t>(object.size, 0))) != 0) {
      logMessage(nullptr, kLogError, "%s: query failure for [%s]",
                 config.rname[static_cast<size_t>(slot)].c_str(), prefix.c_str());
      return -1;
    }
    // Counted only once stored, so after a failure the count still covers the entries added before
    // it.
    ++count;
  }
  return 0;
}

}  // namespace vorn
