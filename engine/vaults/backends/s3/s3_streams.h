// The body adapters of the S3 driver and the steps its two back-ends share:
// a local file read as a request body, a response body written into a local
// file, a download that starts the file afresh on every try, and the entries
// of a listing page.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/vaults/core/vault_listing.h"
#include "engine/vaults/backends/webstor/ws_connection.h"
#include "platform/fs/file_handle.h"

namespace vorn {

struct SettingsConfig;

// Reads the open file in pieces of at most 1 MiB as the client asks for
// body bytes. A read failure ends the body early and is remembered.
class StreamUploader final : public webstor::WsPutRequestUploader {
 public:
  StreamUploader(platform::FileHandle& file, int option);
  size_t onUpload(void* destination, size_t size) override;
  uint64_t totalSize() const { return total_; }
  bool readFailed() const { return readFailed_; }

 private:
  [[nodiscard]] bool refill();
  platform::FileHandle& file_;
  std::vector<char> buffer_;
  size_t position_ = 0;
  size_t left_ = 0;
  uint64_t total_ = 0;
  uint64_t handedOut_ = 0;
  int option_ = 0;
  bool atEnd_ = false;
  bool readFailed_ = false;
};

// Collects body bytes and writes them to the open file a buffer at a time
// (the size hint's length when below 1 MiB, else 1 MiB). A write failure
// (a full disk) refuses the rest of the body and is remembered.
class StreamLoader final : public webstor::WsGetResponseLoader {
 public:
  explicit StreamLoader(platform::FileHandle& file) : file_(file) {}
  ~StreamLoader();
  size_t onLoad(const void* data, size_t size, int64_t sizeHint) override;
  // Writes what is buffered: false when that or an earlier write failed.
  [[nodiscard]] bool finish();
  bool writeFailed() const { return writeFailed_; }
  uint64_t received() const { return received_; }

 private:
  [[nodiscard]] bool flush();
  platform::FileHandle& file_;
  std::vector<char> buffer_;
  size_t buffered_ = 0;
  uint64_t received_ = 0;
  bool writeFailed_ = false;
};

// What one download try gave: done, the object is missing, a failure of the
// local file (final), or another failure (the back-end decides on a retry).
enum class FetchOutcome { Done, NotFound, LocalFailure, Failed };

// One download try into the local file, which is created afresh first, so
// that no byte of an earlier try stays. `request` runs the transfer into the
// loader and returns its FetchOutcome.
template <typename Request>
[[nodiscard]] FetchOutcome fetchOnce(const std::string& localPath, Request request) {
  platform::FileHandle file;
  if (file.open(localPath, platform::OpenMode::kCreateAlways) != 0) return FetchOutcome::LocalFailure;
  FetchOutcome outcome;
  {
    StreamLoader loader(file);
    try {
      outcome = request(loader);
    } catch (...) {
      // The transfer stopped because the file took no more: that is the
      // failure, whatever the client made of it.
      if (loader.writeFailed()) return FetchOutcome::LocalFailure;
      throw;
    }
    if (loader.writeFailed()) return FetchOutcome::LocalFailure;
    if (outcome == FetchOutcome::Done && !loader.finish()) return FetchOutcome::LocalFailure;
  }
  if (file.close() != 0 && outcome == FetchOutcome::Done) return FetchOutcome::LocalFailure;
  return outcome;
}

// A download that did not end with the whole object leaves no file behind
// that could be taken for it.
[[nodiscard]] int endDownload(const std::string& localPath, int rc);

// Adds the objects of a listing page that lie in the prefix's folder: those
// named by the prefix, '/', and a non-empty rest (the rest is added). 0, or
// -1 when an entry cannot be stored.
[[nodiscard]] int addListedObjects(const SettingsConfig& config, int slot, VaultListing& listing,
                                   const std::string& prefix, const std::vector<webstor::WsObject>& objects,
                                   uint64_t& count);

}  // namespace vorn
