#include "internal/doh/upstream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "internal/base/fd.h"
#include "internal/base/text.h"
#include "internal/doh/http1.h"

namespace ketctl::doh {
namespace {

constexpr int kMaxHTTP1Conns = 4;
// Streams we open at once on one connection, whatever the server allows.
constexpr std::uint32_t kMaxStreams = 256;
// A connection idle this long is replaced rather than trusted: a NAT or the
// path may have dropped it without a word.
constexpr auto kIdleMax = std::chrono::seconds(118);
constexpr int kMaxAttempts = 2;
// HTTP/2 flow-control credit we give the server, set once per connection.
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 1 << 24;
// Frames serialised but not yet written, past which no new stream is opened.
constexpr std::size_t kOutMax = 65536;

constexpr std::string_view kMediaType = "application/dns-message";

bool IsOK(int status) { return status >= 200 && status <= 299; }

// A name lookup on a thread of its own, so a slow or dead system resolver
// never stalls the loop. The thread keeps its own handle on the wake
// descriptor and on the result, so the loop may give up on it at any time.
struct Lookup {
  std::mutex mu;
  bool done = false;
  std::vector<sockaddr_storage> addrs;
};

std::shared_ptr<Lookup> StartLookup(const std::string& host, std::uint16_t port, int wake_fd) {
  auto job = std::make_shared<Lookup>();
  const int fd = ::fcntl(wake_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    job->done = true;
    return job;
  }
  try {
    std::thread([job, host, port, fd] {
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
      [[maybe_unused]] const ssize_t w = ::write(fd, &one, sizeof one);
      ::close(fd);
    }).detach();
  } catch (const std::system_error&) {
    ::close(fd);
    job->done = true;
  }
  return job;
}

// An IPv4 or IPv6 address in text with the port; nullopt when it is neither.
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

std::uint16_t PortOf(const Endpoint& ep) { return ep.port != 0 ? ep.port : 443; }

socklen_t AddrLen(const sockaddr_storage& s) {
  return s.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void SetSocketOptions(int fd, const HTTPClient& http) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Idle connections are probed, and data left unacknowledged past the
  // limit kills the connection: a dead path fails its streams instead of
  // swallowing queries until each one times out.
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  const int idle = 15, interval = 5;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  const auto ms = static_cast<unsigned int>(http.tcp_user_timeout_ms);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

// The socket under TLS, read and written by our own BIO: send never raises
// SIGPIPE on a connection the resolver has closed, and a short read tells
// the loop that the socket is empty, which saves the read that would only
// have returned EAGAIN.
struct SocketIO {
  int fd = -1;
  bool drained = false;
};

int BioRead(BIO* b, char* buf, int len) {
  auto* io = static_cast<SocketIO*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(io->fd, buf, static_cast<std::size_t>(len), 0);
  if (n < 0) {
    io->drained = errno == EAGAIN || errno == EWOULDBLOCK;
    if (io->drained || errno == EINTR) BIO_set_retry_read(b);
    return -1;
  }
  io->drained = n < len;
  return static_cast<int>(n);
}

int BioWrite(BIO* b, const char* buf, int len) {
  auto* io = static_cast<SocketIO*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(io->fd, buf, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return -1;
  }
  return static_cast<int>(n);
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket");
    if (m != nullptr) {
      BIO_meth_set_read(m, &BioRead);
      BIO_meth_set_write(m, &BioWrite);
      BIO_meth_set_ctrl(m, &BioCtrl);
      BIO_meth_set_create(m, &BioCreate);
    }
    return m;
  }();
  return method;
}

}  // namespace

// What every connection shares: the TLS context with the last session for
// resumption, and nghttp2's callback table.
struct Upstream::Shared {
  SSL_CTX* ctx = nullptr;
  SSL_SESSION* session = nullptr;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  ~Shared() {
    SSL_SESSION_free(session);
    SSL_CTX_free(ctx);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_option_del(option);
  }
};

class Connection {
 public:
  enum class State { kLookup, kConnect, kHandshake, kOpen, kClosed };

  explicit Connection(Upstream* up) : up_(up) {}
  ~Connection() {
    if (h2_ != nullptr) nghttp2_session_del(h2_);
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  State state() const { return state_; }
  bool draining() const { return draining_; }
  void Drain() { draining_ = true; }
  int active() const { return active_; }
  Clock::time_point deadline() const { return deadline_; }
  Clock::time_point last_used() const { return last_used_; }

  void Start(Clock::time_point now) {
    deadline_ = now + std::chrono::milliseconds(up_->http_.connect_timeout_ms);
    last_used_ = now;
    // Known addresses (an IP literal in the URL, or the ones we were given)
    // are used as they are; only a bare name is looked up.
    if (!up_->addrs_.empty()) {
      addrs_ = up_->addrs_;
      return TryConnect();
    }
    state_ = State::kLookup;
    lookup_ = StartLookup(up_->ep_.host, PortOf(up_->ep_), up_->wake_fd_);
    OnWake();
  }

  // The lookup may have finished.
  void OnWake() {
    if (state_ != State::kLookup || !lookup_) return;
    {
      std::lock_guard lock(lookup_->mu);
      if (!lookup_->done) return;
      addrs_ = std::move(lookup_->addrs);
    }
    lookup_.reset();
    // A failed lookup falls back on the addresses that worked last time:
    // the system resolver may itself depend on us.
    if (addrs_.empty()) {
      addrs_ = up_->last_addrs_;
    } else {
      up_->last_addrs_ = addrs_;
    }
    TryConnect();
  }

  void OnEvent(std::uint32_t events) {
    switch (state_) {
      case State::kConnect: return OnConnectEvent();
      case State::kHandshake: return Handshake();
      case State::kOpen:
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Read();
        if (state_ == State::kOpen && (events & EPOLLOUT)) Flush();
        return;
      default: return;
    }
  }

  bool HasRoom() const {
    if (state_ != State::kOpen || draining_) return false;
    if (h2_ == nullptr) return active_ == 0;
    // A new stream waits until the last one's body has been serialised
    // whole. Some servers (knot-resolver among them) take one request at a
    // time off the wire and refuse a stream whose HEADERS arrive while
    // another request's body is still incomplete, and nghttp2 sends every
    // queued HEADERS frame before any DATA. Submitting one request and
    // serialising it before the next keeps each request's HEADERS and DATA
    // together in the byte stream, at no cost in writes: the frames still
    // go out together in one TLS write.
    if (sending_ != nullptr || out_.size() - out_off_ >= kOutMax) return false;
    const std::uint32_t limit = std::min(
        kMaxStreams, nghttp2_session_get_remote_settings(h2_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
    return static_cast<std::uint32_t>(active_) < limit &&
           nghttp2_session_check_request_allowed(h2_) != 0;
  }

  // Puts a request on this connection. False when it could not be.
  bool Send(Request* r, Clock::time_point now) {
    last_used_ = now;
    if (h2_ != nullptr) {
      const Endpoint& ep = up_->ep_;
      const auto len = std::to_chars(r->length_text, r->length_text + sizeof r->length_text - 1,
                                     r->wire.size());
      *len.ptr = '\0';
      constexpr auto kFlags = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
      auto nv = [](std::string_view n, std::string_view v) {
        return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(),
                          v.size(), kFlags};
      };
      const nghttp2_nv headers[] = {
          nv(":method", "POST"),
          nv(":scheme", "https"),
          nv(":authority", ep.host),
          nv(":path", ep.target),
          nv("content-type", kMediaType),
          nv("accept", kMediaType),
          nv("content-length", std::string_view(r->length_text, len.ptr)),
      };
      nghttp2_data_provider body{};
      body.source.ptr = r;
      body.read_callback = &Connection::ReadRequestBody;
      r->sent = 0;
      const std::int32_t id = nghttp2_submit_request(h2_, nullptr, headers, std::size(headers), &body, r);
      if (id < 0) return false;
      r->stream = id;
      Link(r);
      sending_ = r;
      if (!Serialize()) {
        Fail();  // r went back to Upstream as a drop with the others
        return true;
      }
      return true;
    }
    const Endpoint& ep = up_->ep_;
    fmt::format_to(std::back_inserter(out_),
                   "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: {}\r\nAccept: {}\r\n"
                   "Content-Length: {}\r\n\r\n",
                   ep.target, ep.host, kMediaType, kMediaType, r->wire.size());
    out_.insert(out_.end(), r->wire.begin(), r->wire.end());
    h1_.Reset();
    r->stream = 0;
    Link(r);
    return true;
  }

  // A request given up on (its time is over). An HTTP/2 stream is reset;
  // an HTTP/1.1 connection has no other way to skip an answer than to go.
  void Abandon(Request* r) {
    Unlink(r);
    draining_ = true;  // a request that timed out casts doubt on the connection
    if (h2_ != nullptr) {
      nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, r->stream, NGHTTP2_CANCEL);
    } else {
      Close();
    }
  }

  // Writes what the session has to send, many frames in one TLS write.
  void Flush() {
    if (state_ != State::kOpen) return;
    for (;;) {
      if (!Serialize()) return Fail();
      if (out_off_ == out_.size()) break;
      const int n = SSL_write(ssl_, out_.data() + out_off_, static_cast<int>(out_.size() - out_off_));
      if (n > 0) {
        out_off_ += static_cast<std::size_t>(n);
        if (out_off_ == out_.size()) {
          out_.clear();
          out_off_ = 0;
        }
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) break;
      return Fail();
    }
    if (h2_ != nullptr && !nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_) &&
        out_off_ == out_.size()) {
      return Close();  // the session is over (GOAWAY both ways)
    }
    Watch(out_off_ < out_.size() ? EPOLLIN | EPOLLOUT : EPOLLIN);
  }

  // Ends the connection; every request still on it is dropped.
  void Close() {
    if (state_ == State::kClosed) return;
    // close_notify, best effort: a TLS connection ended without it leaves
    // its session unfit for resumption.
    if (state_ == State::kOpen) SSL_shutdown(ssl_);
    state_ = State::kClosed;
    ERR_clear_error();  // no failure of this connection shows up on the next
    fd_.reset();
    lookup_.reset();
    while (head_ != nullptr) {
      Request* r = head_;
      Unlink(r);
      up_->Complete(r, false);
    }
  }

 private:
  // Appends the frames nghttp2 has ready to out_, up to kOutMax unwritten
  // bytes. False when the session is broken.
  bool Serialize() {
    while (h2_ != nullptr && out_.size() - out_off_ < kOutMax) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(h2_, &data);
      if (n < 0) return false;
      if (n == 0) break;
      out_.insert(out_.end(), data, data + n);
    }
    if (sending_ != nullptr && sending_->sent == sending_->wire.size()) sending_ = nullptr;
    return true;
  }

  // Set-up failed, or the connection broke.
  void Fail() {
    const bool setting_up = state_ != State::kOpen;
    Close();
    // Queries waiting for a connection that could not be made are dropped
    // rather than carried into the next attempt: the askers retry.
    if (setting_up) up_->DropPending();
  }

  void Link(Request* r) {
    r->conn = this;
    r->conn_prev = nullptr;
    r->conn_next = head_;
    if (head_ != nullptr) head_->conn_prev = r;
    head_ = r;
    ++active_;
  }

 public:
  void Unlink(Request* r) {
    if (r->conn != this) return;
    if (sending_ == r) sending_ = nullptr;
    if (r->conn_prev != nullptr) r->conn_prev->conn_next = r->conn_next;
    if (r->conn_next != nullptr) r->conn_next->conn_prev = r->conn_prev;
    if (head_ == r) head_ = r->conn_next;
    r->conn = nullptr;
    r->conn_prev = r->conn_next = nullptr;
    r->stream = -1;
    --active_;
  }

 private:
  bool Owns(const Request* r, std::int32_t stream) const {
    return r != nullptr && r->conn == this && r->stream == stream;
  }

  Request* FindStream(std::int32_t stream) const {
    for (Request* r = head_; r != nullptr; r = r->conn_next) {
      if (r->stream == stream) return r;
    }
    return nullptr;
  }

  void Watch(std::uint32_t events) {
    if (events == watched_ || !fd_.ok()) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = this;
    ::epoll_ctl(up_->epoll_fd_, watched_ == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd_.get(), &ev);
    watched_ = events;
  }

  void TryConnect() {
    while (next_addr_ < addrs_.size()) {
      const sockaddr_storage& a = addrs_[next_addr_++];
      fd_ = base::UniqueFd(::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
      watched_ = 0;
      if (!fd_.ok()) continue;
      SetSocketOptions(fd_.get(), up_->http_);
      if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&a), AddrLen(a)) == 0) {
        return StartTLS();
      }
      if (errno == EINPROGRESS) {
        state_ = State::kConnect;
        return Watch(EPOLLOUT);
      }
    }
    Fail();
  }

  void OnConnectEvent() {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return TryConnect();
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return;  // not yet
    StartTLS();
  }

  void StartTLS() {
    ssl_ = SSL_new(up_->shared_->ctx);
    BIO* bio = SocketMethod() != nullptr ? BIO_new(SocketMethod()) : nullptr;
    if (ssl_ == nullptr || bio == nullptr) {
      BIO_free(bio);
      return Fail();
    }
    io_.fd = fd_.get();
    BIO_set_data(bio, &io_);
    SSL_set_bio(ssl_, bio, bio);
    // The certificate must name the URL's host, whatever address we reached
    // it at; a connection whose check could not be armed is never used.
    const Endpoint& ep = up_->ep_;
    const bool armed = ep.ip_literal
                           ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), ep.host.c_str()) == 1
                           : SSL_set_tlsext_host_name(ssl_, ep.host.c_str()) == 1 &&
                                 SSL_set1_host(ssl_, ep.host.c_str()) == 1;
    if (!armed) return Fail();
    // A session that cannot be set only costs a full handshake.
    if (up_->shared_->session != nullptr) (void)SSL_set_session(ssl_, up_->shared_->session);
    SSL_set_connect_state(ssl_);
    state_ = State::kHandshake;
    Handshake();
  }

  void Handshake() {
    const int rc = SSL_do_handshake(ssl_);
    if (rc == 1) return Opened();
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ: return Watch(EPOLLIN);
      case SSL_ERROR_WANT_WRITE: return Watch(EPOLLIN | EPOLLOUT);
      default: return Fail();
    }
  }

  void Opened() {
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
    state_ = State::kOpen;
    const bool h2 = alpn_len == 2 && std::memcmp(alpn, "h2", 2) == 0;
    up_->http1_ = !h2;
    if (h2) {
      if (nghttp2_session_client_new2(&h2_, up_->shared_->callbacks, this, up_->shared_->option) != 0) {
        h2_ = nullptr;
        return Fail();
      }
      const nghttp2_settings_entry settings[] = {
          {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
          {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      };
      nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
      nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    }
    Watch(EPOLLIN);
    Flush();
  }

  void Read() {
    std::vector<char>& buf = up_->read_buf_;
    for (;;) {
      const int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
      if (n > 0) {
        last_used_ = Clock::now();
        if (h2_ != nullptr) {
          const ssize_t used =
              nghttp2_session_mem_recv(h2_, reinterpret_cast<const std::uint8_t*>(buf.data()),
                                       static_cast<std::size_t>(n));
          if (used < 0) return Fail();
        } else if (!FeedHTTP1(std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
          return Fail();
        }
        if (state_ != State::kOpen) return;
        // All that had arrived is read; epoll tells when more comes.
        if (io_.drained && SSL_has_pending(ssl_) == 0) break;
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ) break;
      if (err == SSL_ERROR_WANT_WRITE) {
        Watch(EPOLLIN | EPOLLOUT);
        break;
      }
      // Closed or broken. An HTTP/1.1 answer without a length ends here.
      if (h2_ == nullptr && head_ != nullptr && h1_.EndsWithConnection()) {
        Request* r = head_;
        Unlink(r);
        up_->Complete(r, IsOK(r->status));
      }
      return Close();
    }
  }

  // False on a response we cannot read, which ends the connection.
  bool FeedHTTP1(std::string_view data) {
    Request* r = head_;
    if (r == nullptr) return data.empty();  // bytes nobody asked for
    const HTTP1Reader::Step step = h1_.Feed(data, *r);
    if (step == HTTP1Reader::Step::kBad) return false;
    if (step == HTTP1Reader::Step::kMore) return true;
    Unlink(r);
    up_->Complete(r, IsOK(r->status));
    if (h1_.MustClose()) {
      Close();
    } else {
      h1_.Reset();
    }
    return true;
  }

 public:
  // nghttp2 callbacks; user_data is the Connection.
  static ssize_t ReadRequestBody(nghttp2_session*, std::int32_t stream, std::uint8_t* buf,
                                 std::size_t length, std::uint32_t* flags,
                                 nghttp2_data_source* source, void* user) {
    auto* c = static_cast<Connection*>(user);
    auto* r = static_cast<Request*>(source->ptr);
    if (!c->Owns(r, stream)) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t n = std::min(length, r->wire.size() - r->sent);
    std::memcpy(buf, r->wire.data() + r->sent, n);
    r->sent += n;
    if (r->sent == r->wire.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int OnHeader(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* r = static_cast<Request*>(nghttp2_session_get_stream_user_data(s, frame->hd.stream_id));
    if (!c->Owns(r, frame->hd.stream_id)) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      int status = 0;
      const char* v = reinterpret_cast<const char*>(value);
      std::from_chars(v, v + valuelen, status);
      r->status = status;
    }
    return 0;
  }

  static int OnData(nghttp2_session* s, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                    std::size_t len, void* user) {
    auto* c = static_cast<Connection*>(user);
    auto* r = static_cast<Request*>(nghttp2_session_get_stream_user_data(s, stream));
    if (!c->Owns(r, stream) || r->cut) return 0;
    if (!AppendBody(*r, std::string_view(reinterpret_cast<const char*>(data), len))) {
      // Keep the first 65,535 bytes and end the stream; what we have is
      // still looked at as the answer.
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session* s, std::int32_t stream, std::uint32_t code, void* user) {
    auto* c = static_cast<Connection*>(user);
    auto* r = static_cast<Request*>(nghttp2_session_get_stream_user_data(s, stream));
    if (!c->Owns(r, stream)) return 0;
    c->Unlink(r);
    if (code == NGHTTP2_REFUSED_STREAM && !r->cut) {
      c->up_->RetryOrDrop(r);  // never processed by the server: safe to send again
    } else {
      c->up_->Complete(r, (code == NGHTTP2_NO_ERROR || r->cut) && IsOK(r->status));
    }
    return 0;
  }

  // A request that never left: the server sent GOAWAY before its HEADERS
  // went out, for one.
  static int OnNotSent(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Request* r = c->FindStream(frame->hd.stream_id);
    if (r == nullptr) return 0;
    c->Unlink(r);
    c->up_->RetryOrDrop(r);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<Connection*>(user)->draining_ = true;
    return 0;
  }

 private:
  Upstream* up_;
  State state_ = State::kLookup;
  bool draining_ = false;
  int active_ = 0;
  Clock::time_point deadline_;
  Clock::time_point last_used_;
  std::shared_ptr<Lookup> lookup_;
  std::vector<sockaddr_storage> addrs_;
  std::size_t next_addr_ = 0;
  base::UniqueFd fd_;
  SocketIO io_;
  std::uint32_t watched_ = 0;
  SSL* ssl_ = nullptr;
  nghttp2_session* h2_ = nullptr;
  std::vector<std::uint8_t> out_;
  std::size_t out_off_ = 0;
  Request* head_ = nullptr;
  Request* sending_ = nullptr;  // HTTP/2: the stream whose body is not yet serialised whole
  HTTP1Reader h1_;
};

namespace {

int OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* shared = static_cast<Upstream::Shared*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  SSL_SESSION_free(shared->session);
  shared->session = session;
  return 1;  // we keep the reference
}

}  // namespace

Upstream::Upstream(Endpoint ep, HTTPClient http, int epoll_fd, int wake_fd, Done done, void* ctx)
    : ep_(std::move(ep)),
      http_(std::move(http)),
      epoll_fd_(epoll_fd),
      wake_fd_(wake_fd),
      done_(done),
      ctx_(ctx),
      read_buf_(16384) {}

Upstream::~Upstream() {
  // Requests still here go back to their owner as drops.
  for (auto& c : conns_) c->Close();
  while (oldest_ != nullptr) Complete(oldest_, false);
  conns_.clear();
}

base::Status Upstream::Init() {
  const std::uint16_t port = PortOf(ep_);
  if (ep_.ip_literal) {
    if (auto a = SockaddrOf(ep_.host, port)) addrs_.push_back(*a);
  } else {
    for (const std::string& ip : http_.addrs) {
      auto a = SockaddrOf(ip, port);
      if (!a) return base::Fail(fmt::format("doh: invalid resolver address {}", base::Quote(ip)));
      addrs_.push_back(*a);
    }
  }
  shared_ = std::make_unique<Shared>();
  Shared& s = *shared_;
  s.ctx = SSL_CTX_new(TLS_client_method());
  if (s.ctx == nullptr) return base::Fail("doh: tls: cannot make a context");
  SSL_CTX_set_app_data(s.ctx, shared_.get());
  SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER, nullptr);
  // A server that closes without close_notify ends the connection, not the
  // session: HTTP/2 frames and HTTP/1.1 lengths show a cut answer anyway.
  SSL_CTX_set_options(s.ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  const int loaded = http_.ca_file.empty()
                         ? SSL_CTX_set_default_verify_paths(s.ctx)
                         : SSL_CTX_load_verify_locations(s.ctx, http_.ca_file.c_str(), nullptr);
  if (loaded != 1) return base::Fail(fmt::format("doh: tls: cannot load CA certificates {}", http_.ca_file));
  static constexpr std::string_view kALPN("\x02h2\x08http/1.1", 12);
  const std::string_view alpn = http_.http2 ? kALPN : kALPN.substr(3);
  // SSL_CTX_set_alpn_protos alone returns 0 on success.
  if (SSL_CTX_set_min_proto_version(s.ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_alpn_protos(s.ctx, reinterpret_cast<const unsigned char*>(alpn.data()),
                              static_cast<unsigned int>(alpn.size())) != 0) {
    return base::Fail("doh: tls: cannot set the protocol versions");
  }
  SSL_CTX_set_mode(s.ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One read takes in every record that has arrived, not a header and then
  // a body per record. Safe because Read drains SSL_read to WANT_READ.
  SSL_CTX_set_read_ahead(s.ctx, 1);
  SSL_CTX_set_default_read_buffer_len(s.ctx, 32768);
  SSL_CTX_set_session_cache_mode(s.ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(s.ctx, &OnNewSession);

  if (nghttp2_session_callbacks_new(&s.callbacks) != 0 || nghttp2_option_new(&s.option) != 0) {
    return base::Fail("doh: out of memory");
  }
  nghttp2_session_callbacks_set_on_header_callback(s.callbacks, &Connection::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(s.callbacks, &Connection::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(s.callbacks, &Connection::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(s.callbacks, &Connection::OnNotSent);
  nghttp2_session_callbacks_set_on_frame_recv_callback(s.callbacks, &Connection::OnFrame);
  // Until the server's SETTINGS arrive, assume the common limit.
  nghttp2_option_set_peer_max_concurrent_streams(s.option, 100);
  return {};
}

void Upstream::Submit(Request* r, Clock::time_point now) {
  r->deadline = now + std::chrono::milliseconds(http_.timeout_ms);
  r->attempts = 0;
  r->status = 0;
  r->cut = false;
  r->body.clear();
  r->conn = nullptr;
  r->stream = -1;
  r->older = newest_;
  r->newer = nullptr;
  if (newest_ != nullptr) newest_->newer = r;
  newest_ = r;
  if (oldest_ == nullptr) oldest_ = r;
  pending_.push_back(r);
}

void Upstream::OnEvent(void* conn, std::uint32_t events) {
  static_cast<Connection*>(conn)->OnEvent(events);
}

void Upstream::OnWake() {
  for (std::size_t i = 0; i < conns_.size(); ++i) conns_[i]->OnWake();
}

void Upstream::Turn(Clock::time_point now) {
  while (oldest_ != nullptr && oldest_->deadline <= now) {
    Request* r = oldest_;
    if (r->conn != nullptr) {
      r->conn->Abandon(r);
    } else {
      pending_.erase(std::find(pending_.begin(), pending_.end(), r));
    }
    Complete(r, false);
  }
  for (std::size_t i = 0; i < conns_.size(); ++i) {
    Connection& c = *conns_[i];
    if (c.state() != Connection::State::kOpen && c.state() != Connection::State::kClosed &&
        c.deadline() <= now) {
      c.Close();
      DropPending();
    } else if (c.state() == Connection::State::kOpen && c.active() == 0 &&
               now - c.last_used() > kIdleMax) {
      c.Drain();
    }
  }
  Dispatch(now);
  for (std::size_t i = 0; i < conns_.size(); ++i) conns_[i]->Flush();
  // Writing may hand requests back (streams refused before they left);
  // they get a second pass at once rather than at the next event.
  if (!pending_.empty()) {
    Dispatch(now);
    for (std::size_t i = 0; i < conns_.size(); ++i) conns_[i]->Flush();
  }
  std::erase_if(conns_, [](const std::unique_ptr<Connection>& c) {
    if (c->draining() && c->active() == 0) c->Close();
    return c->state() == Connection::State::kClosed;
  });
}

int Upstream::NextTimeout(Clock::time_point now, int cap) const {
  auto next = now + std::chrono::milliseconds(cap);
  if (oldest_ != nullptr) next = std::min(next, oldest_->deadline);
  for (const auto& c : conns_) {
    if (c->state() != Connection::State::kOpen) next = std::min(next, c->deadline());
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, cap));
}

void Upstream::Dispatch(Clock::time_point now) {
  while (!pending_.empty()) {
    Connection* c = Pick();
    if (c == nullptr) return Open(now);
    Request* r = pending_.front();
    pending_.pop_front();
    if (!c->Send(r, now)) Complete(r, false);
  }
}

Connection* Upstream::Pick() {
  for (auto& c : conns_) {
    if (c->HasRoom()) return c.get();
  }
  return nullptr;
}

// Opens another connection when none is on its way: one for HTTP/2 (a full
// one waits for streams to end), a few for HTTP/1.1.
void Upstream::Open(Clock::time_point now) {
  int live = 0;
  for (const auto& c : conns_) {
    if (c->state() == Connection::State::kClosed || c->draining()) continue;
    if (c->state() != Connection::State::kOpen) return;
    ++live;
  }
  if (live >= (http1_ ? kMaxHTTP1Conns : 1)) return;
  conns_.push_back(std::make_unique<Connection>(this));
  conns_.back()->Start(now);
}

void Upstream::DropPending() {
  while (!pending_.empty()) {
    Request* r = pending_.front();
    pending_.pop_front();
    Complete(r, false);
  }
}

void Upstream::Complete(Request* r, bool ok) {
  if (r->conn != nullptr) r->conn->Unlink(r);
  if (r->older != nullptr) r->older->newer = r->newer;
  if (r->newer != nullptr) r->newer->older = r->older;
  if (oldest_ == r) oldest_ = r->newer;
  if (newest_ == r) newest_ = r->older;
  r->older = r->newer = nullptr;
  done_(ctx_, r, ok);
}

void Upstream::RetryOrDrop(Request* r) {
  if (r->attempts + 1 >= kMaxAttempts) return Complete(r, false);
  ++r->attempts;
  r->status = 0;
  r->cut = false;
  r->body.clear();
  pending_.push_front(r);
}

}  // namespace ketctl::doh
