#include "internal/base/fd.h"
#include "internal/doh/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/dns/message.h"
#include "internal/doh/ecs.h"
#include "internal/httpc/url.h"

namespace ketctl::doh {
namespace {

constexpr std::size_t kMaxDatagram = 65535;
constexpr std::size_t kMaxBody = 65535;
// Datagrams read per turn of the loop before curl gets its turn again.
constexpr int kReadBatch = 64;

using Fd = base::UniqueFd;

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "127.0.0.1:15353", "[::1]:53"
std::string SockaddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
}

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
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                                   port.empty() ? "0" : port.c_str(), &hints, &res);
      rc != 0) {
    return base::Fail(
        fmt::format("listen udp {}: lookup {}: {}", addr, host, base::ToLowerASCII(gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);
  const std::string shown = SockaddrText(res->ai_addr);
  Fd fd(::socket(res->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    const int e = errno;
    return base::Fail(base::Error::FromErrno(
        fmt::format("listen udp {}: socket: {}", shown, base::ErrnoText(e)), e));
  }
  if (::bind(fd.get(), res->ai_addr, res->ai_addrlen) != 0) {
    const int e = errno;
    return base::Fail(base::Error::FromErrno(
        fmt::format("listen udp {}: bind: {}", shown, base::ErrnoText(e)), e));
  }
  // Room for bursts while the loop is busy with curl; the kernel caps it.
  const int rcvbuf = 1 << 20;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  return fd;
}

// One relayed query: a reusable easy handle and its buffers. The handle keeps
// every option set once; a new query only points it at a new body.
struct Transfer {
  Easy easy;
  std::string query;  // serialised request body
  std::string body;   // response body, at most kMaxBody bytes
  bool cut = false;   // the body went past kMaxBody and was cut there
  std::uint16_t asker_id = 0;
  sockaddr_storage peer{};
  socklen_t peer_len = 0;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const std::size_t room = kMaxBody - t->body.size();
  if (len > room) {
    // Keep the first 65,535 bytes and end the transfer; what we have is
    // still looked at as the answer.
    t->body.append(data, room);
    t->cut = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

int OnSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  // Data left unacknowledged this long means the path is gone: the kernel
  // drops the connection, every stream on it fails, and the next query
  // opens a fresh one instead of queueing behind a dead one.
  const auto* http = static_cast<const HTTPClient*>(user);
  const unsigned int ms = static_cast<unsigned int>(http->tcp_user_timeout_ms);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  return CURL_SOCKOPT_OK;
}

// The event loop of one Run.
class Relay {
 public:
  Relay(const Server& s, int fd) : srv_(s), fd_(fd) {}

  base::Status Init() {
    multi_.reset(curl_multi_init());
    if (!multi_) return base::Fail("doh: curl_multi_init failed");
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, 4L);
    const char* fixed[] = {"Content-Type: application/dns-message",
                           "Accept: application/dns-message", "Expect:"};
    for (const char* h : fixed) {
      if (!Append(h)) return base::Fail("doh: out of memory");
    }
    // Host without port or brackets; curl turns it into :authority on HTTP/2.
    if (const std::string host = dohHost(srv_.DoHURL); !host.empty()) {
      if (!Append("Host: " + host)) return base::Fail("doh: out of memory");
    }
    buf_.resize(kMaxDatagram);
    return {};
  }

  CURLM* multi() const { return multi_.get(); }

  // One turn: wait for the socket, curl's sockets or a wake-up; then read
  // queries, drive transfers and answer the finished ones.
  void Turn() {
    curl_waitfd w{};
    w.fd = fd_;
    w.events = CURL_WAIT_POLLIN;
    int n = 0;
    curl_multi_poll(multi_.get(), &w, 1, 1000, &n);
    if (w.revents & CURL_WAIT_POLLIN) ReadQueries();
    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    Collect();
  }

  ~Relay() {
    for (auto& t : all_) {
      if (t->easy && busy(t.get())) curl_multi_remove_handle(multi_.get(), t->easy.get());
    }
  }

 private:
  bool Append(const std::string& h) {
    curl_slist* l = curl_slist_append(headers_.get(), h.c_str());
    if (l == nullptr) return false;
    headers_.release();
    headers_.reset(l);
    return true;
  }

  bool busy(const Transfer* t) const {
    for (const Transfer* f : free_) {
      if (f == t) return false;
    }
    return true;
  }

  void ReadQueries() {
    for (int i = 0; i < kReadBatch; ++i) {
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof peer;
      const ssize_t n = ::recvfrom(fd_, buf_.data(), buf_.size(), 0,
                                   reinterpret_cast<sockaddr*>(&peer), &peer_len);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        continue;  // e.g. an ICMP error left by an earlier send
      }
      Start(std::string_view(buf_.data(), static_cast<std::size_t>(n)), peer, peer_len);
    }
  }

  // Parse, new ID, client subnet, serialise, hand to curl. Any failure drops
  // the query without an answer.
  void Start(std::string_view datagram, const sockaddr_storage& peer, socklen_t peer_len) {
    if (!dns::ParseInto(datagram, query_msg_)) return;
    if (query_msg_.question.empty()) return;
    const std::uint16_t asker_id = query_msg_.id;
    query_msg_.id = dns::NewID();
    EnsureECS(query_msg_);
    Transfer* t = Acquire();
    if (t == nullptr) return;
    t->query.clear();
    if (!dns::AppendWire(query_msg_, t->query)) return Release(t);
    t->body.clear();
    t->cut = false;
    t->asker_id = asker_id;
    t->peer = peer;
    t->peer_len = peer_len;
    CURL* e = t->easy.get();
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->query.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(t->query.size()));
    if (curl_multi_add_handle(multi_.get(), e) != CURLM_OK) return Release(t);
  }

  void Collect() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_.get(), &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* e = m->easy_handle;
      const CURLcode rc = m->data.result;
      Transfer* t = nullptr;
      curl_easy_getinfo(e, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      curl_multi_remove_handle(multi_.get(), e);
      if (t == nullptr) continue;
      Finish(t, rc);
      Release(t);
    }
  }

  void Finish(Transfer* t, CURLcode rc) {
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t->cut)) return;
    long status = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return;
    if (!dns::ParseInto(t->body, answer_msg_)) return;
    answer_msg_.id = t->asker_id;
    answer_wire_.clear();
    if (!dns::AppendWire(answer_msg_, answer_wire_)) return;
    // No truncation to what the asker can take over UDP; a failed send is
    // the asker's time-out like any other drop.
    ::sendto(fd_, answer_wire_.data(), answer_wire_.size(), MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&t->peer), t->peer_len);
  }

  Transfer* Acquire() {
    if (!free_.empty()) {
      Transfer* t = free_.back();
      free_.pop_back();
      return t;
    }
    auto t = std::make_unique<Transfer>();
    t->easy.reset(curl_easy_init());
    if (!t->easy || !Configure(t.get())) return nullptr;
    all_.push_back(std::move(t));
    return all_.back().get();
  }

  void Release(Transfer* t) { free_.push_back(t); }

  // Options set once per handle and kept for every query it carries.
  bool Configure(Transfer* t) {
    CURL* e = t->easy.get();
    const HTTPClient& h = srv_.HTTP;
    bool ok = curl_easy_setopt(e, CURLOPT_URL, srv_.DoHURL.c_str()) == CURLE_OK;
    curl_easy_setopt(e, CURLOPT_PRIVATE, t);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, h.timeout_ms);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, h.connect_timeout_ms);
    // An empty proxy also keeps curl from reading proxy variables.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // DNS answers are small; a handle's receive buffer need not be 16 KB
    // when a busy forwarder keeps a hundred handles around.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 4096L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 15L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 5L);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &OnSocket);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, const_cast<HTTPClient*>(&h));
    if (!h.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, h.ca_file.c_str());
    return ok;
  }

  const Server& srv_;
  const int fd_;
  Multi multi_;
  Slist headers_;
  std::vector<char> buf_;
  std::vector<std::unique_ptr<Transfer>> all_;
  std::vector<Transfer*> free_;
  dns::Message query_msg_;
  dns::Message answer_msg_;
  std::string answer_wire_;
};

}  // namespace

Server NewServer(std::string listenAddr, std::string dohURL) {
  Server s;
  s.ListenAddr = std::move(listenAddr);
  s.DoHURL = std::string(base::TrimSpace(dohURL));
  return s;
}

std::string dohHost(std::string_view url) {
  auto parts = httpc::ParseURL(url);
  if (!parts) return {};
  std::string_view h = parts->hostport;
  if (const auto colon = h.rfind(':'); colon != std::string_view::npos) {
    bool digits = true;
    for (const char c : h.substr(colon + 1)) digits = digits && c >= '0' && c <= '9';
    if (digits) h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

base::Status Server::Run(std::stop_token stop) {
  if (DoHURL.empty()) return base::Fail("doh: empty DoHURL");
  if (auto u = httpc::ParseURL(DoHURL); !u || u->scheme != "https") {
    return base::Fail(fmt::format("doh: invalid URL {}", base::Quote(DoHURL)));
  }
  auto fd = ListenUDP(ListenAddr.empty() ? std::string(kDefaultListenAddr) : ListenAddr);
  if (!fd) return base::Fail(fd.error());

  GlobalInit();
  Relay relay(*this, fd->get());
  if (auto st = relay.Init(); !st) return st;
  // A stop wakes curl_multi_poll at once instead of at its next time-out.
  std::stop_callback wake(stop, [m = relay.multi()] { curl_multi_wakeup(m); });
  for (;;) {
    if (stop.stop_requested()) return base::Fail(base::Canceled());
    relay.Turn();
  }
}

}  // namespace ketctl::doh
