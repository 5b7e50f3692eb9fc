// The Noise_IKpsk2 handshake of WireGuard: one NoiseHandshake per peer,
// the device's static identity, and the index table that maps the random
// 32-bit indices in received messages back to handshakes and keypairs.
//
// Ownership: the device owns the NoiseStaticIdentity and the IndexTable and
// keeps both alive longer than every peer; each peer owns its NoiseHandshake.
// Pointers to a handshake or a peer taken from the index table stay valid
// while that peer lives: the device must keep a peer alive while it still
// processes packets for it. Peer is the device's type; this layer only
// carries pointers to it.
//
// Flow (initiator I, responder R):
//   I: CreateInitiation -> [cookie macs] -> send
//   R: [check macs] -> NoiseConsumeInitiation -> CreateResponse -> BeginSession
//   I: [check macs] -> NoiseConsumeResponse -> BeginSession
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "internal/wg/device/crypto.h"
#include "internal/base/mutex.h"
#include "internal/wg/device/keypair.h"
#include "internal/wg/device/messages.h"

namespace ketctl::wg {

class Peer;  // defined by the device
class NoiseHandshake;

// Where initiation timestamps read the time of day from.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The device's own key pair, and the wall clock its initiations are stamped
// with. Thread-safe.
class NoiseStaticIdentity {
 public:
  NoiseStaticIdentity() = default;  // the system clock
  explicit NoiseStaticIdentity(WallClock wall_clock) : wall_clock_(std::move(wall_clock)) {}
  ~NoiseStaticIdentity();  // wipes the private key
  NoiseStaticIdentity(const NoiseStaticIdentity&) = delete;
  NoiseStaticIdentity& operator=(const NoiseStaticIdentity&) = delete;

  // Sets (or with an all-zero key, clears) the private key and derives the
  // public key.
  void Set(const Key& private_key);
  bool has_identity() const;
  // Copies under the lock; empty when no private key is set.
  std::optional<Key> PrivateKey() const;
  std::optional<Key> PublicKey() const;
  // The TAI64N timestamp of a new initiation.
  std::array<uint8_t, kTimestampLen> Timestamp() const;

 private:
  const WallClock wall_clock_;
  mutable base::SharedMutex mu_;
  bool has_ GUARDED_BY(mu_) = false;
  Key private_ GUARDED_BY(mu_){};
  Key public_ GUARDED_BY(mu_){};
};

// Random 32-bit indices of our half-open handshakes and live keypairs.
class IndexTable {
 public:
  struct Entry {
    Peer* peer = nullptr;
    NoiseHandshake* handshake = nullptr;    // set while the index names a handshake
    std::weak_ptr<Keypair> keypair;         // set once it names a keypair
  };

  // Registers a handshake under a new random index not in use; returns it.
  uint32_t InsertHandshake(NoiseHandshake* handshake, Peer* peer);
  // Moves index from its handshake to kp (the session keeps the index the
  // peer already knows). False if the index is no longer registered.
  bool ReplaceWithKeypair(uint32_t index, const std::shared_ptr<Keypair>& kp);
  void Remove(uint32_t index);
  // The handshake registered under index, with its peer.
  std::optional<Entry> LookupHandshake(uint32_t index) const;
  // The keypair registered under index (locked), with its peer.
  std::optional<std::pair<std::shared_ptr<Keypair>, Peer*>> LookupKeypair(uint32_t index) const;
  std::size_t size() const;
  // Whether any live entry still names peer.
  bool References(const Peer* peer) const;

 private:
  friend class NoiseHandshake;  // its lock comes before mu_
  mutable base::SharedMutex mu_;
  std::unordered_map<uint32_t, Entry> entries_ GUARDED_BY(mu_);
};

enum class NoiseHandshakeState {
  kZeroed,
  kCreatedInitiation,
  kConsumedInitiation,
  kCreatedResponse,
  kConsumedResponse,
};

// TAI64N of a time of day, nanoseconds rounded down so the value is no
// timing oracle.
std::array<uint8_t, kTimestampLen> NoiseTai64n(std::chrono::system_clock::time_point t);

class NoiseHandshake {
 public:
  NoiseHandshake(NoiseStaticIdentity& identity, IndexTable& table, Peer* peer,
                 const Key& remote_static, const Key& preshared_key);
  ~NoiseHandshake();
  NoiseHandshake(const NoiseHandshake&) = delete;
  NoiseHandshake& operator=(const NoiseHandshake&) = delete;

  Peer* peer() const { return peer_; }
  const Key& remote_static() const { return remote_static_; }
  NoiseHandshakeState state() const;
  void SetPresharedKey(const Key& psk);
  // Recomputes DH(our static, their static); call after the identity's
  // private key changes. A handshake in progress is cleared.
  void Precompute();
  // Forgets any handshake in progress and releases its index.
  void Clear();

  // Fills out (without MACs) and moves to kCreatedInitiation. False when the
  // device has no identity, the peer's key is unusable, or crypto fails.
  bool CreateInitiation(MessageHandshakeInitiation& out);
  // After a consumed initiation: fills out (without MACs), moves to
  // kCreatedResponse.
  bool CreateResponse(MessageHandshakeResponse& out);
  // After kCreatedResponse (responder) or kConsumedResponse (initiator):
  // derives the session keys, hands our index to the new keypair, zeroes the
  // handshake and returns the keypair for Keypairs::Insert. Empty in any
  // other state.
  std::shared_ptr<Keypair> BeginSession(Clock::time_point now);

  // The timestamp of the newest accepted initiation (zero before any).
  std::array<uint8_t, kTimestampLen> latest_timestamp() const;

 private:
  friend NoiseHandshake* NoiseConsumeInitiation(const MessageHandshakeInitiation&,
                                               NoiseStaticIdentity&,
                                               const std::function<NoiseHandshake*(const Key&)>&,
                                               Clock::time_point);
  friend NoiseHandshake* NoiseConsumeResponse(const MessageHandshakeResponse&,
                                             NoiseStaticIdentity&, IndexTable&, Clock::time_point);
  void ClearLocked() REQUIRES(mu_);

  NoiseStaticIdentity& identity_;
  IndexTable& table_;
  Peer* const peer_;
  const Key remote_static_;

  mutable base::Mutex mu_ ACQUIRED_BEFORE(IndexTable::mu_);
  NoiseHandshakeState state_ GUARDED_BY(mu_) = NoiseHandshakeState::kZeroed;
  Key preshared_key_ GUARDED_BY(mu_){};
  Key precomputed_static_static_ GUARDED_BY(mu_){};
  bool static_static_ok_ GUARDED_BY(mu_) = false;
  Key ephemeral_private_ GUARDED_BY(mu_){};
  Key remote_ephemeral_ GUARDED_BY(mu_){};
  Hash hash_ GUARDED_BY(mu_){};
  Hash chaining_key_ GUARDED_BY(mu_){};
  uint32_t local_index_ GUARDED_BY(mu_) = 0;
  uint32_t remote_index_ GUARDED_BY(mu_) = 0;
  std::array<uint8_t, kTimestampLen> latest_timestamp_ GUARDED_BY(mu_){};
  std::optional<Clock::time_point> last_initiation_consumption_ GUARDED_BY(mu_);
};

// Authenticates an initiation addressed to identity. lookup maps the
// initiator's static public key to that peer's handshake (nullptr: unknown
// peer). Refuses replayed or old timestamps and initiations arriving faster
// than the flood limit. On success the handshake is in kConsumedInitiation
// and is returned; nullptr otherwise. MACs are checked before, by the cookie
// checker.
NoiseHandshake* NoiseConsumeInitiation(const MessageHandshakeInitiation& msg,
                                       NoiseStaticIdentity& identity,
                                       const std::function<NoiseHandshake*(const Key&)>& lookup,
                                       Clock::time_point now);

// Authenticates a response to one of our initiations, found by its receiver
// index in table. On success the handshake is in kConsumedResponse and is
// returned; nullptr otherwise.
NoiseHandshake* NoiseConsumeResponse(const MessageHandshakeResponse& msg,
                                     NoiseStaticIdentity& identity, IndexTable& table,
                                     Clock::time_point now);

}  // namespace ketctl::wg
