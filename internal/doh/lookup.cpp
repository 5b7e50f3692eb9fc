#include "internal/doh/lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "internal/base/fd.h"

namespace ketctl::doh {

std::optional<sockaddr_storage> SockaddrOf(const std::string& ip, std::uint16_t port) {
  sockaddr_storage s{};
  auto* in = reinterpret_cast<sockaddr_in*>(&s);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
  if (::inet_pton(AF_INET, ip.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
  } else if (::inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
  } else {
    return std::nullopt;
  }
  return s;
}

socklen_t AddrLen(const sockaddr_storage& s) {
  return s.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::shared_ptr<Lookup> StartLookup(const std::string& host, std::uint16_t port, int wake_fd) {
  auto job = std::make_shared<Lookup>();
  base::UniqueFd wake(::fcntl(wake_fd, F_DUPFD_CLOEXEC, 0));
  if (!wake.ok()) {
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
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* res = nullptr;
      std::vector<sockaddr_storage> out;
      if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) == 0) {
        for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
          sockaddr_storage s{};
          std::memcpy(&s, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof s));
          out.push_back(s);
        }
        ::freeaddrinfo(res);
      }
      {
        std::lock_guard lock(job->mu);
        job->addrs = std::move(out);
        job->done = true;
      }
      const std::uint64_t one = 1;
      // A full counter already wakes the loop.
      [[maybe_unused]] const ssize_t w = ::write(wake.get(), &one, sizeof one);
    }).detach();
  } catch (const std::system_error&) {
    job->done = true;
  }
  return job;
}

}  // namespace ketctl::doh
