// The probe that decides dns.ready, against a stand-in forwarder on
// loopback that answers each query as a case says: only a resolver that
// answered the question (NOERROR, or NXDOMAIN for the name) counts.
#include "internal/runner/probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <string>

#include "internal/base/fd.h"
#include "internal/dns/message.h"

namespace ketctl::runner {
namespace {

// A UDP socket on 127.0.0.1 with a port of its own.
struct StandIn {
  base::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  std::string addr;
  StandIn() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "bind";
    }
    addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
};

// Waits (generously) until the probe's socket has something to read.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 30000) == 1;
}

TEST(ForwarderProbe, OnlyAnAnswerToTheQuestionCounts) {
  using Change = std::function<void(dns::Message&)>;
  const auto rcode = [](std::uint16_t rc) { return [rc](dns::Message& m) { m.flags = (m.flags & ~0xF) | rc; }; };
  struct Case {
    std::string what;
    Change change;  // applied to the reply made from the query
    bool counts;
  } cases[] = {
      {"noerror", [](dns::Message&) {}, true},
      {"nxdomain", rcode(3), true},
      {"name in other case", [](dns::Message& m) { m.question[0].name = *dns::NameFromText("DoH.Test"); }, true},
      {"servfail", rcode(2), false},
      {"refused", rcode(5), false},
      {"formerr", rcode(1), false},
      {"notimp", rcode(4), false},
      {"extended rcode (badvers)",
       [](dns::Message& m) {
         dns::Record opt = dns::NewOPT(1232);
         opt.ttl = 1u << 24;
         m.additional.push_back(opt);
       },
       false},
      {"not a response", [](dns::Message& m) { m.flags &= ~dns::kFlagQR; }, false},
      {"other id", [](dns::Message& m) { m.id ^= 1; }, false},
      {"other opcode", [](dns::Message& m) { m.flags |= 2 << 11; }, false},
      {"other name", [](dns::Message& m) { m.question[0].name = *dns::NameFromText("other.test"); }, false},
      {"other type", [](dns::Message& m) { m.question[0].type = dns::kTypeAAAA; }, false},
      {"other class", [](dns::Message& m) { m.question[0].cls = 3; }, false},
      {"no question", [](dns::Message& m) { m.question.clear(); }, false},
      {"two questions", [](dns::Message& m) { m.question.push_back(m.question[0]); }, false},
  };
  for (const Case& c : cases) {
    StandIn forwarder;
    auto probe = ForwarderProbe::Open(forwarder.addr, "doh.test");
    ASSERT_TRUE(probe) << probe.error().message();
    probe->Send();
    char buf[512];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(forwarder.fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    ASSERT_GT(n, 0) << c.what;
    auto reply = dns::Parse(std::string_view(buf, static_cast<std::size_t>(n)));
    ASSERT_TRUE(reply) << c.what;
    reply->flags |= dns::kFlagQR | dns::kFlagRA;
    c.change(*reply);
    auto wire = dns::Serialize(*reply);
    ASSERT_TRUE(wire) << c.what;
    // A datagram that is no DNS message goes first: it never counts, and
    // never hides what follows.
    ASSERT_EQ(::sendto(forwarder.fd.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&from), from_len), 1);
    ASSERT_EQ(::sendto(forwarder.fd.get(), wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&from), from_len),
              static_cast<ssize_t>(wire->size()));
    // On loopback a datagram is queued at the receiver when sendto returns,
    // so one call reads both.
    ASSERT_TRUE(Readable(probe->fd())) << c.what;
    const bool answered = probe->Answered();
    EXPECT_EQ(answered, c.counts) << c.what;
  }
}

}  // namespace
}  // namespace ketctl::runner
