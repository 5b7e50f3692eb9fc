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
#include <mutex>
#include <optional>
#include <string>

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
  PeerTimers timers;  // guarded by the device's TimerWheel

  std::optional<Endpoint> endpoint() const;
  void set_endpoint(const Endpoint& ep);

  Key preshared_key{};  // as configured; guarded by the device's configuration lock
  std::atomic<std::uint16_t> persistent_keepalive_interval{0};
  std::atomic<std::uint64_t> tx_bytes{0};
  std::atomic<std::uint64_t> rx_bytes{0};
  // Wall-clock time of the last completed handshake, nanoseconds (0: none).
  std::atomic<std::int64_t> last_handshake_unix_nano{0};
  std::atomic<bool> running{false};

  // Handshake initiations: at most one per REKEY_TIMEOUT unless a retry.
  void SendHandshakeInitiation(bool is_retry);
  void SendHandshakeResponse();
  void SendKeepalive();
  // Packets waiting for a session go out now if one is usable, else a
  // handshake starts.
  void SendStaged(CryptoHandoff how = CryptoHandoff::kQueue);
  // Holds a batch of outbound packets until a session exists (keeps the
  // newest few batches; older ones go back to the pool).
  void Stage(Batch* b);
  void DropStaged();

  // In-order completion: batches enter in the order their packets must
  // leave; crypto workers finish them in any order; whoever finishes the
  // batch at the head sends (or delivers) every finished batch in order.
  void EnqueueOutbound(Batch* b, CryptoHandoff how);
  void EnqueueInbound(Batch* b, CryptoHandoff how);
  void FlushOutbound();
  void FlushInbound();

  void Start();
  void Stop();
  // No batch of this peer is in flight (both rings empty).
  bool Idle();

 private:
  friend class Device;
  static constexpr std::size_t kMaxStagedBatches = 2;

  Device& device_;
  const Key public_key_;
  const std::string name_;

  mutable std::mutex endpoint_mu_;
  std::optional<Endpoint> endpoint_;

  std::mutex handshake_send_mu_;
  std::optional<Clock::time_point> last_sent_handshake_;

  std::mutex staged_mu_;
  BatchList staged_;

  std::mutex out_mu_;  // guards out_ring_
  BatchList out_ring_;
  std::mutex out_flush_mu_;  // one flusher at a time keeps the order
  std::mutex in_mu_;
  BatchList in_ring_;
  std::mutex in_flush_mu_;
};

}  // namespace ketctl::wg
