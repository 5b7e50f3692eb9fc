// Resolver host names looked up on a thread of their own, so a slow or dead
// system resolver never stalls the forwarder's loop.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/mutex.h"

namespace ketctl::doh {

// The result of one lookup. The thread keeps its own handle on it and on a
// duplicate of the wake descriptor, so the loop may give up on it at any
// time; the thread writes the descriptor once the result is in.
struct Lookup {
  base::Mutex mu;
  bool done GUARDED_BY(mu) = false;
  std::vector<sockaddr_storage> addrs GUARDED_BY(mu);  // empty when the lookup failed
};

std::shared_ptr<Lookup> StartLookup(const std::string& host, std::uint16_t port, int wake_fd);

}  // namespace ketctl::doh
