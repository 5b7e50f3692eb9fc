// The timers of a peer. Each is one due time in PeerTimers, all fired by
// the TimerWheel's single thread; the data path only moves due times.
//
// retransmit handshake  armed when we send an initiation, REKEY_TIMEOUT plus
//                       up to 334 ms of jitter; stopped when a handshake
//                       completes. On expiry we send a new initiation,
//                       until MAX_TIMER_HANDSHAKES (REKEY_ATTEMPT_TIME /
//                       REKEY_TIMEOUT) tries have failed: then we give up,
//                       drop the packets waiting for a session and schedule
//                       the keys to be zeroed.
// send keepalive        armed when an authenticated data packet arrives and
//                       we send nothing back within KEEPALIVE_TIMEOUT; any
//                       authenticated packet we send stops it. On expiry an
//                       empty data packet goes out (and again later when
//                       more data came in meanwhile).
// new handshake         armed when we send data, KEEPALIVE_TIMEOUT +
//                       REKEY_TIMEOUT plus jitter; any authenticated packet
//                       received stops it. Expiry means the peer went quiet
//                       although we talk to it: start a new handshake.
// zero key material     armed at every new session, 3 * REJECT_AFTER_TIME.
//                       On expiry every keypair and the handshake state are
//                       wiped: nothing old enough to be useless stays in
//                       memory.
// persistent keepalive  when configured, rearmed by every authenticated
//                       packet sent or received; on expiry an empty data
//                       packet keeps NAT and firewall state alive.
//
// Timers only run while the device is up and the peer is configured
// (PeerTimers::enabled); disabling clears every due time.
#include "internal/wg/device/timers.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "internal/wg/device/crypto.h"
#include "internal/wg/device/device.h"
#include "internal/wg/device/messages.h"
#include "internal/wg/device/peer.h"

namespace ketctl::wg {
namespace {

Clock::duration Jitter() {
  return std::chrono::milliseconds(CryptoRandomU32() % kRekeyTimeoutJitterMax.count());
}

int Index(TimerKind k) { return static_cast<int>(k); }

TimerWheel& WheelOf(Peer& peer) { return peer.device().timers(); }

void Expire(Peer& peer, TimerKind kind) {
  TimerWheel& wheel = WheelOf(peer);
  switch (kind) {
    case TimerKind::kRetransmitHandshake: {
      if (!wheel.CountRetransmit(peer)) {
        wheel.Del(peer, TimerKind::kSendKeepalive);
        peer.DropStaged();
        wheel.ModIfIdle(peer, TimerKind::kZeroKeyMaterial, kRejectAfterTime * 3);
        return;
      }
      peer.SendHandshakeInitiation(true);
      return;
    }
    case TimerKind::kSendKeepalive: {
      peer.SendKeepalive();
      if (wheel.TakeNeedAnotherKeepalive(peer)) wheel.Mod(peer, TimerKind::kSendKeepalive, kKeepaliveTimeout);
      return;
    }
    case TimerKind::kNewHandshake:
      peer.SendHandshakeInitiation(false);
      return;
    case TimerKind::kZeroKeyMaterial:
      peer.keypairs.Clear();
      peer.handshake.Clear();
      return;
    case TimerKind::kPersistentKeepalive:
      if (peer.persistent_keepalive_interval.load() > 0) peer.SendKeepalive();
      return;
    case TimerKind::kCount:
      return;
  }
}

}  // namespace

void TimerWheel::Start(Quiescence* q) {
  base::MutexLock lock(mu_);
  if (thread_.joinable()) return;
  if (q != nullptr && slot_ == nullptr) {
    q_ = q;
    slot_ = q->Register();
  }
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void TimerWheel::Stop() {
  thread_.request_stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TimerWheel::Add(Peer* peer) {
  base::MutexLock lock(mu_);
  peers_.push_back(peer);
}

void TimerWheel::Remove(Peer* peer) {
  base::MutexLock lock(mu_);
  StateLocked(*peer).enabled = false;
  StateLocked(*peer).due = {};
  std::erase(peers_, peer);
}

PeerTimers& TimerWheel::StateLocked(Peer& peer) { return peer.timers_; }

void TimerWheel::Arm(Peer& peer, TimerKind kind, Clock::time_point when) {
  StateLocked(peer).due[Index(kind)] = when;
  // Wake the thread only when this is sooner than what it sleeps for.
  if (when < next_wake_) {
    next_wake_ = when;
    cv_.notify_one();
  }
}

void TimerWheel::Mod(Peer& peer, TimerKind kind, Clock::duration after) {
  base::MutexLock lock(mu_);
  if (!StateLocked(peer).enabled) return;
  Arm(peer, kind, Now() + after);
}

void TimerWheel::ModIfIdle(Peer& peer, TimerKind kind, Clock::duration after) {
  base::MutexLock lock(mu_);
  const PeerTimers& t = StateLocked(peer);
  if (!t.enabled || t.due[Index(kind)]) return;
  Arm(peer, kind, Now() + after);
}

void TimerWheel::Del(Peer& peer, TimerKind kind) {
  base::MutexLock lock(mu_);
  StateLocked(peer).due[Index(kind)].reset();
}

bool TimerWheel::Pending(Peer& peer, TimerKind kind) {
  base::MutexLock lock(mu_);
  return StateLocked(peer).due[Index(kind)].has_value();
}

void TimerWheel::Enable(Peer& peer, bool on) {
  base::MutexLock lock(mu_);
  PeerTimers& t = StateLocked(peer);
  t.enabled = on;
  if (!on) t.due = {};
}

PeerTimers TimerWheel::State(Peer& peer) {
  base::MutexLock lock(mu_);
  return StateLocked(peer);
}

bool TimerWheel::CountRetransmit(Peer& peer) {
  base::MutexLock lock(mu_);
  PeerTimers& t = StateLocked(peer);
  if (t.handshake_attempts > kMaxTimerHandshakes) return false;
  ++t.handshake_attempts;
  return true;
}

bool TimerWheel::TakeNeedAnotherKeepalive(Peer& peer) {
  base::MutexLock lock(mu_);
  return std::exchange(StateLocked(peer).need_another_keepalive, false);
}

void TimerWheel::DataReceived(Peer& peer) {
  base::MutexLock lock(mu_);
  PeerTimers& t = StateLocked(peer);
  if (!t.enabled) return;
  if (t.due[Index(TimerKind::kSendKeepalive)]) {
    t.need_another_keepalive = true;
    return;
  }
  Arm(peer, TimerKind::kSendKeepalive, Now() + kKeepaliveTimeout);
}

void TimerWheel::HandshakeComplete(Peer& peer) {
  base::MutexLock lock(mu_);
  PeerTimers& t = StateLocked(peer);
  t.due[Index(TimerKind::kRetransmitHandshake)].reset();
  t.handshake_attempts = 0;
  t.sent_lastminute_handshake = false;
}

bool TimerWheel::TakeLastMinuteHandshake(Peer& peer) {
  base::MutexLock lock(mu_);
  return std::exchange(StateLocked(peer).sent_lastminute_handshake, true);
}

void TimerWheel::ResetHandshakeAttempts(Peer& peer) {
  base::MutexLock lock(mu_);
  StateLocked(peer).handshake_attempts = 0;
}

Clock::time_point TimerWheel::TakeDueLocked(Clock::time_point now, std::vector<Due>& fired) {
  auto earliest = Clock::time_point::max();
  fired.clear();
  for (Peer* p : peers_) {
    PeerTimers& t = StateLocked(*p);
    if (!t.enabled) continue;
    for (int k = 0; k < Index(TimerKind::kCount); ++k) {
      auto& due = t.due[k];
      if (!due) continue;
      if (*due <= now) {
        fired.push_back({*due, p, static_cast<TimerKind>(k)});
        due.reset();
      } else {
        earliest = std::min(earliest, *due);
      }
    }
  }
  std::stable_sort(fired.begin(), fired.end(),
                   [](const Due& a, const Due& b) { return a.when < b.when; });
  return earliest;
}

void TimerWheel::Fire(std::vector<Due>& fired) {
  for (const Due& d : fired) {
    if (expire_) expire_(*d.peer, d.kind);
    else Expire(*d.peer, d.kind);
  }
  fired.clear();
}

std::size_t TimerWheel::FireDue() {
  std::vector<Due> fired;
  {
    base::MutexLock lock(mu_);
    TakeDueLocked(Now(), fired);
  }
  const std::size_t n = fired.size();
  Fire(fired);
  return n;
}

void TimerWheel::Run(std::stop_token stop) {
  std::vector<Due> fired;
  // The wait below is on a plain condition variable, which the packet
  // paths notify without a second lock; a stop request wakes it from
  // here. Taking mu_ first orders the wake after the loop's check.
  const std::stop_callback wake(stop, [this] {
    { const base::MutexLock lock(mu_); }
    cv_.notify_all();
  });
  mu_.Lock();
  while (!stop.stop_requested()) {
    const auto earliest = TakeDueLocked(Now(), fired);
    if (!fired.empty()) {
      next_wake_ = Clock::time_point::min();  // busy: no need to wake us
      // The peers stay reachable through fired once the lock is gone.
      if (q_ != nullptr) q_->Online(slot_);
      mu_.Unlock();
      Fire(fired);
      if (q_ != nullptr) Quiescence::Offline(slot_);
      mu_.Lock();
      continue;
    }
    next_wake_ = earliest;
    if (earliest == Clock::time_point::max()) mu_.Wait(cv_);
    else mu_.WaitUntil(cv_, earliest);
  }
  mu_.Unlock();
}

void TimersDataSent(Peer& peer) {
  auto& w = WheelOf(peer);
  if (w.Pending(peer, TimerKind::kNewHandshake)) return;
  w.ModIfIdle(peer, TimerKind::kNewHandshake, kKeepaliveTimeout + kRekeyTimeout + Jitter());
}

void TimersDataReceived(Peer& peer) { WheelOf(peer).DataReceived(peer); }

void TimersAnyAuthenticatedPacketSent(Peer& peer) {
  WheelOf(peer).Del(peer, TimerKind::kSendKeepalive);
}

void TimersAnyAuthenticatedPacketReceived(Peer& peer) {
  WheelOf(peer).Del(peer, TimerKind::kNewHandshake);
}

void TimersAnyAuthenticatedPacketTraversal(Peer& peer) {
  const unsigned interval = peer.persistent_keepalive_interval.load();
  if (interval > 0) {
    WheelOf(peer).Mod(peer, TimerKind::kPersistentKeepalive, std::chrono::seconds(interval));
  }
}

void TimersHandshakeInitiated(Peer& peer) {
  WheelOf(peer).Mod(peer, TimerKind::kRetransmitHandshake, kRekeyTimeout + Jitter());
}

void TimersHandshakeComplete(Peer& peer) {
  WheelOf(peer).HandshakeComplete(peer);
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  peer.last_handshake_unix_nano.store(std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec);
}

void TimersSessionDerived(Peer& peer) {
  WheelOf(peer).Mod(peer, TimerKind::kZeroKeyMaterial, kRejectAfterTime * 3);
}

bool TimersTakeLastMinuteHandshake(Peer& peer) { return WheelOf(peer).TakeLastMinuteHandshake(peer); }

void TimersResetHandshakeAttempts(Peer& peer) { WheelOf(peer).ResetHandshakeAttempts(peer); }

}  // namespace ketctl::wg
