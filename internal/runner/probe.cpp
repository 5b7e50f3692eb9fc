#include "internal/runner/probe.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/addr.h"
#include "internal/dns/message.h"

namespace ketctl::runner {
namespace {

// The answer to the probe's A query for name, and one a resolver gives
// when it works: the name's records or word that it has none.
bool AnswersProbe(const dns::Message& m, std::uint16_t id, std::string_view name) {
  constexpr std::uint16_t kNoError = 0, kNXDomain = 3;
  if (!(m.flags & dns::kFlagQR) || m.id != id || m.opcode() != 0) return false;
  if (m.rcode() != kNoError && m.rcode() != kNXDomain) return false;
  if (m.question.size() != 1) return false;
  const dns::Question& q = m.question.front();
  // Resolvers may answer with the name's letters in another case.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return q.type == dns::kTypeA && q.cls == dns::kClassINET &&
         std::ranges::equal(q.name, name, {}, lower, lower);
}

}  // namespace

base::Result<ForwarderProbe> ForwarderProbe::Open(std::string_view addr, std::string_view name) {
  dns::Message query;
  query.id = dns::NewID();
  query.flags = dns::kFlagRD;
  auto wire_name = dns::NameFromText(name.empty() ? "." : name);
  if (!wire_name) wire_name = dns::NameFromText(".");
  query.question.push_back({std::move(*wire_name), dns::kTypeA, dns::kClassINET});
  auto wire = dns::Serialize(query);
  if (!wire) return base::Fail(base::Wrap("forwarder probe", wire.error()));

  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Fail(fmt::format("forwarder probe: missing port in {}", addr));
  }
  auto target = base::LookupHost(std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1)),
                                 SOCK_DGRAM, AI_NUMERICHOST | AI_NUMERICSERV);
  if (!target) return base::Fail(base::Wrap("forwarder probe", target.error()));
  const sockaddr_storage& sa = target->front();
  base::UniqueFd fd(::socket(sa.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.ok() ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), base::SockaddrLen(sa)) != 0) {
    return base::Fail(base::Error::FromErrno(
        fmt::format("forwarder probe: {}", base::ErrnoText(errno)), errno));
  }
  return ForwarderProbe(std::move(fd), std::move(*wire), query.id, query.question.front().name);
}

void ForwarderProbe::Send() {
  // Best effort: a failed send is the same as a lost datagram.
  (void)::send(fd_.get(), query_.data(), query_.size(), MSG_NOSIGNAL);
}

bool ForwarderProbe::Answered() {
  char buf[dns::kMaxMessageLen];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // nothing more now (or ICMP port unreachable: try later)
    }
    // Connected: only the forwarder's port, which is ours, reaches this
    // socket; of what it relays, only the answer to our question counts.
    auto m = dns::Parse(std::string_view(buf, static_cast<std::size_t>(n)));
    if (m && AnswersProbe(*m, id_, name_)) return true;
  }
}

}  // namespace ketctl::runner
