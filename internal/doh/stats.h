// What the forwarder has done so far, for the running instance's status.
//
// Threads: the forwarder's loop is the only writer; any thread may Read.
// The query counters are relaxed atomics, bumped once per query or once
// per batch of answers, with no lock and no allocation on that path. The
// connection's side (protocol, address, last error) changes only when a
// connection opens, closes or fails, under mu_.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/mutex.h"

namespace ketctl::doh {

class ForwarderStats {
 public:
  struct Snapshot {
    std::uint64_t answered = 0;
    std::uint64_t failed = 0;     // dropped without an answer, not for lack of time
    std::uint64_t timed_out = 0;  // given up on at the request timeout
    double mean_latency_ms = 0;   // over answered queries
    std::int64_t last_answer_at = 0;  // unix seconds, 0 when none
    bool connected = false;       // a connection to the resolver is open
    bool http2 = false;
    std::string address;          // the resolver's address on the latest open connection
    std::string last_error;
    std::int64_t last_error_at = 0;  // unix seconds
    // last_error is a resolver's certificate that did not verify: worth a
    // line in the log, unlike a resolver out of reach for a while.
    bool last_error_certificate = false;
  };

  // Any thread: a copy of the current figures. The counters are read one
  // by one, so they may be a query apart from each other.
  Snapshot Read() const;

  // The forwarder's loop only.
  // count answers went out at now_unix, their latencies summing to
  // latency_us.
  void Answered(std::uint64_t count, std::uint64_t latency_us, std::int64_t now_unix) {
    answered_.fetch_add(count, std::memory_order_relaxed);
    latency_us_.fetch_add(latency_us, std::memory_order_relaxed);
    last_answer_at_.store(now_unix, std::memory_order_relaxed);
  }
  void Failed() { failed_.fetch_add(1, std::memory_order_relaxed); }
  void TimedOut() { timed_out_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionOpened(bool http2, std::string_view address);
  // An open connection closed, for whatever reason.
  void ConnectionClosed();
  // message, as of now, is the latest thing that went wrong; certificate
  // when it is a certificate check that failed.
  void Error(std::string_view message, bool certificate = false);

 private:
  std::atomic<std::uint64_t> answered_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> timed_out_{0};
  std::atomic<std::uint64_t> latency_us_{0};
  std::atomic<std::int64_t> last_answer_at_{0};

  mutable base::Mutex mu_;
  int open_ GUARDED_BY(mu_) = 0;
  bool http2_ GUARDED_BY(mu_) = false;
  std::string address_ GUARDED_BY(mu_);
  std::string last_error_ GUARDED_BY(mu_);
  std::int64_t last_error_at_ GUARDED_BY(mu_) = 0;
  bool last_error_certificate_ GUARDED_BY(mu_) = false;
};

}  // namespace ketctl::doh
