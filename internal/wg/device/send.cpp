// The outbound path, from the TUN interface to a peer's endpoint:
//
//   TUN --read batch--> tun reader --LookupDst--> one Batch per peer
//        --Stage--> peer's staged list (waits here for a session)
//        --SendStaged: nonces reserved--> peer's outbound ring (order)
//                                    \--> crypto queue (any worker), or
//                                         the tun reader itself: always
//                                         when no more packets wait, else
//                                         when no worker waits for it
//   crypto worker (or the tun reader): KeypairSeal each packet in place,
//        mark the batch done, FlushOutbound: while the ring's head is done,
//        sendmmsg it to the peer's endpoint and give the Batch back.
//
// Handshake initiations and the peer's keepalives are sent from here too;
// a keepalive is an empty packet that takes the same path as data.
#include <fmt/format.h>

#include <cstring>

#include "internal/wg/device/batch_crypto.h"
#include "internal/wg/device/device.h"
#include "internal/wg/device/peer.h"

namespace ketctl::wg {
namespace {

const base::Error& ErrNoEndpoint() {
  static const base::Error e("no known endpoint for peer");
  return e;
}

}  // namespace

void Peer::SendHandshakeInitiation(bool is_retry) {
  if (!running.load()) return;
  if (!is_retry) TimersResetHandshakeAttempts(*this);
  const auto now = Clock::now();
  {
    base::MutexLock lock(handshake_send_mu_);
    if (last_sent_handshake_ && now - *last_sent_handshake_ < kRekeyTimeout) return;
    last_sent_handshake_ = now;
  }
  MessageHandshakeInitiation msg{};
  if (!handshake.CreateInitiation(msg)) {
    // Without a private key of our own there is nothing to initiate with.
    if (!device_.identity().has_identity()) return;
    device_.log().Errorf("{} - Failed to create initiation message: {}", name_,
                         "handshake state could not be made");
    return;
  }
  cookie_maker.AddMacs(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&msg), sizeof msg), now);
  TimersAnyAuthenticatedPacketTraversal(*this);
  TimersAnyAuthenticatedPacketSent(*this);
  const auto ep = endpoint();
  base::Status st = ep ? device_.bind().Send(reinterpret_cast<const uint8_t*>(&msg), sizeof msg, *ep)
                       : base::Status(base::Fail(ErrNoEndpoint()));
  if (!st) device_.log().Errorf("{} - Failed to send handshake initiation: {}", name_, st.error().message());
  TimersHandshakeInitiated(*this);
}

void Peer::SendHandshakeResponse() {
  const auto now = Clock::now();
  {
    base::MutexLock lock(handshake_send_mu_);
    last_sent_handshake_ = now;
  }
  MessageHandshakeResponse msg{};
  if (!handshake.CreateResponse(msg)) {
    device_.log().Errorf("{} - Failed to create response message: {}", name_,
                         "handshake state could not be made");
    return;
  }
  cookie_maker.AddMacs(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&msg), sizeof msg), now);
  auto kp = handshake.BeginSession(now);
  if (!kp) {
    device_.log().Errorf("{} - Failed to derive keypair: {}", name_, "invalid state for keypair derivation");
    return;
  }
  keypairs.Insert(kp);
  TimersSessionDerived(*this);
  TimersAnyAuthenticatedPacketTraversal(*this);
  TimersAnyAuthenticatedPacketSent(*this);
  const auto ep = endpoint();
  base::Status st = ep ? device_.bind().Send(reinterpret_cast<const uint8_t*>(&msg), sizeof msg, *ep)
                       : base::Status(base::Fail(ErrNoEndpoint()));
  if (!st) device_.log().Errorf("{} - Failed to send handshake response: {}", name_, st.error().message());
}

void Peer::Stage(Batch* b) {
  Batch* dropped = nullptr;
  {
    base::MutexLock lock(staged_mu_);
    staged_.PushBack(b);
    if (staged_.size > kMaxStagedBatches) dropped = staged_.PopFront();
  }
  if (dropped != nullptr) device_.pool().Put(dropped);
}

void Peer::DropStaged() {
  BatchList all;
  {
    base::MutexLock lock(staged_mu_);
    all = std::exchange(staged_, {});
  }
  while (Batch* b = all.PopFront()) device_.pool().Put(b);
}

void Peer::SendKeepalive() {
  {
    base::MutexLock lock(staged_mu_);
    if (staged_.size > 0) {
      // Waiting packets confirm the session as well as a keepalive would.
    } else if (Batch* b = device_.pool().TryGet()) {
      b->count = 1;
      b->packets[0].size = 0;
      staged_.PushBack(b);
    }
  }
  SendStaged();
}

void Peer::SendStaged(CryptoHandoff how) {
  if (!running.load()) {
    DropStaged();
    return;
  }
  const auto now = Clock::now();
  auto kp = keypairs.Current();
  if (!kp || !kp->sending_valid.load(std::memory_order_acquire) || now - kp->birthdate >= kRejectAfterTime) {
    // Staged batches come back only once a handshake completes, and its
    // answer needs a free batch to be received in: several peers waiting
    // at once must not hold the whole pool.
    if (device_.pool().available() == 0) {
      Batch* dropped = nullptr;
      {
        base::MutexLock lock(staged_mu_);
        dropped = staged_.PopFront();
      }
      if (dropped != nullptr) device_.pool().Put(dropped);
    }
    SendHandshakeInitiation(false);
    return;
  }
  BatchList all;
  {
    base::MutexLock lock(staged_mu_);
    all = std::exchange(staged_, {});
  }
  const std::size_t mtu = device_.mtu();
  while (Batch* b = all.PopFront()) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < b->count; ++i) {
      auto nonce = KeypairNextNonce(*kp, now);
      if (!nonce) break;
      b->packets[i].nonce = *nonce;
      ++n;
    }
    if (n == 0) {
      // The keypair ran out under us: keep the packets for the next session.
      {
        base::MutexLock lock(staged_mu_);
        staged_.PushBack(b);
        while (Batch* rest = all.PopFront()) staged_.PushBack(rest);
      }
      SendHandshakeInitiation(false);
      return;
    }
    b->count = n;
    b->kind = Batch::Kind::kOutbound;
    b->peer = this;
    b->keypair = kp;
    b->mtu = mtu;
    EnqueueOutbound(b, how);
  }
  if (KeypairShouldRekeyOnSend(*kp, now)) SendHandshakeInitiation(false);
}

void Peer::FlushOutbound() {
  out_flush_asks_.fetch_add(1, std::memory_order_acq_rel);
  for (;;) {
    if (!out_flush_mu_.TryLock()) return;  // its holder goes round again for us
    out_flush_asks_.store(0, std::memory_order_relaxed);
    DrainOutbound();
    out_flush_mu_.Unlock();
    if (out_flush_asks_.load(std::memory_order_acquire) == 0) return;
  }
}

void Peer::DrainOutbound() {
  for (;;) {
    Batch* b;
    {
      base::MutexLock lock(out_mu_);
      b = out_ring_.PopFrontIfDone();
    }
    if (b == nullptr) return;
    const auto ep = endpoint();
    Datagram dgrams[kBatchPackets];
    std::size_t n = 0, bytes = 0;
    bool data = false;
    for (std::size_t i = 0; i < b->count; ++i) {
      const Packet& p = b->packets[i];
      if (!p.ok) continue;
      dgrams[n].data = p.buf;
      dgrams[n].size = p.size;
      bytes += p.size;
      data = data || p.size > kMessageDataMinSize;
      ++n;
    }
    if (n > 0 && running.load()) {
      base::Status st = ep ? device_.bind().Send(std::span<const Datagram>(dgrams, n), *ep)
                           : base::Status(base::Fail(ErrNoEndpoint()));
      if (st) {
        tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
        TimersAnyAuthenticatedPacketTraversal(*this);
        TimersAnyAuthenticatedPacketSent(*this);
        if (data) TimersDataSent(*this);
      } else if (!base::Is(st.error(), Transport::ErrClosed())) {
        device_.log().Errorf("{} - Failed to send data packets: {}", name_, st.error().message());
      }
    }
    device_.pool().Put(b);
  }
}

void SealBatch(Batch* b) {
  const Keypair& kp = *b->keypair;
  for (std::size_t i = 0; i < b->count; ++i) {
    Packet& p = b->packets[i];
    const std::size_t cap = b->peer->device().pool().slot_size();
    const std::size_t len = KeypairSeal(kp, p.nonce, Bytes(p.buf + kMessageDataHeaderSize, p.size), b->mtu,
                                        std::span<uint8_t>(p.buf, cap));
    p.ok = len != 0;
    p.size = len;
  }
}

void Device::ProcessTunBatch(Batch* b, CryptoHandoff how) {
  if (!IsUp()) {
    pool_.Put(b);
    return;
  }
  // Group by peer: the first peer keeps this batch, up to a few others get
  // batches of their own (packets for more peers in one read are dropped).
  constexpr std::size_t kMaxGroups = 8;
  Peer* peers[kMaxGroups] = {};
  Batch* batches[kMaxGroups] = {};
  std::size_t groups = 0;
  std::size_t keep = 0;
  AllowedIps::Memo routes(allowed_ips_);
  for (std::size_t i = 0; i < b->count; ++i) {
    Packet& p = b->packets[i];
    Peer* peer = routes.Dst(Bytes(p.buf + kMessageDataHeaderSize, p.size));
    if (peer == nullptr) continue;
    std::size_t g = 0;
    while (g < groups && peers[g] != peer) ++g;
    if (g == groups) {
      if (groups == kMaxGroups) continue;
      peers[g] = peer;
      batches[g] = g == 0 ? b : pool_.TryGet();
      ++groups;
    }
    Batch* target = batches[g];
    if (target == nullptr) continue;
    std::size_t& slot = target == b ? keep : target->count;
    std::swap(target->packets[slot].buf, p.buf);
    target->packets[slot].size = p.size;
    ++slot;
  }
  // The first packet with a peer opens group 0 in b itself, so any group
  // means b keeps at least that packet.
  if (groups == 0) {
    pool_.Put(b);
    return;
  }
  b->count = keep;
  for (std::size_t g = 0; g < groups; ++g) {
    Batch* target = batches[g];
    if (target == nullptr) continue;
    if (!peers[g]->running.load()) {
      pool_.Put(target);
      continue;
    }
    peers[g]->Stage(target);
    peers[g]->SendStaged(how);
  }
}

void Device::RoutineTunReader() {
  std::uint8_t* bufs[kBatchPackets];
  std::size_t sizes[kBatchPackets];
  for (;;) {
    // No peer is held while waiting for a buffer or for packets.
    Quiescence::Offline(tun_reader_slot_);
    Batch* b = pool_.Get();
    if (b == nullptr) return;
    for (std::size_t i = 0; i < kBatchPackets; ++i) bufs[i] = b->packets[i].buf;
    // Leave room after the packet for padding and the tag.
    const std::size_t cap = pool_.slot_size() - kAuthTagLen - kMessagePaddingMultiple;
    auto n = tun_->Read(std::span<std::uint8_t* const>(bufs, kBatchPackets),
                        std::span<std::size_t>(sizes, kBatchPackets), cap, kMessageDataHeaderSize);
    if (!n) {
      pool_.Put(b);
      if (!base::Is(n.error(), TunDevice::ErrClosed()) && !stopping_.load()) {
        logger_->Errorf("Failed to read packet from TUN device: {}", n.error().message());
      }
      // The TUN device is gone: the device cannot work without it. Whoever
      // owns the device joins this thread in its Close.
      if (!stopping_.load()) Shutdown();
      return;
    }
    quiescence_.Online(tun_reader_slot_);
    b->count = *n;
    for (std::size_t i = 0; i < *n; ++i) b->packets[i].size = sizes[i];
    ProcessTunBatch(b, tun_->MoreWaiting() ? CryptoHandoff::kReaderBusy : CryptoHandoff::kReaderIdle);
  }
}

}  // namespace ketctl::wg
