#include "internal/doh/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/addr.h"
#include "internal/doh/http1.h"
#include "internal/doh/http2.h"

namespace ketctl::doh {
namespace {

void SetSocketOptions(int fd, const HTTPClient& http) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Idle connections are probed, and data left unacknowledged past the
  // limit kills the connection: a dead path fails its streams instead of
  // swallowing queries until each one times out.
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // In seconds: the first probe goes out after 15 idle ones, further probes every 5.
  const int idle = 15, interval = 5;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  const auto ms = static_cast<unsigned int>(http.tcp_user_timeout_ms);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

// The address alone, without the port.
std::string AddressText(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    return base::IPv4Text(std::span<const std::uint8_t, 4>(
        reinterpret_cast<const std::uint8_t*>(&in.sin_addr), 4));
  }
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    return base::IPv6Text(std::span<const std::uint8_t, 16>(in6.sin6_addr.s6_addr, 16));
  }
  return {};
}

}  // namespace

Connection::~Connection() = default;

void Connection::Start(Clock::time_point now) {
  // Set once for the whole setup: lookup, every address tried and the TLS handshake share this
  // time.
  deadline_ = now + std::chrono::milliseconds(shared_.http.connect_timeout_ms);
  last_used_ = now;
  // Known addresses (an IP literal in the URL, or the ones we were given)
  // are used as they are; only a bare name is looked up.
  if (!shared_.addrs.empty()) {
    addrs_ = shared_.addrs;
    return TryConnect();
  }
  state_ = State::kLookup;
  lookup_ = StartLookup(shared_.ep.host, shared_.ep.ConnectPort(), shared_.wake_fd);
  // The lookup may already be done; if not, this returns at once and a later wake-up continues.
  OnWake();
}

void Connection::OnWake() {
  if (state_ != State::kLookup || !lookup_) return;
  {
    base::MutexLock lock(lookup_->mu);
    if (!lookup_->done) return;
    addrs_ = std::move(lookup_->addrs);
  }
  // Released only after the block above has unlocked it, because the mutex is part of the lookup.
  lookup_.reset();
  // A failed lookup falls back on the addresses that worked last time:
  // the system resolver may itself depend on us.
  if (addrs_.empty()) {
    addrs_ = shared_.last_addrs;
  } else {
    shared_.last_addrs = addrs_;
  }
  TryConnect();
}

void Connection::OnEvent(std::uint32_t events) {
  switch (state_) {
    case State::kConnect: return OnConnectEvent();
    case State::kHandshake: return Handshake();
    case State::kOpen:
      if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Read();
      // Read may have closed the connection, so the state is checked again.
      if (state_ == State::kOpen && (events & EPOLLOUT)) Flush();
      return;
    default: return;
  }
}

// Must be called on an open connection, since proto_ is set only in Opened. False means that the
// protocol did not take r. True means that r is no longer the caller's, even if the connection
// failed meanwhile. The bytes reach the socket only with Flush.
bool Connection::Send(Request* r, Clock::time_point now) {
  last_used_ = now;
  if (!proto_->Send(r)) return false;
  // Serialised at once: the protocol's order of frames is kept in out_,
  // and the next request sees whether there is room behind this one.
  if (!Serialize()) Fail();  // r went back to the owner with the others
  return true;
}

void Connection::Abandon(Request* r) {
  // Copied first, because Unlink resets it to -1.
  const std::int32_t stream = r->stream;
  Unlink(r);
  draining_ = true;  // a request that timed out casts doubt on the connection
  if (!proto_->Abandon(r, stream)) Close();
}

void Connection::Flush() {
  if (state_ != State::kOpen) return;
  for (;;) {
    // Repeated after each write: the room just freed may let the protocol add more.
    if (!Serialize()) return Fail();
    if (out_off_ == out_.size()) break;
    const int n = SSL_write(ssl_.get(), out_.data() + out_off_, static_cast<int>(out_.size() - out_off_));
    if (n > 0) {
      out_off_ += static_cast<std::size_t>(n);
      if (out_off_ == out_.size()) {
        out_.clear();
        out_off_ = 0;
      }
      continue;
    }
    const int err = SSL_get_error(ssl_.get(), n);
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) break;
    return Fail();
  }
  if (proto_->Over() && out_off_ == out_.size()) return Close();
  // EPOLLOUT is watched only while bytes are left. An idle socket is nearly always writable, and
  // epoll would report it without end.
  Watch(out_off_ < out_.size() ? EPOLLIN | EPOLLOUT : EPOLLIN);
}

void Connection::Close() {
  if (state_ == State::kClosed) return;
  // close_notify, best effort: a TLS connection ended without it leaves
  // its session unfit for resumption.
  if (state_ == State::kOpen) {
    (void)SSL_shutdown(ssl_.get());
    if (shared_.stats != nullptr) shared_.stats->ConnectionClosed();
  }
  state_ = State::kClosed;
  ERR_clear_error();  // no failure of this connection shows up on the next
  Unwatch();
  fd_.reset();
  lookup_.reset();
  while (head_ != nullptr) Finish(head_, false);
}

// The waiting time starts with the first request on an idle connection; later ones do not push it
// forward.
void Connection::Link(Request* r) {
  if (active_ == 0) waiting_since_ = last_used_;  // Send has just set it
  r->conn = this;
  r->conn_prev = nullptr;
  r->conn_next = head_;
  if (head_ != nullptr) head_->conn_prev = r;
  head_ = r;
  ++active_;
}

void Connection::Unlink(Request* r) {
  // A request that was already unlinked, or belongs to another connection, is left alone, so
  // active_ is not counted down twice.
  if (r->conn != this) return;
  // Told first, while r still has its stream number.
  if (proto_) proto_->Forget(r);
  if (r->conn_prev != nullptr) r->conn_prev->conn_next = r->conn_next;
  if (r->conn_next != nullptr) r->conn_next->conn_prev = r->conn_prev;
  if (head_ == r) head_ = r->conn_next;
  r->conn = nullptr;
  r->conn_prev = r->conn_next = nullptr;
  r->stream = -1;
  --active_;
}

Request* Connection::Find(std::int32_t stream) const {
  for (Request* r = head_; r != nullptr; r = r->conn_next) {
    if (r->stream == stream) return r;
  }
  return nullptr;
}

// Unlinked before the owner is called, so nothing here still points to r, whatever the owner does
// with it.
void Connection::Finish(Request* r, bool ok) {
  Unlink(r);
  owner_.Complete(r, ok);
}

void Connection::Retry(Request* r) {
  Unlink(r);
  owner_.RetryOrDrop(r);
}

// Any bytes read later clear ping_sent_, not just the answer to the ping. True says that the ping
// was queued; Flush may still have closed the connection.
bool Connection::Ping(Clock::time_point now) {
  if (state_ != State::kOpen || !proto_->Ping()) return false;
  ping_sent_ = now;
  Flush();
  return true;
}

void Connection::GiveBack() {
  if (shared_.stats != nullptr) {
    shared_.stats->Error(fmt::format("doh: resolver {} ({}) went silent", shared_.ep.host, peer_));
  }
  while (head_ != nullptr) Retry(head_);
  Close();
}

void Connection::Watch(std::uint32_t events) {
  if (events == watched_ || !fd_.ok()) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = this;
  ::epoll_ctl(shared_.epoll_fd, watched_ == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd_.get(), &ev);
  watched_ = events;
}

// Takes the socket out of the epoll set before it is closed or replaced.
// Closing alone is not enough: while a child of this process sits between
// its spawn and its exec it holds a copy of the descriptor, the socket stays
// registered, and its events would still name this connection after it is
// gone.
void Connection::Unwatch() {
  if (watched_ != 0 && fd_.ok()) ::epoll_ctl(shared_.epoll_fd, EPOLL_CTL_DEL, fd_.get(), nullptr);
  watched_ = 0;
}

void Connection::TryConnect() {
  while (next_addr_ < addrs_.size()) {
    const sockaddr_storage& a = addrs_[next_addr_++];
    Unwatch();
    fd_ = base::UniqueFd(::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd_.ok()) continue;
    SetSocketOptions(fd_.get(), shared_.http);
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&a), base::SockaddrLen(a)) == 0) {
      return StartTLS();
    }
    if (errno == EINPROGRESS) {
      state_ = State::kConnect;
      return Watch(EPOLLOUT);
    }
  }
  Fail();
}

void Connection::OnConnectEvent() {
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return TryConnect();
  sockaddr_storage peer{};
  socklen_t plen = sizeof peer;
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return;  // not yet
  StartTLS();
}

void Connection::StartTLS() {
  io_.fd = fd_.get();
  ssl_ = shared_.tls->NewClient(&io_, shared_.ep);
  // From here on a failure ends the setup: further addresses are tried only for TCP errors.
  if (!ssl_) return Fail();
  state_ = State::kHandshake;
  Handshake();
}

void Connection::Handshake() {
  const int rc = SSL_do_handshake(ssl_.get());
  if (rc == 1) return Opened();
  switch (SSL_get_error(ssl_.get(), rc)) {
    case SSL_ERROR_WANT_READ: return Watch(EPOLLIN);
    case SSL_ERROR_WANT_WRITE: return Watch(EPOLLIN | EPOLLOUT);
    default: break;
  }
  // The resolver was reached; its certificate is what was refused, and the
  // status says so rather than that it cannot be reached.
  const long verified = SSL_get_verify_result(ssl_.get());
  if (verified != X509_V_OK) {
    return Fail(fmt::format("doh: certificate of the resolver {} does not verify: {}", shared_.ep.host,
                            X509_verify_cert_error_string(verified)),
                true);
  }
  Fail();
}

void Connection::Opened() {
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl_.get(), &alpn, &alpn_len);
  const bool h2 = alpn_len == 2 && std::memcmp(alpn, "h2", 2) == 0;
  // Anything but h2, including no ALPN answer at all, means HTTP/1.
  shared_.http1 = !h2;
  if (h2) {
    proto_ = HTTP2::Make(*this);
  } else {
    proto_ = std::make_unique<HTTP1>(*this);
  }
  if (!proto_) return Fail();
  state_ = State::kOpen;
  if (shared_.stats != nullptr) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      peer_ = AddressText(peer);
    }
    shared_.stats->ConnectionOpened(h2, peer_);
  }
  Watch(EPOLLIN);
  // EPOLLOUT is not watched yet, so anything the protocol has to send at the start needs this
  // call.
  Flush();
}

void Connection::Read() {
  // The buffer belongs to the shared state, and the next read overwrites it.
  std::vector<char>& buf = shared_.read_buf;
  for (;;) {
    const int n = SSL_read(ssl_.get(), buf.data(), static_cast<int>(buf.size()));
    if (n > 0) {
      last_used_ = waiting_since_ = Clock::now();
      ping_sent_.reset();
      if (!proto_->Receive(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return Fail();
      // Receive may have led to Close, after which the session must not be read further.
      if (state_ != State::kOpen) return;
      // All that had arrived is read; epoll tells when more comes.
      if (io_.drained && SSL_has_pending(ssl_.get()) == 0) break;
      continue;
    }
    const int err = SSL_get_error(ssl_.get(), n);
    if (err == SSL_ERROR_WANT_READ) break;
    if (err == SSL_ERROR_WANT_WRITE) {
      Watch(EPOLLIN | EPOLLOUT);
      break;
    }
    // Closed or broken.
    proto_->AtEOF();
    return Close();
  }
}

// False means a protocol failure only. With kMaxUnwritten bytes waiting, nothing is added and the
// result is still true.
bool Connection::Serialize() {
  const std::size_t unwritten = Unwritten();
  return unwritten >= kMaxUnwritten || proto_->Serialize(out_, kMaxUnwritten - unwritten);
}

void Connection::Fail() {
  const bool setting_up = state_ != State::kOpen;
  Fail(setting_up ? fmt::format("doh: cannot reach the resolver {}", shared_.ep.host)
                  : fmt::format("doh: connection to the resolver {} ({}) lost", shared_.ep.host, peer_),
       false);
}

void Connection::Fail(std::string_view why, bool certificate) {
  const bool setting_up = state_ != State::kOpen;
  if (shared_.stats != nullptr && state_ != State::kClosed) shared_.stats->Error(why, certificate);
  Close();
  if (setting_up) owner_.DropPending();
}

}  // namespace ketctl::doh
