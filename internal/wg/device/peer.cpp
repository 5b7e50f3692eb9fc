/*
 * Brings one peer up and down, guards its endpoint, and feeds batches into its two in-order rings.
 * Start and Stop swap an atomic flag, so repeated calls change nothing. Each enqueue appends the
 * batch under the ring's lock, then hands it to the device for crypto.
 */
#include "internal/wg/device/peer.h"

#include <string>

#include "internal/wg/device/device.h"

namespace ketctl::wg {
namespace {

std::string ShortName(const Key& k) {
  const auto b64 = CryptoKeyToBase64(k);
  const std::string s(b64.data(), b64.size());
  // Base64 of a 32-byte key is 44 characters ending in =, so position 39 starts the last four
  // before it.
  return "peer(" + s.substr(0, 4) + "\u2026" + s.substr(39, 4) + ")";
}

}  // namespace

Peer::Peer(Device& device, const Key& public_key)
    : handshake(device.identity(), device.index_table(), this, public_key, Key{}),
      cookie_maker(public_key),
      device_(device),
      public_key_(public_key),
      name_(ShortName(public_key)) {}

Peer::~Peer() { CryptoZero(preshared_key); }

std::optional<Endpoint> Peer::endpoint() const {
  base::MutexLock lock(endpoint_mu_);
  return endpoint_;
}

void Peer::set_endpoint(const Endpoint& ep) {
  base::MutexLock lock(endpoint_mu_);
  endpoint_ = ep;
}

void Peer::Start() {
  if (running.exchange(true)) return;
  {
    base::MutexLock lock(handshake_send_mu_);
    last_sent_handshake_.reset();
  }
  device_.timers().Enable(*this, true);
}

void Peer::Stop() {
  if (!running.exchange(false)) return;
  device_.timers().Enable(*this, false);
  handshake.Clear();
  keypairs.Clear();
  DropStaged();
}

bool Peer::Idle() {
  base::MutexLock out(out_mu_);
  base::MutexLock in(in_mu_);
  return out_ring_.size == 0 && in_ring_.size == 0;
}

void Peer::EnqueueOutbound(Batch* b, CryptoHandoff how) {
  {
    base::MutexLock lock(out_mu_);
    out_ring_.PushBack(b);
  }
  // Handed over only once the ring holds it, so whoever finishes the crypto finds the batch in its
  // place.
  device_.QueueCrypto(b, how);
}

void Peer::EnqueueInbound(Batch* b, CryptoHandoff how) {
  {
    base::MutexLock lock(in_mu_);
    in_ring_.PushBack(b);
  }
  device_.QueueCrypto(b, how);
}

}  // namespace ketctl::wg
