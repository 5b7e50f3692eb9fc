#include "internal/wg/ipc/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "internal/wg/device/crypto.h"
#include "internal/wg/device/uapi.h"

namespace ketctl::wg {
namespace {

constexpr std::size_t kRequestReserve = 64 << 10;
// Room for any line that may carry a key, so that reading the next one
// never moves a key to a new buffer and frees the old.
constexpr std::size_t kLineReserve = 256;
// How long one client may hold the socket, which serves one at a time: a
// `wg show` or `wg set` takes milliseconds; a client that stops reading or
// writing is dropped after this.
constexpr int kClientBudgetMs = 5000;

}  // namespace

base::Result<std::unique_ptr<ControlSocket>> ControlSocket::Listen(UapiHandler handler, std::string_view ifname,
                                                                   std::string_view dir) {
  const std::string d(dir);
  if (::mkdir(d.c_str(), 0700) < 0 && errno != EEXIST) return base::Fail(base::PathError("mkdir", d, errno));
  ::chmod(d.c_str(), 0700);
  const std::string path = d + "/" + std::string(ifname) + ".sock";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return base::Fail(base::PathError("listen", path, ENAMETOOLONG));
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);

  // A socket someone still answers on is theirs; a dead one is stale.
  if (const base::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); probe.ok()) {
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      return base::Fail(base::PathError("listen", path, EADDRINUSE));
    }
  }
  ::unlink(path.c_str());

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return base::Fail(base::SysError(errno));
  // Create it owner-only from the start rather than chmod afterwards.
  const mode_t old = ::umask(0077);
  const int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  const int bind_err = errno;
  ::umask(old);
  if (rc < 0 || ::listen(fd.get(), 8) < 0) {
    return base::Fail(base::PathError("listen", path, rc < 0 ? bind_err : errno));
  }
  ::chmod(path.c_str(), 0600);
  auto wake = base::EventFd::Create();
  if (!wake) {
    ::unlink(path.c_str());
    return base::Fail(wake.error());
  }
  auto cs = std::make_unique<ControlSocket>(std::move(handler), path, std::move(fd), std::move(*wake));
  cs->thread_ = std::jthread([p = cs.get()](std::stop_token stop) { p->Serve(stop); });
  return cs;
}

ControlSocket::ControlSocket(UapiHandler handler, std::string path, base::UniqueFd fd, base::EventFd wake)
    : handler_(std::move(handler)), path_(std::move(path)), fd_(std::move(fd)), wake_(std::move(wake)) {}

ControlSocket::~ControlSocket() { Close(); }

void ControlSocket::Close() {
  if (!fd_.ok()) return;
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  fd_.reset();
  wake_ = base::EventFd();
  ::unlink(path_.c_str());
}

void ControlSocket::Serve(std::stop_token stop) {
  // A stop request wakes the poll below.
  const std::stop_callback wake(stop, [this] { wake_.Signal(); });
  for (;;) {
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    const base::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!c.ok()) continue;
    HandleClient(c.get());
  }
}

void ServeControl(ControlHandler& h) {
  std::string buf;
  std::string line;
  // What the client sent may hold keys: wiped on every way out. Room
  // reserved up front spares the usual request copies left behind by
  // growing buffers.
  struct WipeOnExit {
    std::string& a;
    std::string& b;
    ~WipeOnExit() {
      UapiWipe(a);
      UapiWipe(b);
    }
  } wipe{buf, line};
  buf.reserve(kRequestReserve);
  line.reserve(kLineReserve);
  char chunk[4096];
  std::size_t pos = 0;
  // Reads the next line (without its line feed); false at the end.
  auto next_line = [&](std::string& out) {
    for (;;) {
      const auto nl = buf.find('\n', pos);
      if (nl != std::string::npos) {
        if (nl - pos > out.capacity()) UapiWipe(out);
        out.assign(buf, pos, nl - pos);
        pos = nl + 1;
        return true;
      }
      if (buf.size() > kControlMaxRequest) return false;
      const std::size_t n = h.Read(chunk, sizeof chunk);
      if (n == 0) return false;
      UapiAppend(buf, std::string_view(chunk, n));
    }
  };
  while (next_line(line)) {
    if (line == "get=1") {
      while (next_line(line) && !line.empty()) {
      }
      std::string reply = h.Get();
      // Written apart from the reply: appending could move the reply, key
      // and all, to a new buffer and free the old one unwiped.
      const bool sent = h.Write(reply) && h.Write("errno=0\n\n");
      UapiWipe(reply);  // it holds the private key
      if (!sent) return;
    } else if (line == "set=1") {
      // Applied only once the closing blank line has come: a request cut
      // short (the client went away, fell silent, or sent too much) could
      // otherwise act on half its lines, and a replace_peers=true without
      // the peers after it would remove every peer.
      std::string text;
      text.reserve(buf.size());
      bool complete = false;
      while (next_line(line)) {
        if (line.empty()) {
          complete = true;
          break;
        }
        UapiAppend(text, line);
        UapiAppend(text, "\n");
      }
      if (!complete) {
        UapiWipe(text);
        h.Write("errno=5\n\n");
        return;
      }
      const int code = h.Set(text);
      UapiWipe(text);
      if (!h.Write("errno=" + std::to_string(code) + "\n\n")) return;
    } else {
      h.Write("errno=22\n\n");  // not an operation we know
      return;
    }
    // Drop what was consumed so a long session does not accumulate; a set
    // may have carried keys.
    UapiWipe(line);
    CryptoZero(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), pos));
    buf.erase(0, pos);
    pos = 0;
  }
}

void ControlSocket::HandleClient(int fd) {
  // The client's socket is non-blocking: every wait is a poll that ends at
  // the client's deadline or at once when the socket is being closed, so a
  // client that never reads its reply cannot hold up the device's shutdown.
  class SocketHandler : public ControlHandler {
   public:
    SocketHandler(int fd, int wake_fd, const UapiHandler& uapi)
        : fd_(fd),
          wake_fd_(wake_fd),
          uapi_(uapi),
          deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientBudgetMs)) {}
    std::size_t Read(char* buf, std::size_t room) override {
      for (;;) {
        const ssize_t n = ::recv(fd_, buf, room, 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) return 0;
        if (errno == EAGAIN && !WaitFor(POLLIN)) return 0;
      }
    }
    bool Write(std::string_view reply) override {
      while (!reply.empty()) {
        const ssize_t n = ::send(fd_, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (n >= 0) {
          reply.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        if (errno != EINTR && errno != EAGAIN) return false;
        if (errno == EAGAIN && !WaitFor(POLLOUT)) return false;
      }
      return true;
    }
    std::string Get() override { return uapi_.Get(); }
    int Set(std::string_view text) override {
      auto st = uapi_.Set(text);
      if (st) return 0;
      const int code = -UapiErrorCode(st.error());
      return code == 0 ? 5 : code;
    }

   private:
    // False when the deadline passed or the socket is closing.
    bool WaitFor(short events) {
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
        const int n = ::poll(p, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || p[1].revents != 0) return false;
        return true;  // ready, or an error the next call reports
      }
    }

    int fd_;
    int wake_fd_;
    const UapiHandler& uapi_;
    std::chrono::steady_clock::time_point deadline_;
  } handler(fd, wake_.fd(), handler_);
  ServeControl(handler);
}

}  // namespace ketctl::wg
