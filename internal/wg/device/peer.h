// One configured peer: its handshake, keypairs, endpoint, timers, the
// packets waiting for a session, and the two in-order rings of batches in
// flight (outbound and inbound).
//
// A Peer is owned by its Device. Threads reach it through the allowed-IPs
// table, the index table and batches; so that none of them can hold a
// dangling pointer, a removed peer is stopped and unlinked, and freed only
// once every thread has moved on and its batches have drained
// (quiescence.h, Device::FreeRetiredLocked).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/mutex.h"
#include "internal/wg/conn/transport.h"
#include "internal/wg/device/cookie.h"
#include "internal/wg/device/keypair.h"
#include "internal/wg/device/noise.h"
#include "internal/wg/device/queue.h"
#include "internal/wg/device/timers.h"

namespace ketctl::wg {

class Device;

class Peer {
 public:
  Peer(Device& device, const Key& public_key);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  Device& device() { return device_; }
  const Key& public_key() const { return public_key_; }
  // "peer(AbCd…wXyZ)": the short name used in error reports.
  const std::string& name() const { return name_; }

  NoiseHandshake handshake;
  CookieMaker cookie_maker;
  Keypairs keypairs;

  std::optional<Endpoint> endpoint() const EXCLUDES(endpoint_mu_);
  void set_endpoint(const Endpoint& ep) EXCLUDES(endpoint_mu_);

  Key preshared_key{};  // as configured; guarded by the device's configuration lock
  std::atomic<std::uint16_t> persistent_keepalive_interval{0};
  std::atomic<std::uint64_t> tx_bytes{0};
  std::atomic<std::uint64_t> rx_bytes{0};
  // Wall-clock time of the last completed handshake, nanoseconds (0: none).
  std::atomic<std::int64_t> last_handshake_unix_nano{0};
  std::atomic<bool> running{false};

  // Handshake initiations: at most one per REKEY_TIMEOUT unless a retry.
  void SendHandshakeInitiation(bool is_retry) EXCLUDES(handshake_send_mu_);
  void SendHandshakeResponse() EXCLUDES(handshake_send_mu_);
  void SendKeepalive() EXCLUDES(staged_mu_);
  // Packets waiting for a session go out now if one is usable, else a
  // handshake starts.
  void SendStaged(CryptoHandoff how = CryptoHandoff::kQueue) EXCLUDES(staged_mu_, out_mu_);
  // Holds a batch of outbound packets until a session exists (keeps the
  // newest few batches; older ones go back to the pool).
  void Stage(Batch* b) EXCLUDES(staged_mu_);
  void DropStaged() EXCLUDES(staged_mu_);

  // In-order completion: batches enter in the order their packets must
  // leave; crypto workers finish them in any order; whoever finishes the
  // batch at the head sends (or delivers) every finished batch in order.
  // A flush that finds another under way leaves its batch to that one,
  // which goes round again before it lets go: nobody sleeps on a flush.
  void EnqueueOutbound(Batch* b, CryptoHandoff how) EXCLUDES(out_mu_);
  void EnqueueInbound(Batch* b, CryptoHandoff how) EXCLUDES(in_mu_);
  void FlushOutbound() EXCLUDES(out_flush_mu_, out_mu_);
  void FlushInbound() EXCLUDES(in_flush_mu_, in_mu_);

  void Start() EXCLUDES(handshake_send_mu_);
  void Stop() EXCLUDES(staged_mu_);
  // No batch of this peer is in flight (both rings empty).
  bool Idle() EXCLUDES(out_mu_, in_mu_);

 private:
  friend class Device;
  friend class TimerWheel;
  static constexpr std::size_t kMaxStagedBatches = 2;

  Device& device_;
  const Key public_key_;
  const std::string name_;

  PeerTimers timers_;  // the device's TimerWheel's, under its lock

  // A peer's locks nest only under a flush: whoever flushes a ring holds
  // its flush lock while it sends or delivers, and an inbound flush that
  // completes a handshake sends what was staged (SendStaged). Everything
  // else takes one of them at a time. Order: CONTRIBUTING.md.
  base::Mutex in_flush_mu_;   // one inbound flusher at a time keeps the order
  base::Mutex out_flush_mu_;  // the same for outbound
  // Flushes asked for since the flusher last looked; it looks again after
  // it lets go of its flush lock.
  std::atomic<std::uint32_t> in_flush_asks_{0};
  std::atomic<std::uint32_t> out_flush_asks_{0};
  void DrainOutbound() REQUIRES(out_flush_mu_) EXCLUDES(out_mu_);
  void DrainInbound() REQUIRES(in_flush_mu_) EXCLUDES(in_mu_);

  base::Mutex staged_mu_ ACQUIRED_AFTER(in_flush_mu_);
  BatchList staged_ GUARDED_BY(staged_mu_);

  base::Mutex handshake_send_mu_ ACQUIRED_AFTER(in_flush_mu_);
  std::optional<Clock::time_point> last_sent_handshake_ GUARDED_BY(handshake_send_mu_);

  // Idle takes both rings' locks, out_mu_ first.
  base::Mutex out_mu_ ACQUIRED_AFTER(out_flush_mu_, in_flush_mu_);
  BatchList out_ring_ GUARDED_BY(out_mu_);
  base::Mutex in_mu_ ACQUIRED_AFTER(in_flush_mu_, out_mu_);
  BatchList in_ring_ GUARDED_BY(in_mu_);

  mutable base::Mutex endpoint_mu_ ACQUIRED_AFTER(in_flush_mu_, out_flush_mu_);
  std::optional<Endpoint> endpoint_ GUARDED_BY(endpoint_mu_);
};

}  // namespace ketctl::wg
