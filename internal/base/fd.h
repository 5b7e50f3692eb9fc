// Owning file descriptors and whole-file reads, shared by every module.
#pragma once

#include <string>
#include <utility>

#include "internal/base/error.h"

namespace ketctl::base {

// Owns one descriptor and closes it on destruction; movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor, if any, ignoring close's result.
  void reset();
  // Closes now and reports close's own errno (0 on success), for writers
  // that must know whether their data reached the file.
  int Close();

 private:
  int fd_ = -1;
};

// An eventfd counter for waking a thread that polls: Signal adds one, Drain
// takes the count back to zero, Wait blocks until it is non-zero. The
// descriptor is non-blocking and close-on-exec. Signal and Drain are
// async-signal-safe.
class EventFd {
 public:
  EventFd() = default;  // none: ok() is false
  static Result<EventFd> Create();

  int fd() const { return fd_.get(); }
  bool ok() const { return fd_.ok(); }
  // Adds one; a counter that cannot take more already wakes every poller.
  void Signal() const;
  // Resets the counter; true when it was signalled.
  bool Drain() const;
  // Blocks until signalled, without taking the signal.
  void Wait() const;

 private:
  explicit EventFd(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The whole content of a file. Errors read "open PATH: reason" or
// "read PATH: reason" and keep the errno.
Result<std::string> ReadFile(const std::string& path);

}  // namespace ketctl::base
