/*
 * Wraps descriptor system calls: closing with or without a result, an eventfd used as a wake-up
 * flag, and reading a file to its end. Creation and file reading report failures as errors
 * carrying the errno.
 */
#include "internal/base/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ketctl::base {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int UniqueFd::Close() {
  // fd_ becomes -1 before the result is known, so the destructor does not close the same number
  // again after a failure.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

Result<EventFd> EventFd::Create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(Error::FromErrno("eventfd: " + ErrnoText(errno), errno));
  return EventFd(UniqueFd(fd));
}

void EventFd::Signal() const {
  const std::uint64_t one = 1;
  // Fails only on a full counter, which wakes every poller anyway.
  [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

bool EventFd::Drain() const {
  std::uint64_t count = 0;
  ssize_t n;
  do {
    n = ::read(fd_.get(), &count, sizeof count);
  } while (n < 0 && errno == EINTR);
  // A zero counter makes the non-blocking read fail with EAGAIN, which gives false here.
  return n == static_cast<ssize_t>(sizeof count);
}

void EventFd::Wait() const {
  pollfd p{fd_.get(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

Result<std::string> ReadFile(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Fail(PathError("open", path, errno));
  const UniqueFd fd(raw);
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    // A short read is not the end of the file; only 0 is.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace ketctl::base
