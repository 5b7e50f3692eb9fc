#include "internal/doh/lookup.h"

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "internal/base/addr.h"
#include "internal/base/fd.h"

namespace ketctl::doh {

std::shared_ptr<Lookup> StartLookup(const std::string& host, std::uint16_t port, int wake_fd) {
  auto job = std::make_shared<Lookup>();
  base::UniqueFd wake(::fcntl(wake_fd, F_DUPFD_CLOEXEC, 0));
  if (!wake.ok()) {
    base::MutexLock lock(job->mu);
    job->done = true;
    return job;
  }
  try {
    // Detached on purpose: getaddrinfo cannot be interrupted, and a joined
    // thread would hold whoever owns it for as long as a hung resolver
    // takes. The thread owns all it touches (the job, its copy of the
    // host, its own duplicate of the wake descriptor), so it may outlive
    // the caller safely.
    std::thread([job, host, port, wake = std::move(wake)] {
      auto found = base::LookupHost(host, std::to_string(port), SOCK_STREAM, AI_NUMERICSERV);
      std::vector<sockaddr_storage> out = found ? std::move(*found) : std::vector<sockaddr_storage>{};
      {
        base::MutexLock lock(job->mu);
        job->addrs = std::move(out);
        job->done = true;
      }
      const std::uint64_t one = 1;
      // A full counter already wakes the loop.
      [[maybe_unused]] const ssize_t w = ::write(wake.get(), &one, sizeof one);
    }).detach();
  } catch (const std::system_error&) {
    base::MutexLock lock(job->mu);
    job->done = true;
  }
  return job;
}

}  // namespace ketctl::doh
