// Per-peer protocol timers (see the comment at the top of timers.cpp) and
// the one thread that fires them for every peer of a device.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/wg/device/keypair.h"
#include "internal/wg/device/quiescence.h"

namespace ketctl::wg {

class Peer;

enum class TimerKind : int {
  kRetransmitHandshake = 0,
  kSendKeepalive,
  kNewHandshake,
  kZeroKeyMaterial,
  kPersistentKeepalive,
  kCount,
};

// A peer's timer state; guarded by its TimerWheel's lock, and changed only
// by the wheel's methods.
struct PeerTimers {
  std::array<std::optional<Clock::time_point>, static_cast<int>(TimerKind::kCount)> due{};
  unsigned handshake_attempts = 0;
  bool need_another_keepalive = false;
  bool sent_lastminute_handshake = false;
  bool enabled = false;  // false while the device is down or the peer removed
};

// Every peer's due times, scanned in one pass per wake-up (a handful of
// peers: no wheel or heap needed).
class TimerWheel {
 public:
  using NowFunction = std::function<Clock::time_point()>;
  using ExpireFunction = std::function<void(Peer&, TimerKind)>;

  // Clock::now, and the protocol's action for each timer (timers.cpp).
  TimerWheel() = default;
  // Another clock and other actions: for a wheel driven by FireDue alone,
  // never started (the thread sleeps by the real clock).
  TimerWheel(NowFunction now, ExpireFunction expire)
      : now_(std::move(now)), expire_(std::move(expire)) {}
  ~TimerWheel() { Stop(); }
  TimerWheel(const TimerWheel&) = delete;
  TimerWheel& operator=(const TimerWheel&) = delete;

  // q, when given, learns when the wheel's thread holds no peer.
  void Start(Quiescence* q = nullptr);
  // Asks the thread to stop and joins it (unless called from it);
  // expirations in progress finish first.
  void Stop();

  void Add(Peer* peer) EXCLUDES(mu_);
  void Remove(Peer* peer) EXCLUDES(mu_);

  // Arms a timer (replacing its due time) / arms it only when idle / stops it.
  void Mod(Peer& peer, TimerKind kind, Clock::duration after) EXCLUDES(mu_);
  void ModIfIdle(Peer& peer, TimerKind kind, Clock::duration after) EXCLUDES(mu_);
  void Del(Peer& peer, TimerKind kind) EXCLUDES(mu_);
  bool Pending(Peer& peer, TimerKind kind) EXCLUDES(mu_);
  // Enables or disables every timer of peer (disabling stops them all).
  void Enable(Peer& peer, bool on) EXCLUDES(mu_);
  // A copy of peer's timer state as it is now.
  PeerTimers State(Peer& peer) EXCLUDES(mu_);

  // The protocol's changes of a peer's state beyond its due times, each in
  // one hold of the lock (timers.cpp says what drives them).
  // Counts one more retransmission of the initiation; false once
  // MAX_TIMER_HANDSHAKES have been sent and the handshake is given up.
  bool CountRetransmit(Peer& peer) EXCLUDES(mu_);
  // Whether more data arrived while a keepalive was due (and clears it).
  bool TakeNeedAnotherKeepalive(Peer& peer) EXCLUDES(mu_);
  // Data arrived: a keepalive is due unless one already is (then another
  // is owed after it).
  void DataReceived(Peer& peer) EXCLUDES(mu_);
  // Stops the retransmissions and resets the retry and rekey state.
  void HandshakeComplete(Peer& peer) EXCLUDES(mu_);
  bool TakeLastMinuteHandshake(Peer& peer) EXCLUDES(mu_);
  void ResetHandshakeAttempts(Peer& peer) EXCLUDES(mu_);

  // Fires every timer due by the wheel's clock, in the order they fell due
  // (ties in the order of the peers' Add, then of TimerKind), each once and
  // without the lock held; returns how many. The thread does the same on
  // each wake-up.
  std::size_t FireDue() EXCLUDES(mu_);

 private:
  struct Due {
    Clock::time_point when;
    Peer* peer;
    TimerKind kind;
  };
  void Run(std::stop_token stop) EXCLUDES(mu_);
  // Every PeerTimers of this wheel is reached through here: it is what the
  // lock guards.
  PeerTimers& StateLocked(Peer& peer) REQUIRES(mu_);
  void Arm(Peer& peer, TimerKind kind, Clock::time_point when) REQUIRES(mu_);
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }
  // Moves the timers due at now into fired, in due order, and returns the
  // earliest due time left.
  Clock::time_point TakeDueLocked(Clock::time_point now, std::vector<Due>& fired) REQUIRES(mu_);
  // Runs the actions of fired.
  void Fire(std::vector<Due>& fired) EXCLUDES(mu_);

  const NowFunction now_;
  const ExpireFunction expire_;

  base::Mutex mu_;
  std::condition_variable cv_;
  std::vector<Peer*> peers_ GUARDED_BY(mu_);
  Clock::time_point next_wake_ GUARDED_BY(mu_) = Clock::time_point::max();
  std::jthread thread_;
  // Set by Start before the thread starts, then the thread's.
  Quiescence* q_ = nullptr;
  Quiescence::Slot* slot_ = nullptr;
};

// The events of the data path and handshakes that drive the timers.
void TimersDataSent(Peer& peer);
void TimersDataReceived(Peer& peer);
void TimersAnyAuthenticatedPacketSent(Peer& peer);
void TimersAnyAuthenticatedPacketReceived(Peer& peer);
void TimersAnyAuthenticatedPacketTraversal(Peer& peer);
void TimersHandshakeInitiated(Peer& peer);
void TimersHandshakeComplete(Peer& peer);
void TimersSessionDerived(Peer& peer);
// Whether a receive-side rekey was already asked for since the last handshake.
bool TimersTakeLastMinuteHandshake(Peer& peer);
// Resets the retry count for a handshake that is not a retry.
void TimersResetHandshakeAttempts(Peer& peer);

}  // namespace ketctl::wg
