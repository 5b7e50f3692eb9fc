// A userspace WireGuard device: the TUN interface, the UDP bind, the peers
// and the threads that move packets between them.
//
// Threads (all started by Create, ended by Close):
//   tun reader      TUN -> batches per peer -> crypto queue (send.cpp)
//   mtu watcher     follows the interface's MTU
//   udp receivers   one per open socket family -> crypto queue or the
//                   handshake queue (receive.cpp); only while the device is up
//   crypto workers  one per core the process may run on: seal or open
//                   whole batches, then flush the peer's ring in order; a
//                   reader does the same with its own batch when no worker
//                   waits for it
//   handshake       consumes initiations, responses and cookie replies
//   timers          the TimerWheel's thread (timers.cpp)
// Ownership: the device owns everything; Close stops the threads before
// any of it goes away. Each thread ends when what it blocks on is closed
// (the TUN device, the bind, its queue), which a stop request could not
// interrupt, so Shutdown closes those; std::jthread keeps any thread from
// outliving the device. Configuration (IpcSet, IpcGet, Up, Down, Close) is
// serialised by one lock and may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/wg/device/allowedips.h"
#include "internal/wg/conn/transport.h"
#include "internal/wg/device/cookie.h"
#include "internal/wg/device/logger.h"
#include "internal/wg/device/noise.h"
#include "internal/wg/device/peer.h"
#include "internal/wg/device/queue.h"
#include "internal/wg/device/quiescence.h"
#include "internal/wg/device/timers.h"
#include "internal/wg/tun/tun_device.h"
#include "internal/wg/device/uapi.h"

namespace ketctl::wg {

// The MTU of the interface when its owner names none.
inline constexpr int kDefaultMTU = 1420;

class Device {
 public:
  // A device in the down state on tun, with bind (not yet open) for its
  // UDP side; its threads start at once. The engine passes the real ones
  // (Tun, Bind), tests may pass in-memory ones.
  static std::unique_ptr<Device> Create(std::shared_ptr<TunDevice> tun, std::unique_ptr<Transport> bind,
                                        std::shared_ptr<Logger> logger);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The set operation of the configuration interface on text (key=value
  // lines; a blank line or the end ends it). Errors are "IPC error <code>: <reason>"
  // and are also reported through the logger.
  base::Status IpcSet(std::string_view text) EXCLUDES(ipc_mu_);
  base::Status IpcSetOperation(const UapiSet& set) EXCLUDES(ipc_mu_);
  // The get reply's key=value lines (without "errno=0").
  std::string IpcGet() EXCLUDES(ipc_mu_);

  // What the get reply says of each peer's traffic, without its keys and
  // without text to format and parse: for a status read every second.
  struct PeerTraffic {
    std::string endpoint;  // "" when none yet
    std::int64_t last_handshake_unix_nano = 0;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
  };
  std::vector<PeerTraffic> Traffic() EXCLUDES(peers_mu_);

  // Opens the bind on the configured port and starts the peers.
  base::Status Up() EXCLUDES(ipc_mu_);
  base::Status Down() EXCLUDES(ipc_mu_);
  // Stops everything and closes the TUN device and the bind; returns when
  // every thread has ended (other than the caller's own). Idempotent.
  void Close() EXCLUDES(close_mu_, join_mu_, ipc_mu_);
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  bool IsUp() const { return up_.load(std::memory_order_acquire); }
  // Blocks until the device has been stopped (for example because its TUN
  // device went away); Close then releases what is left.
  void Wait() EXCLUDES(close_mu_);

  std::uint16_t ListenPort() const EXCLUDES(ipc_mu_);
  const TunDevice& tun() const { return *tun_; }

  // For the packet paths (send.cpp, receive.cpp, peer.cpp, timers.cpp).
  Logger& log() { return *logger_; }
  Transport& bind() { return *bind_; }
  BatchPool& pool() { return pool_; }
  NoiseStaticIdentity& identity() { return identity_; }
  IndexTable& index_table() { return index_table_; }
  CookieChecker& cookie_checker() { return cookie_checker_; }
  AllowedIps& allowed_ips() { return allowed_ips_; }
  TimerWheel& timers() { return timers_; }
  std::size_t mtu() const { return static_cast<std::size_t>(mtu_.load(std::memory_order_relaxed)); }
  // Hands a filled batch to the crypto stage (never blocks: the queue
  // holds every batch of the pool); see CryptoHandoff for who does it.
  void QueueCrypto(Batch* b, CryptoHandoff how);
  base::Status tun_write(std::span<const PacketRef> packets) { return tun_->Write(packets); }
  NoiseHandshake* LookupHandshakeByKey(const Key& public_key) EXCLUDES(peers_mu_);
  // Removed peers not yet freed (for tests).
  std::size_t RetiredPeers() EXCLUDES(ipc_mu_);

  // Only Create can make the key that the constructor asks for.
  class Key_ {
    friend class Device;
    Key_() = default;
  };
  Device(Key_, std::shared_ptr<TunDevice> tun, std::unique_ptr<Transport> bind, std::shared_ptr<Logger> logger,
         std::size_t slot_size);

 private:

  void RoutineTunReader();
  void RoutineMtuWatcher();
  void RoutineReceive(Transport::Family family);
  void RoutineCryptoWorker(Quiescence::Slot* slot);
  void RoutineHandshake();
  void HandleHandshakeMessage(const HandshakeMessage& m);
  void ProcessTunBatch(Batch* b, CryptoHandoff how);
  void ProcessUdpBatch(Batch* b, CryptoHandoff how);
  void ProcessCryptoBatch(Batch* b);

  base::Status UpLocked() REQUIRES(ipc_mu_);
  void DownLocked() REQUIRES(ipc_mu_);
  void StartReceivers() REQUIRES(ipc_mu_);
  void StopReceivers() REQUIRES(ipc_mu_);
  std::uint16_t ListenPortLocked() const REQUIRES(ipc_mu_);
  Peer* NewPeerLocked(const Key& public_key) REQUIRES(ipc_mu_);
  void RemovePeerLocked(const Key& public_key) REQUIRES(ipc_mu_);
  void RemoveAllPeersLocked() REQUIRES(ipc_mu_);
  void SetPrivateKeyLocked(const Key& key) REQUIRES(ipc_mu_);

  std::shared_ptr<TunDevice> tun_;
  std::shared_ptr<Logger> logger_;
  std::unique_ptr<Transport> bind_;
  BatchPool pool_;
  BoundedQueue<Batch*> crypto_queue_;
  BoundedQueue<HandshakeMessage> handshake_queue_;

  NoiseStaticIdentity identity_;
  IndexTable index_table_;
  CookieChecker cookie_checker_;
  RateLimiter rate_limiter_;
  LoadTracker load_;  // the handshake thread's
  AllowedIps allowed_ips_;
  TimerWheel timers_;

  std::atomic<int> mtu_{kDefaultMTU};
  std::atomic<bool> up_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopping_{false};

  // Configuration and state changes. Order of the device's locks, and the
  // peers' under them: CONTRIBUTING.md.
  mutable base::Mutex ipc_mu_ ACQUIRED_AFTER(join_mu_);
  std::uint16_t listen_port_ GUARDED_BY(ipc_mu_) = 0;  // configured (0: any)
  std::uint16_t bound_port_ GUARDED_BY(ipc_mu_) = 0;   // in use while up
  std::uint32_t fwmark_ GUARDED_BY(ipc_mu_) = 0;

  // The map; peers themselves are stable. Shared on the packet paths,
  // held while configuration starts, stops and reads the peers.
  mutable base::SharedMutex peers_mu_ ACQUIRED_AFTER(ipc_mu_)
      ACQUIRED_BEFORE(Peer::in_flush_mu_, Peer::out_flush_mu_);
  std::map<Key, std::unique_ptr<Peer>> peers_ GUARDED_BY(peers_mu_);
  // Removed peers, unlinked from every table, each with the epoch every
  // thread must pass before it may go (quiescence.h); freed by the next
  // configuration change that finds them unused, or at Close.
  struct Retired {
    std::unique_ptr<Peer> peer;
    std::uint64_t epoch;
    bool drained;  // its rings were empty when epoch was taken
  };
  std::vector<Retired> retired_ GUARDED_BY(ipc_mu_);
  void FreeRetiredLocked() REQUIRES(ipc_mu_);

  Quiescence quiescence_;
  Quiescence::Slot* tun_reader_slot_ = nullptr;
  Quiescence::Slot* handshake_slot_ = nullptr;
  Quiescence::Slot* receiver_slots_[2] = {nullptr, nullptr};
  std::vector<Quiescence::Slot*> crypto_slots_;

  // Stops the device without waiting for its threads, so a thread of the
  // device may call it (the TUN reader, when its TUN goes away) while an
  // owner's Close is waiting to join that very thread.
  void Shutdown() EXCLUDES(close_mu_, ipc_mu_);

  // Shutdown's (one at a time), and Wait's with closed_cv_.
  base::Mutex close_mu_;
  // Close's joins, after Shutdown has let go of close_mu_.
  base::Mutex join_mu_ ACQUIRED_AFTER(close_mu_);
  std::condition_variable closed_cv_;
  std::jthread tun_reader_;
  std::jthread mtu_watcher_;
  std::jthread handshake_worker_;
  std::vector<std::jthread> crypto_workers_;
  std::jthread receivers_[2];
};

}  // namespace ketctl::wg
