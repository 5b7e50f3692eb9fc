#include "internal/doh/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/base/addr.h"
#include "internal/base/fd.h"
#include "internal/base/mmsg.h"
#include "internal/base/text.h"
#include "internal/dns/message.h"
#include "internal/doh/ecs.h"
#include "internal/doh/endpoint.h"
#include "internal/doh/upstream.h"

namespace ketctl::doh {
namespace {

// Datagrams taken from the socket in one call, and the room each gets; a
// longer one (rare: queries are small) runs on into a shared overflow area.
constexpr int kBatch = 32;
constexpr std::size_t kSlot = 4096;
constexpr std::size_t kOverflow = 65536;
// Batches read per turn before the resolver's side gets its turn again.
constexpr int kReadRounds = 4;
// Queries relayed at once; past this a query is dropped, never queued
// without bound.
constexpr std::size_t kMaxRequests = 1024;

using Fd = base::UniqueFd;

// Opens the UDP socket, non-blocking; errors read as network tools print
// them: "listen udp 127.0.0.1:15353: bind: address already in use".
base::Result<Fd> ListenUDP(const std::string& addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return base::Fail(fmt::format("listen udp {}: address {}: missing port in address", addr, addr));
  }
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto addrs = base::LookupHost(host, port.empty() ? "0" : port, SOCK_DGRAM, AI_PASSIVE | AI_NUMERICSERV);
  if (!addrs) return base::Fail(base::Wrap(fmt::format("listen udp {}", addr), addrs.error()));
  const sockaddr_storage& sa = addrs->front();
  const socklen_t sa_len = base::SockaddrLen(sa);
  const std::string shown = base::SockaddrText(reinterpret_cast<const sockaddr*>(&sa), sa_len);
  Fd fd(::socket(sa.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    const int e = errno;
    return base::Fail(base::Error::FromErrno(
        fmt::format("listen udp {}: socket: {}", shown, base::ErrnoText(e)), e));
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sa_len) != 0) {
    const int e = errno;
    return base::Fail(base::Error::FromErrno(
        fmt::format("listen udp {}: bind: {}", shown, base::ErrnoText(e)), e));
  }
  // Room for bursts while the loop is busy elsewhere; the kernel caps it.
  const int rcvbuf = 1 << 20;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  return fd;
}

// The event loop of one Run: the UDP socket, the upstream connections and
// a wake-up descriptor (for a stop and for finished name lookups) on one
// epoll set.
class Relay {
 public:
  Relay(int udp, ForwarderStats* stats, bool filter_aaaa)
      : udp_(udp), stats_(stats), filter_aaaa_(filter_aaaa) {}

  base::Status Init(Endpoint ep, const HTTPClient& http) {
    epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.ok()) {
      const int e = errno;
      return base::Fail(base::Error::FromErrno(fmt::format("doh: {}", base::ErrnoText(e)), e));
    }
    auto wake = base::EventFd::Create();
    if (!wake) return base::Fail(base::Wrap("doh", wake.error()));
    wake_ = std::move(*wake);
    for (auto [fd, tag] : {std::pair{udp_, &udp_tag_}, std::pair{wake_.fd(), &wake_tag_}}) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = tag;
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
    }
    slots_.resize(kBatch * kSlot);
    overflow_.resize(kOverflow);
    upstream_.emplace(std::move(ep), http, epoll_.get(), wake_.fd(), &Relay::Done, this, stats_);
    return upstream_->Init();
  }

  // Safe from any thread.
  void Wake() const { wake_.Signal(); }

  // One turn: wait for any descriptor or the next deadline; take answers
  // in, read queries, send requests, answer the askers.
  void Turn() {
    const int timeout = upstream_->NextTimeout(Clock::now(), 1000);
    epoll_event events[64];
    const int n = ::epoll_wait(epoll_.get(), events, 64, timeout);
    bool readable = false;
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &udp_tag_) {
        readable = true;
      } else if (tag == &wake_tag_) {
        wake_.Drain();
        upstream_->OnWake();
      } else {
        upstream_->OnEvent(tag, events[i].events);
      }
    }
    if (readable) ReadQueries();
    upstream_->Turn(Clock::now());
    SendAnswers();
  }

  ~Relay() {
    upstream_.reset();  // hands back what it still holds before the pool goes
  }

 private:
  void ReadQueries() {
    mmsghdr msgs[kBatch];
    iovec iov[kBatch][2];
    sockaddr_storage peers[kBatch];
    for (int round = 0; round < kReadRounds; ++round) {
      for (int i = 0; i < kBatch; ++i) {
        iov[i][0] = {slots_.data() + i * kSlot, kSlot};
        iov[i][1] = {overflow_.data(), overflow_.size()};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &peers[i];
        msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
        msgs[i].msg_hdr.msg_iov = iov[i];
        msgs[i].msg_hdr.msg_iovlen = 2;
      }
      const int n = base::RecvMmsg(udp_, msgs, kBatch, MSG_DONTWAIT);
      if (n <= 0) return;
      const auto now = Clock::now();
      // Each long datagram writes its tail over the one before it; only
      // the last long one of the batch is whole.
      int last_long = -1;
      for (int i = 0; i < n; ++i) {
        if (msgs[i].msg_len > kSlot) last_long = i;
      }
      for (int i = 0; i < n; ++i) {
        const std::size_t len = msgs[i].msg_len;
        std::string_view datagram(slots_.data() + i * kSlot, std::min(len, kSlot));
        if (len > kSlot) {
          if (i != last_long || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) continue;
          long_.assign(datagram);
          long_.append(overflow_.data(), len - kSlot);
          datagram = long_;
        }
        Start(datagram, peers[i], msgs[i].msg_hdr.msg_namelen, now);
      }
      if (n < kBatch) return;
    }
  }

  // Parse, new ID, client subnet, serialise, hand to the upstream. Any
  // failure drops the query without an answer.
  void Start(std::string_view datagram, const sockaddr_storage& peer, socklen_t peer_len,
             Clock::time_point now) {
    Request* r = Acquire();
    if (r == nullptr) {
      if (stats_ != nullptr) stats_->Failed();
      return;
    }
    std::uint16_t asker_id = 0;
    if (!RelayedQuery(datagram, query_msg_, r->wire, &asker_id)) return Release(r);
    r->asker_id = asker_id;
    r->peer = peer;
    r->peer_len = peer_len;
    r->received = now;
    if (filter_aaaa_ && query_msg_.question.front().type == dns::kTypeAAAA) {
      if (!NoAddress(r)) return Release(r);
      answers_.push_back(r);
      return;
    }
    upstream_->Submit(r, now);
  }

  static void Done(void* ctx, Request* r, bool ok) {
    auto* self = static_cast<Relay*>(ctx);
    if (!ok || !self->Answer(r)) {
      if (self->stats_ != nullptr) {
        if (r->timed_out) {
          self->stats_->TimedOut();
        } else {
          self->stats_->Failed();
        }
      }
      return self->Release(r);
    }
    self->answers_.push_back(r);
  }

  // The answer to an AAAA question that is not relayed, into r->wire: the
  // question back with no records, NOERROR, recursion as asked.
  bool NoAddress(Request* r) {
    answer_msg_ = {};
    answer_msg_.id = r->asker_id;
    answer_msg_.flags = static_cast<std::uint16_t>(dns::kFlagQR | dns::kFlagRA |
                                                   (query_msg_.flags & dns::kFlagRD));
    answer_msg_.question.push_back(query_msg_.question.front());
    r->wire.clear();
    return dns::AppendWire(answer_msg_, r->wire).has_value();
  }

  // The resolver's answer with the asker's ID, into r->wire.
  bool Answer(Request* r) {
    if (!dns::ParseInto(r->body, answer_msg_)) return false;
    answer_msg_.id = r->asker_id;
    r->wire.clear();
    return dns::AppendWire(answer_msg_, r->wire).has_value();
  }

  // No truncation to what the asker can take over UDP; a failed send is
  // the asker's time-out like any other drop.
  void SendAnswers() {
    if (stats_ != nullptr && !answers_.empty()) CountAnswers();
    constexpr std::size_t kSendBatch = 64;
    mmsghdr msgs[kSendBatch];
    iovec iov[kSendBatch];
    for (std::size_t at = 0; at < answers_.size(); at += kSendBatch) {
      const std::size_t n = std::min(kSendBatch, answers_.size() - at);
      for (std::size_t i = 0; i < n; ++i) {
        Request* r = answers_[at + i];
        iov[i] = {r->wire.data(), r->wire.size()};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_name = &r->peer;
        msgs[i].msg_hdr.msg_namelen = r->peer_len;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      for (std::size_t sent = 0; sent < n;) {
        const int k = base::SendMmsg(udp_, msgs + sent, static_cast<unsigned>(n - sent), MSG_DONTWAIT);
        // A datagram the kernel refuses (too long, say) is skipped.
        sent += k > 0 ? static_cast<std::size_t>(k) : 1;
      }
    }
    for (Request* r : answers_) Release(r);
    answers_.clear();
  }

  // One clock reading for the whole batch, counted before the answers go
  // out so that an asker who has its answer also sees it counted.
  void CountAnswers() {
    const auto now = Clock::now();
    std::uint64_t latency_us = 0;
    for (const Request* r : answers_) {
      latency_us += static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - r->received).count());
    }
    const auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    stats_->Answered(answers_.size(), latency_us, unix_now.count());
  }

  Request* Acquire() {
    if (!free_.empty()) {
      Request* r = free_.back();
      free_.pop_back();
      return r;
    }
    if (all_.size() >= kMaxRequests) return nullptr;
    all_.push_back(std::make_unique<Request>());
    return all_.back().get();
  }

  // A pooled request gives back the room a rare long answer took, so the
  // pool's bound holds for memory too.
  void Release(Request* r) {
    constexpr std::size_t kKeep = 4096;
    if (r->body.capacity() > kKeep) std::string().swap(r->body);
    if (r->wire.capacity() > kKeep) std::string().swap(r->wire);
    free_.push_back(r);
  }

  const int udp_;
  ForwarderStats* const stats_;
  const bool filter_aaaa_;
  Fd epoll_;
  base::EventFd wake_;
  char udp_tag_ = 0;
  char wake_tag_ = 0;
  std::vector<char> slots_;
  std::vector<char> overflow_;
  std::string long_;
  std::vector<std::unique_ptr<Request>> all_;
  std::vector<Request*> free_;
  std::vector<Request*> answers_;
  dns::Message query_msg_;
  dns::Message answer_msg_;
  std::optional<Upstream> upstream_;  // last: it goes first
};

}  // namespace

bool RelayedQuery(std::string_view datagram, dns::Message& scratch, std::string& out,
                  std::uint16_t* asker_id) {
  if (!dns::ParseInto(datagram, scratch)) return false;
  if (scratch.question.empty()) return false;
  *asker_id = scratch.id;
  scratch.id = dns::NewID();
  EnsureECS(scratch);
  out.clear();
  return dns::AppendWire(scratch, out).has_value();
}

Server NewServer(std::string listenAddr, URL dohURL) {
  return Server{.ListenAddr = std::move(listenAddr), .DoHURL = std::move(dohURL), .HTTP = {}, .Stats = nullptr, .FilterAAAA = false};
}

base::Error NoUsableResolverAddress(std::string_view first) {
  return base::Error(fmt::format("doh: invalid resolver address {}", base::Quote(first)));
}

base::Result<base::UniqueFd> Server::Listen() const {
  return ListenUDP(ListenAddr.empty() ? std::string(kDefaultListenAddr) : ListenAddr);
}

base::Status Server::Run(std::stop_token stop) { return Run(std::move(stop), Fd()); }

base::Status Server::Run(std::stop_token stop, base::UniqueFd socket) {
  if (!socket.ok()) {
    auto fd = Listen();
    if (!fd) return base::Fail(fd.error());
    socket = std::move(*fd);
  }
  const Fd fd = std::move(socket);

  Relay relay(fd.get(), Stats, FilterAAAA);
  if (auto st = relay.Init(DoHURL.endpoint(), HTTP); !st) return st;
  // A stop wakes the loop at once instead of at its next time-out.
  std::stop_callback wake(stop, [&relay] { relay.Wake(); });
  for (;;) {
    if (stop.stop_requested()) return base::Fail(base::Canceled());
    relay.Turn();
  }
}

}  // namespace ketctl::doh
