// One HTTPS connection to the resolver: the TCP connect (after a name
// lookup when needed), the TLS handshake, and then reading and writing for
// the HTTP protocol the server chose in ALPN.
//
// States: kLookup -> kConnect -> kHandshake -> kOpen -> kClosed. Set-up has
// one deadline; an open connection lives until the server ends it, it
// breaks, or its owner drains and closes it. Every request still on a
// connection when it closes goes back to the owner as a drop.
//
// Ownership: the Upstream owns its connections and the Shared state they
// use; a connection owns its socket, its TLS object and its Protocol, and
// links (does not own) the requests it carries. Single-threaded: all of it
// runs on the forwarder's loop.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/fd.h"
#include "internal/doh/endpoint.h"
#include "internal/doh/lookup.h"
#include "internal/doh/options.h"
#include "internal/doh/request.h"
#include "internal/doh/stats.h"
#include "internal/doh/tls.h"

namespace ketctl::doh {

// Bytes serialised but not yet written, past which a connection takes no
// new request and its protocol adds no more.
inline constexpr std::size_t kMaxUnwritten = 65536;

// What every connection of one Upstream shares.
struct Shared {
  Endpoint ep;
  HTTPClient http;
  int epoll_fd = -1;
  int wake_fd = -1;  // written by finished lookups
  std::unique_ptr<TLSContext> tls;
  std::vector<sockaddr_storage> addrs;       // given, or the URL's IP literal
  std::vector<sockaddr_storage> last_addrs;  // the last lookup that worked
  std::vector<char> read_buf = std::vector<char>(16384);
  bool http1 = false;  // the resolver answered ALPN without h2
  ForwarderStats* stats = nullptr;  // where connections report; none when null
};

// What a connection reports to its owner.
class ConnectionOwner {
 public:
  // r is done: a 2xx response whose body is in r->body when ok.
  virtual void Complete(Request* r, bool ok) = 0;
  // The server never processed r: send it again (once), or drop it.
  virtual void RetryOrDrop(Request* r) = 0;
  // Set-up failed: queries waiting for this connection are dropped rather
  // than carried into the next attempt; the askers retry.
  virtual void DropPending() = 0;

 protected:
  ~ConnectionOwner() = default;
};

class Connection;

// The HTTP protocol spoken on an open connection: HTTP/2 (http2.h) or
// HTTP/1.1 (http1.h).
class Protocol {
 public:
  virtual ~Protocol() = default;
  // Room for one more request now.
  virtual bool HasRoom() const = 0;
  // Starts r and links it to the connection; false when r could not be
  // started (nothing was linked).
  virtual bool Send(Request* r) = 0;
  // Bytes from the server; false on a response we cannot read.
  virtual bool Receive(std::string_view data) = 0;
  // Appends what is ready to go out to `out`, about `room` bytes at most
  // (a frame may run past it); false when the protocol is broken.
  virtual bool Serialize(std::vector<std::uint8_t>& out, std::size_t room) = 0;
  // r (already unlinked, on `stream`) is given up on; false when the only
  // way to skip its answer is to close the connection.
  virtual bool Abandon(Request* r, std::int32_t stream) = 0;
  // r is leaving the connection, for whatever reason.
  virtual void Forget(Request*) {}
  // The server closed its side: a response running to the end of the
  // connection is complete.
  virtual void AtEOF() {}
  // Nothing more to send or receive (HTTP/2: GOAWAY both ways).
  virtual bool Over() const { return false; }
  // Asks the server for a sign of life that needs no answer to a request
  // (HTTP/2 PING); false when the protocol has none.
  virtual bool Ping() { return false; }
};

class Connection {
 public:
  enum class State { kLookup, kConnect, kHandshake, kOpen, kClosed };

  Connection(Shared& shared, ConnectionOwner& owner) : shared_(shared), owner_(owner) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to the given addresses, or looks the URL's host up first.
  void Start(Clock::time_point now);
  // The wake descriptor fired: the lookup may have finished.
  void OnWake();
  // An epoll event on the socket.
  void OnEvent(std::uint32_t events);

  State state() const { return state_; }
  bool draining() const { return draining_; }
  // Takes no new request; closed by the owner once its last one is done.
  void Drain() { draining_ = true; }
  int active() const { return active_; }
  Clock::time_point deadline() const { return deadline_; }
  Clock::time_point last_used() const { return last_used_; }
  // Since when requests have waited with nothing heard from the server:
  // the later of the first request sent on an idle connection and the
  // last bytes read.
  Clock::time_point waiting_since() const { return waiting_since_; }
  // Sends a ping now; false when the protocol has none. Anything read
  // from the server counts as its answer.
  bool Ping(Clock::time_point now);
  // When the ping still unanswered went out; nullopt when none is.
  std::optional<Clock::time_point> ping_sent() const { return ping_sent_; }
  // The server has gone silent: every request on the connection goes back
  // to the owner to be sent again (or dropped after its last attempt), and
  // the connection closes.
  void GiveBack();
  bool HasRoom() const {
    return state_ == State::kOpen && !draining_ && Unwritten() < kMaxUnwritten && proto_->HasRoom();
  }

  // Puts a request on this connection. False when it could not be.
  bool Send(Request* r, Clock::time_point now);
  // A request given up on (its time is over).
  void Abandon(Request* r);
  // Writes what the protocol has to send, many frames in one TLS write.
  void Flush();
  // Ends the connection; every request still on it is dropped.
  void Close();

  // For the protocols.
  const Endpoint& endpoint() const { return shared_.ep; }
  std::size_t Unwritten() const { return out_.size() - out_off_; }
  void Link(Request* r);
  Request* head() const { return head_; }
  Request* Find(std::int32_t stream) const;
  bool Owns(const Request* r, std::int32_t stream) const {
    return r != nullptr && r->conn == this && r->stream == stream;
  }
  // r's response is in (ok: a 2xx status and its body).
  void Finish(Request* r, bool ok);
  // The server never processed r.
  void Retry(Request* r);

 private:
  void Unlink(Request* r);
  void Watch(std::uint32_t events);
  void Unwatch();
  void TryConnect();
  void OnConnectEvent();
  void StartTLS();
  void Handshake();
  void Opened();
  void Read();
  // Appends the protocol's output to out_; false when it is broken.
  bool Serialize();
  // Set-up failed, or the connection broke.
  void Fail();
  // A failure with its own words for the status, such as a certificate
  // that does not verify.
  void Fail(std::string_view why, bool certificate);

  Shared& shared_;
  ConnectionOwner& owner_;
  State state_ = State::kLookup;
  bool draining_ = false;
  int active_ = 0;
  Clock::time_point deadline_;
  Clock::time_point last_used_;
  Clock::time_point waiting_since_;
  std::optional<Clock::time_point> ping_sent_;
  std::shared_ptr<Lookup> lookup_;
  std::vector<sockaddr_storage> addrs_;
  std::size_t next_addr_ = 0;
  base::UniqueFd fd_;
  SocketIO io_;
  std::uint32_t watched_ = 0;
  SslPtr ssl_;
  std::unique_ptr<Protocol> proto_;
  std::string peer_;  // the resolver's address once open, for the status
  std::vector<std::uint8_t> out_;
  std::size_t out_off_ = 0;
  Request* head_ = nullptr;
};

}  // namespace ketctl::doh
