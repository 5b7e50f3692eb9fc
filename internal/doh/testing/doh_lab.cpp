/*
 * Runs the servers and clients that forwarder tests need. Child spawns a process and reads its
 * output; Resolver and Scripted each make their certificates in a temporary directory, start a
 * Child there and wait for a sign that it is up. Asker and MakeQuery then supply the DNS traffic,
 * while Running drives the forwarder's own Server on a thread and hands back its result when
 * stopped.
 */
#include "internal/doh/testing/doh_lab.h"

#include "internal/base/fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ketctl::doh::testing {

Child::Child(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both pipe ends are close-on-exec, but the copy dup2 makes on descriptor 1 is not, so the
  // program inherits the pipe only as its standard output.
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  // The child dies with this process even when a test crashes.
  std::vector<std::string> full = {"setpriv", "--pdeathsig", "KILL"};
  // setpriv executes argv in its own place, so pid_ is the program's own pid and Stop signals it
  // directly.
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  // With the write end closed on this side, ReadLine sees end of file once the child's side is
  // gone.
  out_ = pipefd[0];
  // posix_spawnp returns the error number itself rather than setting errno, and pid_ holds nothing
  // usable after a failure.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("spawn " + argv[0] + ": " + base::ErrnoText(rc));
  }
}

Child::~Child() {
  if (pid_ > 0) Stop(SIGTERM);
  if (out_ >= 0) ::close(out_);
}

int Child::Stop(int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  // The loop gives the child about five seconds, 50 turns of 100 ms, before SIGKILL. A child ended
  // by SIGTERM gives 128 + 15 = 143.
  int st = 0;
  // Give it a moment to exit on its own, then make sure.
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // Once reaped, the pid may be reused by the system; clearing it keeps the destructor or a
      // second Stop from signalling a stranger.
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
  return 128 + SIGKILL;
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // One read may bring several lines. From "8443\nup\n" this returns "8443" and keeps "up\n" in
    // pending_ for the next call, which then needs no read.
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    // At end of file an unfinished line stays in pending_ and is not returned.
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

int FreePort(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is left at 0, so bind lets the kernel pick a free one and getsockname reads it back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Asker::Asker() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Room for a burst of answers, as a stub resolver's socket has: the
  // forwarder answers everything that completes in one turn at once.
  const int size = 1 << 20;
  // SO_RCVBUFFORCE may go past the system's limit but needs privilege; without it, the plain
  // option takes what the limit allows.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
}

Asker::~Asker() { ::close(fd_); }

void Asker::Send(int port, const std::string& query) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::sendto(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::optional<std::string> Asker::Receive(std::chrono::milliseconds wait) const {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  // Larger than any UDP payload, so no answer is cut short. An empty datagram comes back as an
  // empty string, not as nullopt.
  std::string buf(65536, '\0');
  const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::optional<std::string> Ask(int port, const std::string& query,
                               std::chrono::milliseconds wait) {
  Asker a;
  a.Send(port, query);
  return a.Receive(wait);
}

std::string MakeQuery(const std::string& name, std::uint16_t type, std::uint16_t id,
                      std::uint16_t payload) {
  std::string q;
  auto put16 = [&](unsigned v) {
    q.push_back(static_cast<char>(v >> 8));
    q.push_back(static_cast<char>(v & 0xFF));
  };
  put16(id);
  put16(0x0100);
  put16(1);
  put16(0);
  put16(0);
  // The additional count must match the record appended at the end, or the query is malformed.
  put16(payload > 0 ? 1 : 0);
  std::stringstream ss(name);
  std::string label;
  while (std::getline(ss, label, '.')) {
    if (label.empty()) continue;
    q.push_back(static_cast<char>(label.size()));
    q += label;
  }
  q.push_back('\0');
  put16(type);
  put16(1);
  if (payload > 0) {
    // The EDNS OPT record: root name, type 41, the payload size in the class field, four zero
    // bytes where the TTL goes, and no data.
    q.push_back('\0');
    put16(41);
    put16(payload);
    put16(0);
    put16(0);
    put16(0);
  }
  return q;
}

std::string SourceDir() {
#ifdef KETCTL_SOURCE_DIR
  return KETCTL_SOURCE_DIR;
#else
  return ".";
#endif
}

Resolver::Resolver(const std::string& addr, const std::string& ns_prefix, int doh_port,
                   int udp_port, const std::string& kind)
    : addr_(addr),
      doh_port_(doh_port > 0 ? doh_port : FreePort(SOCK_STREAM)),
      udp_port_(udp_port > 0 ? udp_port : FreePort(SOCK_DGRAM)) {
  ca_ = dir_.File("ca.pem");
  const std::string line = "env DOH_SERVER=" + kind + " " + ns_prefix + SourceDir() +
                           "/lab/doh-resolver.sh " + dir_.path() + " " + addr_ + " " +
                           std::to_string(doh_port_) + " " + std::to_string(udp_port_);
  // exec replaces the shell with the command, so Stop's signal does not end at a waiting shell.
  child_.emplace(std::vector<std::string>{"sh", "-c", "exec " + line + " 2>/dev/null"});
  // Ready once it answers on its plain port. The script makes two keys
  // before the server starts, which takes seconds on a loaded machine: wait
  // up to half a minute.
  const std::string probe = ns_prefix + "dig +time=1 +tries=1 +short @" + addr_ + " -p " +
                            std::to_string(udp_port_) + " www.example.lab A 2>/dev/null";
  // Running out of tries does not throw; ready_ stays false, so a test must check ready() first.
  for (int i = 0; i < 300 && !ready_; ++i) {
    ready_ = testutil::Sh(probe).out.find("192.0.2.1") != std::string::npos;
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string Resolver::url() const {
  const bool v6 = addr_.find(':') != std::string::npos;
  return "https://" + (v6 ? "[" + addr_ + "]" : addr_) + ":" + std::to_string(doh_port_) +
         "/dns-query";
}

Scripted::Scripted(const std::string& bind, bool http1) {
  ca_ = dir_.File("ca.pem");
  // There from the start, so that WaitForLine can watch it.
  dir_.Write("log.jsonl", "", 0600);
  testutil::Sh("DOH_CERTS_ONLY=1 " + SourceDir() + "/lab/doh-resolver.sh " + dir_.path() +
               " 127.0.0.1 0 0");
  child_.emplace(std::vector<std::string>{
      "/usr/bin/python3", SourceDir() + "/internal/doh/testing/scripted_doh.py",
      dir_.File("server.pem"), dir_.File("server.key"), dir_.File("log.jsonl"), bind,
      http1 ? "http1" : "h2"});
  // The server's first output line is its port. If none comes within 20 seconds, port_ stays 0.
  if (auto line = child_->ReadLine(std::chrono::seconds(20))) port_ = std::stoi(*line);
}

std::vector<std::string> Scripted::Log() const {
  // Whole lines only: a line without its line feed is still being written.
  std::ifstream f(dir_.File("log.jsonl"), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  return lines;
}

bool Scripted::WaitForLine(const std::function<bool(const std::string&)>& match,
                           std::chrono::milliseconds wait) const {
  const base::UniqueFd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!in.ok() || ::inotify_add_watch(in.get(), dir_.File("log.jsonl").c_str(), IN_MODIFY) < 0) {
    throw std::runtime_error("inotify on the scripted server's log");
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Watching before the first read: a line written after it wakes us.
  for (;;) {
    // The whole log is read again on each turn, so match may see the same line many times. It runs
    // at least once, even when wait is zero.
    for (const auto& line : Log()) {
      if (match(line)) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{in.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      // Empties the queue of events; the descriptor is non-blocking, so the loop ends when none
      // are left. Leftover events would make the next poll return at once.
      while (::read(in.get(), events, sizeof events) > 0) {
      }
    }
  }
}

Running::Running(Server s, const testutil::NetNs* ns) : server_(std::move(s)) {
  result_ = promise_.get_future();
  thread_ = std::jthread([this, ns](std::stop_token st) {
    // A network namespace belongs to a thread, so entering it here leaves the test's own thread
    // where it was.
    std::optional<testutil::NetNs::Enter> inside;
    if (ns != nullptr) inside.emplace(*ns);
    promise_.set_value(server_.Run(st));
  });
}

Running::~Running() {
  // A test that cares how the server ended calls Stop itself.
  if (!stopped_) (void)Stop();
}

// Call it at most once: the thread can be joined, and the future read, a single time. stopped_
// tells the destructor that this is done. The join lasts until Run heeds the stop request and
// returns.
base::Status Running::Stop() {
  stopped_ = true;
  thread_.request_stop();
  thread_.join();
  return result_.get();
}

}  // namespace ketctl::doh::testing
