// The forwarder's side towards the resolver: the queue of requests, their
// deadlines and retries, and the HTTPS connections that carry them, all
// driven from the forwarder's own event loop.
//
// HTTP/2 carries every query as a stream on one connection; a resolver
// that does not offer h2 in ALPN is spoken to in HTTP/1.1 instead, one
// request at a time on each of a few keep-alive connections. The
// connections (connection.h) and the two protocols (http2.h, http1.h) live
// apart; this file only decides which request goes where and when one is
// given up on.
//
// Ownership: Upstream owns its connections, the state they share (TLS
// context, addresses) and the queue of requests not yet sent; the caller
// owns the Requests and gets each back exactly once through the completion
// callback. Everything runs on the caller's thread; the only other threads
// are short-lived name lookups.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "internal/base/error.h"
#include "internal/doh/connection.h"
#include "internal/doh/endpoint.h"
#include "internal/doh/options.h"
#include "internal/doh/request.h"

namespace ketctl::doh {

class Upstream final : private ConnectionOwner {
 public:
  // ok: a 2xx response whose body (possibly cut) is in r->body.
  using Done = void (*)(void* ctx, Request* r, bool ok);

  // stats, when not null, hears of every connection opened, closed or
  // failed.
  Upstream(Endpoint ep, HTTPClient http, int epoll_fd, int wake_fd, Done done, void* ctx,
           ForwarderStats* stats = nullptr);
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  // Fails on addresses that are not addresses and on a TLS context that
  // cannot be made.
  base::Status Init();

  // Queues a request received at `now`; its answer or its drop comes
  // through Done.
  void Submit(Request* r, Clock::time_point now);
  // An epoll event whose data.ptr is a Connection of ours.
  static void OnEvent(void* conn, std::uint32_t events);
  // The wake descriptor fired: name lookups may have finished.
  void OnWake();
  // Ends requests and connection attempts past their time, sends what is
  // queued, and frees closed connections. Once per turn of the loop.
  void Turn(Clock::time_point now);
  // Milliseconds until the next deadline, at most `cap`.
  int NextTimeout(Clock::time_point now, int cap) const;

 private:
  // ConnectionOwner
  void Complete(Request* r, bool ok) override;
  void RetryOrDrop(Request* r) override;
  void DropPending() override;

  Connection* Pick();
  void Dispatch(Clock::time_point now);
  void Open(Clock::time_point now);

  Shared shared_;
  Done done_;
  void* ctx_;
  std::vector<std::unique_ptr<Connection>> conns_;
  std::deque<Request*> pending_;
  Request* oldest_ = nullptr;
  Request* newest_ = nullptr;
};

}  // namespace ketctl::doh
