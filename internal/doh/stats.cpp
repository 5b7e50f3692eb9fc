/*
 * Gathers the forwarder's figures and hands them out as one Snapshot. Read takes the counters
 * without a lock, then locks mu_ to copy the connection and error fields, so those agree with each
 * other. The other methods here change that locked part.
 */
#include "internal/doh/stats.h"

#include <chrono>

namespace ketctl::doh {
namespace {

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ForwarderStats::Snapshot ForwarderStats::Read() const {
  Snapshot s;
  s.answered = answered_.load(std::memory_order_relaxed);
  s.failed = failed_.load(std::memory_order_relaxed);
  s.timed_out = timed_out_.load(std::memory_order_relaxed);
  const std::uint64_t latency_us = latency_us_.load(std::memory_order_relaxed);
  // With no answers the mean stays 0 instead of dividing by zero; 4500 us over 3 answers gives 1.5
  // ms.
  if (s.answered > 0) {
    s.mean_latency_ms = static_cast<double>(latency_us) / 1000.0 / static_cast<double>(s.answered);
  }
  s.last_answer_at = last_answer_at_.load(std::memory_order_relaxed);
  base::MutexLock lock(mu_);
  // open_ is a count, so closing one of two overlapping connections still reads as connected.
  s.connected = open_ > 0;
  s.http2 = s.connected && http2_;
  if (s.connected) s.address = address_;
  s.last_error = last_error_;
  s.last_error_at = last_error_at_;
  s.last_error_certificate = last_error_certificate_;
  return s;
}

void ForwarderStats::ConnectionOpened(bool http2, std::string_view address) {
  base::MutexLock lock(mu_);
  ++open_;
  http2_ = http2;
  address_ = address;
}

void ForwarderStats::ConnectionClosed() {
  base::MutexLock lock(mu_);
  if (open_ > 0) --open_;
}

void ForwarderStats::Error(std::string_view message, bool certificate) {
  const std::int64_t now = NowUnix();
  base::MutexLock lock(mu_);
  last_error_ = message;
  last_error_at_ = now;
  last_error_certificate_ = certificate;
}

}  // namespace ketctl::doh
