// A DNS query sent through the session's own forwarder. Once the resolver
// has answered one, the whole path (our socket, the relay, the HTTPS
// connection to the resolver) is known to work, and the instance says so in
// dns.ready: the service points the router's resolver at the forwarder only
// then, never at a port that merely looks open.
//
// Ownership: a ForwarderProbe owns its UDP socket; it lives on the runner's
// thread and is polled in the runner's wait together with signals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace ketctl::runner {

class ForwarderProbe {
 public:
  // A socket connected to addr ("127.0.0.1:15353") asking for name's A
  // record (the root when name is empty or not a DNS name).
  static base::Result<ForwarderProbe> Open(std::string_view addr, std::string_view name);

  int fd() const { return fd_.get(); }
  // Sends the query (again: a lost datagram or a resolver not yet reached
  // is tried later with the same question and ID).
  void Send();
  // Reads what has arrived without waiting; true once the answer to our
  // query came back: a response that parses, with our ID, opcode and
  // question, and the code NOERROR or NXDOMAIN. A resolver that fails or
  // refuses (SERVFAIL, REFUSED, ...) is not one to switch the router to.
  bool Answered();

 private:
  ForwarderProbe(base::UniqueFd fd, std::string query, std::uint16_t id, std::string name)
      : fd_(std::move(fd)), query_(std::move(query)), id_(id), name_(std::move(name)) {}
  base::UniqueFd fd_;
  std::string query_;  // the whole message as sent
  std::uint16_t id_;
  std::string name_;  // asked for, in wire form
};

}  // namespace ketctl::runner
