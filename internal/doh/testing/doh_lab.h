// Test-only pieces around the forwarder: child processes killed by their own
// pid, free loopback ports, a real DoH resolver (unbound from
// lab/doh-resolver.sh), the scripted HTTP/2 server, and a UDP asker.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/doh/server.h"
#include "tests/support/testutil.h"

namespace ketctl::doh::testing {

// A child started with posix_spawn; its first line of standard output can be
// read (a port, for instance). SIGTERM then SIGKILL to its own pid on
// destruction, and it is reaped.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // Waits up to the given time for one line of its output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds wait);
  // Sends a signal and reaps it; returns the exit status (128+signal).
  int Stop(int sig);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

// A port that nothing on 127.0.0.1 uses right now (type SOCK_STREAM or
// SOCK_DGRAM), for servers that cannot report the one they took.
int FreePort(int type);

// Sends a datagram to 127.0.0.1:port from a fresh socket and waits up to
// `wait` for one answer.
std::optional<std::string> Ask(int port, const std::string& query,
                               std::chrono::milliseconds wait);

// A UDP socket on 127.0.0.1 for asking many queries and collecting answers.
class Asker {
 public:
  Asker();
  ~Asker();
  Asker(const Asker&) = delete;
  Asker& operator=(const Asker&) = delete;
  void Send(int port, const std::string& query) const;
  std::optional<std::string> Receive(std::chrono::milliseconds wait) const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A query in wire form (RD set, no EDNS unless payload > 0).
std::string MakeQuery(const std::string& name, std::uint16_t type, std::uint16_t id,
                      std::uint16_t payload = 0);

std::string SourceDir();

// A DoH server from lab/doh-resolver.sh answering from local data;
// certificates in its directory.
class Resolver {
 public:
  // ADDR: where it listens (127.0.0.1 unless inside a namespace).
  // ns_prefix: "ip netns exec NAME " to start it in a namespace.
  // kind: "unbound", "knot" or "dnsdist" (the latter two only inside a
  // namespace without a route out).
  explicit Resolver(const std::string& addr = "127.0.0.1", const std::string& ns_prefix = "",
                    int doh_port = 0, int udp_port = 0, const std::string& kind = "unbound");
  const std::string& ca() const { return ca_; }
  int doh_port() const { return doh_port_; }
  int udp_port() const { return udp_port_; }
  std::string url() const;
  bool ready() const { return ready_; }

 private:
  testutil::TempDir dir_;
  std::string addr_;
  int doh_port_ = 0;
  int udp_port_ = 0;
  std::string ca_;
  std::optional<Child> child_;
  bool ready_ = false;
};

// The scripted HTTP/2 server of scripted_doh.py, with its own certificates.
class Scripted {
 public:
  // http1: the server offers HTTP/1.1 only.
  explicit Scripted(const std::string& bind = "127.0.0.1", bool http1 = false);
  int port() const { return port_; }
  const std::string& ca() const { return ca_; }
  // JSON lines, one per request, each whole: the server writes a line in
  // one write before the answer goes out, and a line still without its
  // line feed is left for the next read.
  std::vector<std::string> Log() const;
  // Waits up to `wait` for a line of the log that match accepts, woken by
  // each change of the file rather than by polling it.
  bool WaitForLine(const std::function<bool(const std::string&)>& match,
                   std::chrono::milliseconds wait) const;

 private:
  testutil::TempDir dir_;
  std::string ca_;
  std::optional<Child> child_;
  int port_ = 0;
};

// Server::Run on a thread of its own, as the session runner runs it;
// optionally inside a network namespace.
class Running {
 public:
  explicit Running(Server s, const testutil::NetNs* ns = nullptr);
  ~Running();
  // Stops it and returns what Run returned.
  base::Status Stop();

 private:
  Server server_;
  std::promise<base::Status> promise_;
  std::future<base::Status> result_;
  std::jthread thread_;
  bool stopped_ = false;
};

}  // namespace ketctl::doh::testing
