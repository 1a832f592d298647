// The one owner of an open descriptor: closed with the object on every path,
// through the fault seam, so that a test sees the close the code makes.
#pragma once

namespace platform {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool isOpen() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it.
  [[nodiscard]] int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the one held (its failure not looked at) and takes fd.
  void reset(int fd = -1);
  // Closes now so that a failing close (a deferred write error on a network
  // share, a full disk) is seen: 0, or -1 with errno. The descriptor is gone
  // either way; nothing held is 0.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace platform
