// The forwarder's side towards the resolver: HTTPS connections driven from
// the forwarder's own event loop.
//
// HTTP/2 (nghttp2 over OpenSSL) carries every query as a stream on one
// connection; frames of many streams go out in one TLS write and come in
// from one TLS read. A resolver that does not offer h2 in ALPN is spoken to
// in HTTP/1.1 instead, one request at a time on each of a few keep-alive
// connections.
//
// Ownership: Upstream owns its connections, the TLS context and the queue
// of requests not yet sent; the caller owns the Requests and gets each back
// exactly once through the completion callback. Everything runs on the
// caller's thread; the only other threads are short-lived name lookups.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/doh/endpoint.h"
#include "internal/doh/server.h"

namespace ketctl::doh {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxBody = 65535;

class Connection;

// One query on its way to the resolver and its answer on the way back.
// Reused from query to query: the buffers keep their capacity.
struct Request {
  std::string wire;  // the query as sent; the answer to the asker once done
  std::string body;  // the response body, at most kMaxBody bytes
  int status = 0;
  bool cut = false;  // the body went past kMaxBody and was cut there
  std::uint16_t asker_id = 0;
  sockaddr_storage peer{};
  socklen_t peer_len = 0;

  // Upstream's bookkeeping.
  Clock::time_point deadline;
  Connection* conn = nullptr;
  std::int32_t stream = -1;
  std::size_t sent = 0;  // body bytes handed to the HTTP/2 session
  char length_text[8] = "";  // content-length, kept for the header's lifetime
  int attempts = 0;
  Request* older = nullptr;  // list of every request in Upstream, by age
  Request* newer = nullptr;
  Request* conn_prev = nullptr;  // list of the requests on `conn`
  Request* conn_next = nullptr;
};

class Upstream {
 public:
  // ok: a 2xx response whose body (possibly cut) is in r->body.
  using Done = void (*)(void* ctx, Request* r, bool ok);

  Upstream(Endpoint ep, HTTPClient http, int epoll_fd, int wake_fd, Done done, void* ctx);
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  base::Status Init();

  // Connection-wide TLS and HTTP/2 state; defined with the connections.
  struct Shared;

  // Queues a request received at `now`; its answer or its drop comes
  // through Done.
  void Submit(Request* r, Clock::time_point now);
  // An epoll event whose data.ptr is a Connection of ours.
  void OnEvent(void* conn, std::uint32_t events);
  // The wake descriptor fired: name lookups may have finished.
  void OnWake();
  // Ends requests and connection attempts past their time, sends what is
  // queued, and frees closed connections. Once per turn of the loop.
  void Turn(Clock::time_point now);
  // Milliseconds until the next deadline, at most `cap`.
  int NextTimeout(Clock::time_point now, int cap) const;

 private:
  friend class Connection;

  Connection* Pick();
  void Dispatch(Clock::time_point now);
  void Open(Clock::time_point now);
  void Complete(Request* r, bool ok);
  // Sends again a request the server never processed, once; drops it after.
  void RetryOrDrop(Request* r);
  void DropPending();

  Endpoint ep_;
  HTTPClient http_;
  int epoll_fd_;
  int wake_fd_;
  Done done_;
  void* ctx_;
  std::unique_ptr<Shared> shared_;
  std::vector<std::unique_ptr<Connection>> conns_;
  std::deque<Request*> pending_;
  Request* oldest_ = nullptr;
  Request* newest_ = nullptr;
  bool http1_ = false;  // the resolver answered ALPN without h2
  std::vector<sockaddr_storage> addrs_;       // from http_.addrs, with the port
  std::vector<sockaddr_storage> last_addrs_;  // the last lookup that worked
  std::vector<char> read_buf_;
};

}  // namespace ketctl::doh
