#include "internal/doh/upstream.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/addr.h"
#include "internal/base/text.h"
#include "internal/doh/lookup.h"
#include "internal/doh/server.h"

namespace ketctl::doh {
namespace {

constexpr int kMaxHTTP1Conns = 4;
// A connection idle this long is replaced rather than trusted: a NAT or the
// path may have dropped it without a word.
constexpr auto kIdleMax = std::chrono::seconds(118);
constexpr int kMaxAttempts = 2;
// Requests waiting this long with nothing heard from the server make us
// ping it; a ping unanswered this long means the server is gone silent on
// this connection, which is then given up for a new one. A live server
// answers a ping at once however long its answers take, and a resolver
// that stopped reading the connection would otherwise hold every query
// on it for the whole request timeout.
constexpr auto kPingAfter = std::chrono::seconds(1);
constexpr auto kPingWait = std::chrono::seconds(3);

}  // namespace

Upstream::Upstream(Endpoint ep, HTTPClient http, int epoll_fd, int wake_fd, Done done, void* ctx,
                   ForwarderStats* stats)
    : done_(done), ctx_(ctx) {
  shared_.stats = stats;
  shared_.ep = std::move(ep);
  shared_.http = std::move(http);
  shared_.epoll_fd = epoll_fd;
  shared_.wake_fd = wake_fd;
}

Upstream::~Upstream() {
  // Requests still here go back to their owner as drops.
  for (auto& c : conns_) c->Close();
  while (oldest_ != nullptr) Complete(oldest_, false);
  conns_.clear();
}

base::Status Upstream::Init() {
  const Endpoint& ep = shared_.ep;
  const std::uint16_t port = ep.ConnectPort();
  if (ep.ip_literal) {
    if (auto a = base::SockaddrOf(ep.host, port)) shared_.addrs.push_back(*a);
  } else {
    // Never a lookup in place of the addresses given: with none usable,
    // the forwarder does not start.
    for (const std::string& ip : shared_.http.addrs) {
      if (auto a = base::SockaddrOf(ip, port)) shared_.addrs.push_back(*a);
    }
    if (shared_.addrs.empty() && !shared_.http.addrs.empty()) {
      return base::Fail(NoUsableResolverAddress(shared_.http.addrs.front()));
    }
  }
  auto tls = TLSContext::Make(shared_.http);
  if (!tls) return base::Fail(tls.error());
  shared_.tls = std::move(*tls);
  return {};
}

void Upstream::Submit(Request* r, Clock::time_point now) {
  r->deadline = now + std::chrono::milliseconds(shared_.http.timeout_ms);
  r->attempts = 0;
  r->timed_out = false;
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
  // By index: a connection may fail and drop what is pending, never add to
  // or remove from conns_.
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
    r->timed_out = true;
    Complete(r, false);
  }
  for (std::size_t i = 0; i < conns_.size(); ++i) {
    Connection& c = *conns_[i];
    if (c.state() != Connection::State::kOpen && c.state() != Connection::State::kClosed &&
        c.deadline() <= now) {
      if (shared_.stats != nullptr) {
        shared_.stats->Error(
            fmt::format("doh: connecting to the resolver {} timed out", shared_.ep.host));
      }
      c.Close();
      DropPending();
    } else if (c.state() == Connection::State::kOpen && c.active() == 0 &&
               now - c.last_used() > kIdleMax) {
      c.Drain();
    } else if (c.state() == Connection::State::kOpen && c.active() > 0 && !shared_.http1) {
      // HTTP/1.1 has no ping: its requests keep their deadlines.
      if (const auto ping = c.ping_sent()) {
        if (now - *ping >= kPingWait) c.GiveBack();
      } else if (now - c.waiting_since() >= kPingAfter) {
        (void)c.Ping(now);  // fails only without memory; the deadlines still hold
      }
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
    if (c->state() != Connection::State::kOpen) {
      next = std::min(next, c->deadline());
    } else if (c->active() > 0 && !shared_.http1) {
      const auto ping = c->ping_sent();
      next = std::min(next, ping ? *ping + kPingWait : c->waiting_since() + kPingAfter);
    }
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
  if (live >= (shared_.http1 ? kMaxHTTP1Conns : 1)) return;
  ConnectionOwner& owner = *this;
  conns_.push_back(std::make_unique<Connection>(shared_, owner));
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
