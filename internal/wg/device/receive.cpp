// The inbound path, from a UDP socket to the TUN interface:
//
//   socket --recvmmsg batch--> udp receiver (one per family)
//        handshake messages --copy--> handshake queue --> handshake worker
//                                 (cookie check, noise, response, session)
//        data messages --index table--> one Batch per keypair
//             --> peer's inbound ring (order) and crypto queue (any worker),
//                 or the receiver itself: always when no more datagrams
//                 wait, else when no worker waits for the batch
//   crypto worker (or the receiver): KeypairOpen each packet in place,
//        mark the batch done, FlushInbound: while the ring's head is done,
//        in order: replay check, session confirmation, roaming, allowed-IPs
//        source check, timers, then write the packets to TUN and give the
//        Batch back.
#include <fmt/format.h>

#include <cstring>

#include "internal/wg/device/batch_crypto.h"
#include "internal/wg/device/device.h"
#include "internal/wg/device/peer.h"

namespace ketctl::wg {

void OpenBatch(Batch* b) {
  const Keypair& kp = *b->keypair;
  const auto now = Clock::now();
  // Where the TUN joins segments, their checksums are checked here: each
  // packet is still in the cache from its decryption, and the work spreads
  // over the workers instead of waiting for the peer's flush.
  const TunOffload& offload = b->peer->device().tun().offload();
  for (std::size_t i = 0; i < b->count; ++i) {
    Packet& p = b->packets[i];
    std::uint64_t counter = 0;
    auto n = KeypairOpen(kp, Bytes(p.buf, p.size),
                         std::span<uint8_t>(p.buf + kMessageDataHeaderSize, p.size - kMessageDataHeaderSize),
                         &counter, now);
    p.ok = n.has_value();
    p.size = n.value_or(0);
    p.nonce = counter;
    p.sums = PacketRef::Sums::kUnchecked;
    if (p.ok && p.size > 0 && offload.tso) {
      const uint8_t* plain = p.buf + kMessageDataHeaderSize;
      if (auto len = KeypairInnerPacketLength(Bytes(plain, p.size)); len && *len > 0) {
        p.sums = CheckSums(plain, *len, offload.uso);
      }
    }
  }
}

void Peer::FlushInbound() {
  in_flush_asks_.fetch_add(1, std::memory_order_acq_rel);
  for (;;) {
    if (!in_flush_mu_.TryLock()) return;  // its holder goes round again for us
    in_flush_asks_.store(0, std::memory_order_relaxed);
    DrainInbound();
    in_flush_mu_.Unlock();
    if (in_flush_asks_.load(std::memory_order_acquire) == 0) return;
  }
}

void Peer::DrainInbound() {
  for (;;) {
    Batch* b;
    {
      base::MutexLock lock(in_mu_);
      b = in_ring_.PopFrontIfDone();
    }
    if (b == nullptr) return;
    const auto& kp = b->keypair;
    bool authenticated = false, data = false, confirmed = false;
    const Endpoint* last_from = nullptr;
    std::uint64_t bytes = 0;
    PacketRef out[kBatchPackets];
    std::size_t n_out = 0;
    AllowedIps::Memo sources(device_.allowed_ips());
    for (std::size_t i = 0; i < b->count && running.load(); ++i) {
      Packet& p = b->packets[i];
      if (!p.ok || !KeypairValidateCounter(*kp, p.nonce)) continue;
      authenticated = true;
      last_from = &p.from;
      bytes += p.size + kMessageDataMinSize;
      if (p.size == 0) continue;  // keepalive
      const uint8_t* plain = p.buf + kMessageDataHeaderSize;
      auto len = KeypairInnerPacketLength(Bytes(plain, p.size));
      if (!len || *len == 0) continue;
      if (sources.Src(Bytes(plain, *len)) != this) continue;
      data = true;
      out[n_out++] = {p.buf + kMessageDataHeaderSize, *len, p.sums};
    }
    // The session and the peer's address count from before the packets go
    // up: an answer read from the TUN straight after must leave on this
    // keypair (the peer may have dropped the one before) and to wherever
    // the peer's last authentic packet came from (roaming).
    if (authenticated) {
      confirmed = keypairs.ReceivedWith(kp);
      set_endpoint(*last_from);
    }
    // One go for the batch: the TUN joins what it can into super-packets.
    if (n_out > 0) {
      if (auto st = device_.tun_write(std::span<const PacketRef>(out, n_out)); !st) {
        if (!base::Is(st.error(), TunDevice::ErrClosed())) {
          device_.log().Errorf("Failed to write packets to TUN device: {}", st.error().message());
        }
      }
    }
    if (authenticated) {
      rx_bytes.fetch_add(bytes, std::memory_order_relaxed);
      TimersAnyAuthenticatedPacketReceived(*this);
      TimersAnyAuthenticatedPacketTraversal(*this);
      if (data) TimersDataReceived(*this);
      if (KeypairShouldRekeyOnReceive(*kp, Clock::now()) && !TimersTakeLastMinuteHandshake(*this)) {
        SendHandshakeInitiation(false);
      }
    }
    device_.pool().Put(b);
    if (confirmed) {
      // We answered this handshake; the peer's first data completes it.
      TimersHandshakeComplete(*this);
      SendStaged();
    }
  }
}

void Device::ProcessUdpBatch(Batch* b, CryptoHandoff how) {
  // Group data messages by keypair: the first keeps this batch, a few
  // others get batches of their own.
  constexpr std::size_t kMaxGroups = 8;
  std::shared_ptr<Keypair> kps[kMaxGroups];
  Peer* peers[kMaxGroups] = {};
  Batch* batches[kMaxGroups] = {};
  std::uint32_t indices[kMaxGroups] = {};
  std::size_t groups = 0, keep = 0;
  for (std::size_t i = 0; i < b->count; ++i) {
    Packet& p = b->packets[i];
    const MessageType type = MessageDetermineType(p.buf, p.size);
    if (type == MessageType::kInvalid) continue;
    if (type != MessageType::kData) {
      HandshakeMessage m;
      std::memcpy(m.data, p.buf, p.size);
      m.size = p.size;
      m.from = p.from;
      handshake_queue_.Push(m);  // a full queue drops: we are flooded
      continue;
    }
    MessageData hdr;
    std::memcpy(&hdr, p.buf, sizeof hdr);
    const std::uint32_t index = hdr.key_idx.get();
    std::size_t g = 0;
    while (g < groups && indices[g] != index) ++g;
    if (g == groups) {
      if (groups == kMaxGroups) continue;
      auto found = index_table_.LookupKeypair(index);
      if (!found || !found->first) continue;
      indices[g] = index;
      kps[g] = std::move(found->first);
      peers[g] = found->second;
      batches[g] = g == 0 ? b : pool_.TryGet();
      ++groups;
    }
    Batch* target = batches[g];
    if (target == nullptr) continue;
    std::size_t& slot = target == b ? keep : target->count;
    std::swap(target->packets[slot].buf, p.buf);
    target->packets[slot].size = p.size;
    target->packets[slot].from = p.from;
    ++slot;
  }
  if (groups == 0) {
    pool_.Put(b);
    return;
  }
  b->count = keep;
  for (std::size_t g = 0; g < groups; ++g) {
    Batch* target = batches[g];
    if (target == nullptr) continue;
    if (target->count == 0 || !peers[g]->running.load()) {
      pool_.Put(target);
      continue;
    }
    target->kind = Batch::Kind::kInbound;
    target->peer = peers[g];
    target->keypair = std::move(kps[g]);
    peers[g]->EnqueueInbound(target, how);
  }
}

void Device::RoutineReceive(Transport::Family family) {
  Datagram dgrams[kBatchPackets];
  Quiescence::Slot* slot = receiver_slots_[family];
  for (;;) {
    // No peer is held while waiting for a buffer or for datagrams.
    Quiescence::Offline(slot);
    Batch* b = pool_.Get();
    if (b == nullptr) return;
    for (std::size_t i = 0; i < kBatchPackets; ++i) dgrams[i].data = b->packets[i].buf;
    auto n = bind_->Receive(family, std::span<Datagram>(dgrams, kBatchPackets), pool_.slot_size());
    if (!n) {
      pool_.Put(b);
      return;  // closed (or broken): the bind's owner restarts us
    }
    quiescence_.Online(slot);
    // Receive may have reordered the buffers; the batch owns whatever it got.
    for (std::size_t i = 0; i < kBatchPackets; ++i) b->packets[i].buf = dgrams[i].data;
    for (std::size_t i = 0; i < *n; ++i) {
      b->packets[i].size = dgrams[i].size;
      b->packets[i].from = dgrams[i].from;
    }
    b->count = *n;
    ProcessUdpBatch(b, bind_->MoreWaiting(family) ? CryptoHandoff::kReaderBusy : CryptoHandoff::kReaderIdle);
  }
}

void Device::RoutineHandshake() {
  HandshakeMessage m;
  for (;;) {
    Quiescence::Offline(handshake_slot_);
    if (!handshake_queue_.Pop(m)) return;
    quiescence_.Online(handshake_slot_);
    HandleHandshakeMessage(m);
  }
}

void Device::HandleHandshakeMessage(const HandshakeMessage& m) {
  const auto now = Clock::now();
  const Bytes msg(m.data, m.size);
  const MessageType type = MessageDetermineType(m.data, m.size);
  if (type == MessageType::kHandshakeCookie) {
    MessageHandshakeCookie reply;
    std::memcpy(&reply, m.data, sizeof reply);
    auto entry = index_table_.LookupHandshake(reply.receiver_index.get());
    if (!entry || entry->peer == nullptr || !entry->peer->running.load()) return;
    entry->peer->cookie_maker.ConsumeReply(reply, now);
    return;
  }
  // Under load, make the sender prove its address with a cookie first.
  const bool under_load =
      load_.Update(handshake_queue_.size() >= handshake_queue_.capacity() / 8, now);
  const auto ip = m.from.IP();
  const auto state = cookie_checker_.Validate(msg, ip, m.from.Port(), under_load, now);
  if (state == CookieMacState::kInvalidMac) return;
  if (under_load) {
    if (state != CookieMacState::kValidMacWithCookie) {
      // Both messages carry the sender's index right after the type.
      Le32 le;
      std::memcpy(&le, m.data + 4, 4);
      const std::uint32_t sender = le.get();
      MessageHandshakeCookie reply{};
      if (!cookie_checker_.CreateReply(reply, msg, sender, ip, m.from.Port(), now)) {
        logger_->Errorf("Failed to create cookie reply: {}", "cookie could not be made");
        return;
      }
      // Best effort, like every reply under load: the peer retries.
      (void)bind_->Send(reinterpret_cast<const uint8_t*>(&reply), sizeof reply, m.from);
      return;
    }
    if (!rate_limiter_.Allow(ip, now)) return;
  }
  if (type == MessageType::kHandshakeInitiation) {
    MessageHandshakeInitiation init;
    std::memcpy(&init, m.data, sizeof init);
    NoiseHandshake* hs = NoiseConsumeInitiation(
        init, identity_, [this](const Key& k) { return LookupHandshakeByKey(k); }, now);
    if (hs == nullptr) return;
    Peer* peer = hs->peer();
    if (!peer->running.load()) return;
    peer->set_endpoint(m.from);
    TimersAnyAuthenticatedPacketTraversal(*peer);
    TimersAnyAuthenticatedPacketReceived(*peer);
    peer->SendHandshakeResponse();
    return;
  }
  if (type == MessageType::kHandshakeResponse) {
    MessageHandshakeResponse resp;
    std::memcpy(&resp, m.data, sizeof resp);
    NoiseHandshake* hs = NoiseConsumeResponse(resp, identity_, index_table_, now);
    if (hs == nullptr) return;
    Peer* peer = hs->peer();
    if (!peer->running.load()) return;
    peer->set_endpoint(m.from);
    TimersAnyAuthenticatedPacketTraversal(*peer);
    TimersAnyAuthenticatedPacketReceived(*peer);
    auto kp = hs->BeginSession(now);
    if (!kp) {
      logger_->Errorf("{} - Failed to derive keypair: {}", peer->name(), "invalid state for keypair derivation");
      return;
    }
    peer->keypairs.Insert(kp);
    TimersSessionDerived(*peer);
    TimersHandshakeComplete(*peer);
    // Confirm the session at once: staged packets, or else a keepalive.
    peer->SendKeepalive();
    return;
  }
  logger_->Error("Invalid packet ended up in the handshake queue");
}

}  // namespace ketctl::wg
