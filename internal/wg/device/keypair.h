// Session keys of one completed handshake (Keypair) and the three slots a
// peer keeps them in (Keypairs): current, previous and next.
//
// A Keypair is shared (std::shared_ptr) between the peer's slots, the index
// table (weakly) and packets in flight; it zeroes its keys and gives its
// index back to the table when the last owner drops it. The sending counter
// is atomic so encryption workers may reserve nonces concurrently; the
// replay window has its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "internal/base/mutex.h"
#include "internal/wg/device/crypto.h"
#include "internal/wg/device/messages.h"
#include "internal/wg/device/replay.h"

namespace ketctl::wg {

using Clock = std::chrono::steady_clock;
class IndexTable;

struct Keypair {
  Keypair() = default;
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;
  ~Keypair();

  Key sending_key{};
  Key receiving_key{};
  std::atomic<uint64_t> sending_counter{0};
  // A leaf: the replay check of one authenticated message holds it.
  base::Mutex receiving_mu;
  ReplayCounter receiving_counter GUARDED_BY(receiving_mu);
  Clock::time_point birthdate{};
  bool i_am_the_initiator = false;
  uint32_t local_index = 0;   // our index: peers put it in data messages to us
  uint32_t remote_index = 0;  // the peer's index: we put it in data messages
  // Cleared when the keypair must no longer be used (zeroed by timers,
  // counter exhausted).
  std::atomic<bool> sending_valid{false};
  std::atomic<bool> receiving_valid{false};
  // Where local_index is registered; the destructor removes it. May be null.
  IndexTable* index_table = nullptr;
};

// Reserves the next sending nonce. Empty when the keypair may no longer send:
// invalid, older than REJECT_AFTER_TIME, or out of nonces (REJECT_AFTER_MESSAGES).
std::optional<uint64_t> KeypairNextNonce(Keypair& kp, Clock::time_point now);

// Builds the data message for packet (padded to 16 within mtu, 0 = no
// limit) with the given nonce into out, which needs
// MessageDataLength(packet.size(), mtu) bytes. Returns the message length,
// 0 on failure.
std::size_t KeypairSeal(const Keypair& kp, uint64_t nonce, Bytes packet, std::size_t mtu,
                        std::span<uint8_t> out);

// Decrypts a data message addressed to kp into out (at least
// message.size() - 32 bytes). Returns the plaintext length (padding
// included) and the message's counter, or empty when the message is too
// short, the keypair cannot receive (invalid or older than
// REJECT_AFTER_TIME), or authentication fails. Replay is checked apart, by
// KeypairValidateCounter, after a successful decryption.
std::optional<std::size_t> KeypairOpen(const Keypair& kp, Bytes message, std::span<uint8_t> out,
                                       uint64_t* counter, Clock::time_point now);

// Records a counter of an authenticated message; false for a replay, a
// counter too far behind the window, or one past REJECT_AFTER_MESSAGES.
bool KeypairValidateCounter(Keypair& kp, uint64_t counter);

// Whether sending on this keypair should start a new handshake: the counter
// passed REKEY_AFTER_MESSAGES, or we initiated it and it is older than
// REKEY_AFTER_TIME.
bool KeypairShouldRekeyOnSend(const Keypair& kp, Clock::time_point now);
// Whether a packet received on this keypair should start a new handshake:
// we initiated it and it is older than REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT
// - REKEY_TIMEOUT, so it would otherwise expire before the peer rekeys.
bool KeypairShouldRekeyOnReceive(const Keypair& kp, Clock::time_point now);

// The IP packet length inside a decrypted payload, from its IPv4/IPv6 header
// (0 for a keepalive). Empty when the payload is not a well-formed IP packet
// whose stated length fits; the padding after that length is ignored.
std::optional<std::size_t> KeypairInnerPacketLength(Bytes plaintext);

// A peer's keypair slots. The initiator of a handshake starts sending on the
// new keypair at once (it becomes current); the responder keeps it as next
// until the first data message arrives on it, which confirms the handshake.
class Keypairs {
 public:
  Keypairs() = default;
  Keypairs(const Keypairs&) = delete;
  Keypairs& operator=(const Keypairs&) = delete;

  // Places a keypair fresh from a handshake into its slot.
  void Insert(std::shared_ptr<Keypair> kp);
  // Called after a data message authenticated on kp. When kp is next, it
  // becomes current (the old current becomes previous) and true is returned:
  // the caller should then send what waited for a confirmed session.
  bool ReceivedWith(const std::shared_ptr<Keypair>& kp);
  // Drops all three, zeroing their keys as the last references go.
  void Clear();
  // Stops sending on the current keypair (it still receives).
  void ExpireCurrentForSending();

  std::shared_ptr<Keypair> Current() const;
  std::shared_ptr<Keypair> Previous() const;
  std::shared_ptr<Keypair> Next() const;

 private:
  mutable base::Mutex mu_;
  std::shared_ptr<Keypair> current_ GUARDED_BY(mu_);
  std::shared_ptr<Keypair> previous_ GUARDED_BY(mu_);
  std::shared_ptr<Keypair> next_ GUARDED_BY(mu_);
};

}  // namespace ketctl::wg
