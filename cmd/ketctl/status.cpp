// status: what the session file and the pid file hold. It reads only: it
// never checks whether the recorded process is alive and changes no file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cmd/ketctl/commands.h"
#include "internal/base/text.h"
#include "internal/state/state.h"

namespace ketctl::cmd {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> ReadWhole(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
}

void Print(const std::string& s) { (void)std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

base::Status RunStatus(const std::vector<std::string>& /*args*/) {
  const auto session = state::LoadSession();
  if (!session) {
    Print("session: none\n");
  } else {
    const std::size_t routes = session->Routes ? session->Routes->size() : 0;
    Print(fmt::format("session: server={} user={} routes={} doh={}\n", session->Server,
                      session->Username, routes, session->DoHURL));
  }
  const auto pid = ReadWhole(state::PidPath());
  if (!pid) {
    Print("daemon pid: none\n");
  } else {
    Print(fmt::format("daemon pid file: {}\n", base::TrimSpace(*pid)));
  }
  (void)std::fflush(stdout);
  return {};
}

}  // namespace ketctl::cmd
