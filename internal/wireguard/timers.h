// Per-peer protocol timers (see the comment at the top of timers.cpp) and
// the one thread that fires them for every peer of a device.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/wireguard/keypair.h"
#include "internal/wireguard/quiescence.h"

namespace ketctl::wireguard {

class Peer;

enum class TimerKind : int {
  kRetransmitHandshake = 0,
  kSendKeepalive,
  kNewHandshake,
  kZeroKeyMaterial,
  kPersistentKeepalive,
  kCount,
};

// A peer's timer state; guarded by its TimerWheel's lock.
struct PeerTimers {
  std::array<std::optional<Clock::time_point>, static_cast<int>(TimerKind::kCount)> due{};
  unsigned handshake_attempts = 0;
  bool need_another_keepalive = false;
  bool sent_lastminute_handshake = false;
  bool enabled = false;  // false while the device is down or the peer removed
};

class TimerWheel {
 public:
  TimerWheel() = default;
  ~TimerWheel() { Stop(); }
  TimerWheel(const TimerWheel&) = delete;
  TimerWheel& operator=(const TimerWheel&) = delete;

  // q, when given, learns when the wheel's thread holds no peer.
  void Start(Quiescence* q = nullptr);
  // Asks the thread to stop and joins it (unless called from it);
  // expirations in progress finish first.
  void Stop();

  void Add(Peer* peer);
  void Remove(Peer* peer);

  // Arms a timer (replacing its due time) / arms it only when idle / stops it.
  void Mod(Peer& peer, TimerKind kind, Clock::duration after);
  void ModIfIdle(Peer& peer, TimerKind kind, Clock::duration after);
  void Del(Peer& peer, TimerKind kind);
  bool Pending(Peer& peer, TimerKind kind);
  // Enables or disables every timer of peer (disabling stops them all).
  void Enable(Peer& peer, bool on);

  // Mod for a caller that already holds mutex().
  void ArmLocked(Peer& peer, TimerKind kind, Clock::duration after);
  // The lock that guards every PeerTimers of this wheel.
  std::mutex& mutex() { return mu_; }

 private:
  void Run(std::stop_token stop);
  void Arm(Peer& peer, TimerKind kind, Clock::time_point when);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Peer*> peers_;
  Clock::time_point next_wake_ = Clock::time_point::max();
  std::jthread thread_;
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

}  // namespace ketctl::wireguard
