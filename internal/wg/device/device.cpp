#include "internal/wg/device/device.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <thread>

#include "internal/wg/device/batch_crypto.h"

namespace ketctl::wg {

namespace {

// Bounds of the device's memory: every packet buffer it will ever have.
// Eight batches of 64 packets (1 MiB at the usual MTU) keep both crypto
// workers busy beside the three readers that each hold one while they
// wait; sixteen measured no faster through iperf3 and cost 1 MiB more.
constexpr std::size_t kPoolBatches = 8;
constexpr std::size_t kHandshakeQueueSize = 128;

std::size_t SlotSizeFor(int mtu) {
  const std::size_t need = static_cast<std::size_t>(std::max(mtu, kDefaultMTU)) + kMessageDataMinSize +
                           kMessagePaddingMultiple + kMessageDataHeaderSize;
  return std::max<std::size_t>(2048, (need + 63) & ~std::size_t{63});
}

// The cores this process may run on (its affinity mask: taskset, a cpuset,
// procd's settings), not all the machine has: a worker beyond them only
// adds wake-ups and switches, since no two of them would run at once.
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::unique_ptr<Device> Device::Create(std::shared_ptr<TunDevice> tun, std::unique_ptr<Transport> bind,
                                       std::shared_ptr<Logger> logger) {
  int mtu = kDefaultMTU;
  if (auto m = tun->MTU(); m) {
    mtu = *m;
  } else {
    logger->Errorf("Trouble determining MTU, assuming default: {}", m.error().message());
  }
  auto d = std::make_unique<Device>(Key_{}, std::move(tun), std::move(bind), std::move(logger), SlotSizeFor(mtu));
  d->mtu_.store(mtu);
  // Every thread that reaches peers reports its quiescent points.
  d->tun_reader_slot_ = d->quiescence_.Register();
  d->handshake_slot_ = d->quiescence_.Register();
  for (auto& slot : d->receiver_slots_) slot = d->quiescence_.Register();
  d->timers_.Start(&d->quiescence_);
  const unsigned workers = UsableCores();
  for (unsigned i = 0; i < workers; ++i) {
    Quiescence::Slot* slot = d->quiescence_.Register();
    d->crypto_slots_.push_back(slot);
    d->crypto_workers_.emplace_back([p = d.get(), slot] { p->RoutineCryptoWorker(slot); });
  }
  d->handshake_worker_ = std::jthread([p = d.get()] { p->RoutineHandshake(); });
  d->mtu_watcher_ = std::jthread([p = d.get()] { p->RoutineMtuWatcher(); });
  d->tun_reader_ = std::jthread([p = d.get()] { p->RoutineTunReader(); });
  return d;
}

Device::Device(Key_, std::shared_ptr<TunDevice> tun, std::unique_ptr<Transport> bind,
               std::shared_ptr<Logger> logger, std::size_t slot_size)
    : tun_(std::move(tun)),
      logger_(std::move(logger)),
      bind_(std::move(bind)),
      pool_(kPoolBatches, slot_size),
      crypto_queue_(kPoolBatches),
      handshake_queue_(kHandshakeQueueSize) {}

Device::~Device() { Close(); }

void Device::QueueCrypto(Batch* b, CryptoHandoff how) {
  // A worker is worth its wake-up only when it works beside the reader:
  // the reader has more packets waiting, and a worker waits with nothing
  // queued before this batch, so it starts on it at once. A reader whose
  // next read would wait does the batch itself, as a worker would while
  // the reader sleeps, without the wake-up and the switches to it and back;
  // queued behind a busy worker, the batch would only wait. The peer's ring
  // keeps the order either way.
  const bool here = how == CryptoHandoff::kReaderIdle ||
                    (how == CryptoHandoff::kReaderBusy && !crypto_queue_.TakesAtOnce());
  if (here) {
    ProcessCryptoBatch(b);
    return;
  }
  if (!crypto_queue_.Push(b)) {
    // Only when closing; the ring still holds it, so mark it dropped.
    for (std::size_t i = 0; i < b->count; ++i) b->packets[i].ok = false;
    b->done.store(true, std::memory_order_release);
  }
}

void Device::ProcessCryptoBatch(Batch* b) {
  Peer* peer = b->peer;
  if (b->kind == Batch::Kind::kOutbound) {
    SealBatch(b);
    b->done.store(true, std::memory_order_release);
    peer->FlushOutbound();
  } else {
    OpenBatch(b);
    b->done.store(true, std::memory_order_release);
    peer->FlushInbound();
  }
}

NoiseHandshake* Device::LookupHandshakeByKey(const Key& public_key) {
  base::ReaderLock lock(peers_mu_);
  auto it = peers_.find(public_key);
  return it == peers_.end() ? nullptr : &it->second->handshake;
}

void Device::RoutineCryptoWorker(Quiescence::Slot* slot) {
  Batch* b = nullptr;
  // A batch waiting in the queue is also in its peer's ring, which keeps
  // the peer from being freed; the worker itself holds none while it waits.
  for (;;) {
    Quiescence::Offline(slot);
    if (!crypto_queue_.Pop(b)) return;
    quiescence_.Online(slot);
    ProcessCryptoBatch(b);
  }
}

void Device::RoutineMtuWatcher() {
  for (;;) {
    auto m = tun_->WaitMTUChange();
    if (!m) {
      if (!base::Is(m.error(), TunDevice::ErrClosed())) {
        logger_->Errorf("Failed to load updated MTU of device: {}", m.error().message());
      }
      return;
    }
    if (*m < 0) {
      logger_->Errorf("MTU not updated to negative value: {}", *m);
      continue;
    }
    mtu_.store(*m);
  }
}

void Device::StartReceivers() {
  for (int f : {Transport::kV4, Transport::kV6}) {
    if (bind_->IsOpen(static_cast<Transport::Family>(f))) {
      receivers_[f] = std::jthread([this, f] { RoutineReceive(static_cast<Transport::Family>(f)); });
    }
  }
}

void Device::StopReceivers() {
  if (auto st = bind_->Close(); !st) logger_->Errorf("Bind close failed: {}", st.error().message());
  for (auto& t : receivers_) {
    if (t.joinable()) t.join();
  }
}

base::Status Device::Up() {
  base::MutexLock lock(ipc_mu_);
  if (closed_.load()) return base::Fail("device closed");
  if (up_.load()) return {};
  return UpLocked();
}

base::Status Device::UpLocked() {
  auto port = bind_->Open(listen_port_);
  if (!port) {
    logger_->Errorf("Unable to update bind: {}", port.error().message());
    return base::Fail(port.error());
  }
  bound_port_ = *port;
  // Unmarked, the tunnel's own packets could be routed into the tunnel.
  if (fwmark_ != 0) {
    if (auto st = bind_->SetMark(fwmark_); !st) {
      logger_->Errorf("Unable to update bind: {}", st.error().message());
      if (auto closed = bind_->Close(); !closed) logger_->Errorf("Bind close failed: {}", closed.error().message());
      return base::Fail(st.error());
    }
  }
  StartReceivers();
  up_.store(true);
  base::ReaderLock plock(peers_mu_);
  for (auto& [key, peer] : peers_) {
    peer->Start();
    if (peer->persistent_keepalive_interval.load() > 0) peer->SendKeepalive();
  }
  return {};
}

base::Status Device::Down() {
  base::MutexLock lock(ipc_mu_);
  if (up_.load()) DownLocked();
  return {};
}

void Device::DownLocked() {
  up_.store(false);
  StopReceivers();
  base::ReaderLock plock(peers_mu_);
  for (auto& [key, peer] : peers_) peer->Stop();
}

void Device::Shutdown() {
  base::MutexLock close_lock(close_mu_);
  if (closed_.exchange(true)) return;
  stopping_.store(true);
  {
    base::MutexLock lock(ipc_mu_);
    up_.store(false);
    if (auto st = tun_->Close(); !st) logger_->Errorf("TUN close failed: {}", st.error().message());
    if (auto st = bind_->Close(); !st) logger_->Errorf("Bind close failed: {}", st.error().message());
    base::ReaderLock plock(peers_mu_);
    for (auto& [key, peer] : peers_) peer->running.store(false);
  }
  pool_.Close();
  crypto_queue_.Close();
  handshake_queue_.Close();
  timers_.Stop();
  closed_cv_.notify_all();
}

void Device::Close() {
  Shutdown();
  base::MutexLock join_lock(join_mu_);
  const auto self = std::this_thread::get_id();
  auto join = [&](std::jthread& t) {
    if (t.joinable() && t.get_id() != self) t.join();
  };
  join(tun_reader_);
  join(mtu_watcher_);
  join(handshake_worker_);
  for (auto& t : crypto_workers_) join(t);
  for (auto& t : receivers_) join(t);
  base::MutexLock lock(ipc_mu_);
  base::WriterLock plock(peers_mu_);
  for (auto& [key, peer] : peers_) {
    peer->Stop();
    allowed_ips_.RemoveByPeer(peer.get());
  }
}

void Device::Wait() {
  base::MutexLock lock(close_mu_);
  while (!closed_.load()) close_mu_.Wait(closed_cv_);
}

std::uint16_t Device::ListenPort() const {
  base::MutexLock lock(ipc_mu_);
  return ListenPortLocked();
}

std::uint16_t Device::ListenPortLocked() const {
  return up_.load() ? bound_port_ : listen_port_;
}

Peer* Device::NewPeerLocked(const Key& public_key) {
  auto peer = std::make_unique<Peer>(*this, public_key);
  Peer* p = peer.get();
  {
    base::WriterLock lock(peers_mu_);
    peers_.emplace(public_key, std::move(peer));
  }
  timers_.Add(p);
  if (up_.load()) p->Start();
  return p;
}

void Device::RemovePeerLocked(const Key& public_key) {
  std::unique_ptr<Peer> peer;
  {
    base::WriterLock lock(peers_mu_);
    auto it = peers_.find(public_key);
    if (it == peers_.end()) return;
    peer = std::move(it->second);
    peers_.erase(it);
  }
  allowed_ips_.RemoveByPeer(peer.get());
  peer->Stop();
  timers_.Remove(peer.get());
  // Threads may still hold its address (a batch in flight, a timer firing):
  // it waits until all of them have moved on (FreeRetiredLocked).
  retired_.push_back(Retired{std::move(peer), quiescence_.Advance(), false});
}

// A retired peer goes in two steps. Once every thread has passed the epoch
// of its removal, nobody can look it up or queue new work for it; its
// batches already in flight then drain. When its rings are empty a second
// epoch is taken, so that a worker still finishing its last batch is
// waited for as well, and then it is freed.
void Device::FreeRetiredLocked() {
  std::erase_if(retired_, [this](Retired& r) {
    if (!quiescence_.Passed(r.epoch)) return false;
    if (!r.peer->Idle() || index_table_.References(r.peer.get())) return false;
    if (r.drained) {
      r.peer->DropStaged();
      return true;
    }
    r.drained = true;
    r.epoch = quiescence_.Advance();
    return false;
  });
}

std::size_t Device::RetiredPeers() {
  base::MutexLock lock(ipc_mu_);
  FreeRetiredLocked();
  return retired_.size();
}

void Device::RemoveAllPeersLocked() {
  std::vector<Key> keys;
  {
    base::ReaderLock lock(peers_mu_);
    for (auto& [key, peer] : peers_) keys.push_back(key);
  }
  for (const Key& k : keys) RemovePeerLocked(k);
}

void Device::SetPrivateKeyLocked(const Key& key) {
  auto old = identity_.PrivateKey();
  const bool same = old ? *old == key : CryptoIsZero(key);
  if (old) CryptoZero(*old);  // the copy goes before anything else can
  if (same) return;
  identity_.Set(key);
  const auto pub = identity_.PublicKey();
  cookie_checker_.Init(pub);
  // A peer with our own public key cannot be talked to.
  if (pub) RemovePeerLocked(*pub);
  base::ReaderLock lock(peers_mu_);
  for (auto& [k, peer] : peers_) {
    peer->handshake.Precompute();
    peer->keypairs.ExpireCurrentForSending();
  }
}

base::Status Device::IpcSet(std::string_view text) {
  auto set = UapiParseSet(text);
  if (!set) {
    logger_->Error(set.error().message());
    return base::Fail(set.error());
  }
  auto st = IpcSetOperation(*set);
  if (!st) logger_->Error(st.error().message());
  return st;
}

base::Status Device::IpcSetOperation(const UapiSet& set) {
  base::MutexLock lock(ipc_mu_);
  // A closing device must not open sockets or start threads again.
  if (closed_.load()) return base::Fail(UapiError(kUapiErrorIo, base::Error("device closed")));
  FreeRetiredLocked();
  // All or nothing: the whole operation is checked against the limits, and
  // the only steps that can fail (the socket's mark and port) come first
  // and are undone on failure, before anything else has changed.
  {
    UapiDeviceCounts counts;
    base::ReaderLock plock(peers_mu_);
    counts.peers = peers_.size();
    counts.allowed_ips = allowed_ips_.size();
    counts.has_peer = [this](const Key& k) {
      peers_mu_.AssertReaderHeld();  // called by UapiCheckLimits just below
      return peers_.contains(k);
    };
    if (auto st = UapiCheckLimits(set, counts, UapiLimits{kMaxPeers, kMaxAllowedIps}); !st) return st;
  }
  const std::uint32_t old_fwmark = fwmark_;
  if (set.fwmark) {
    fwmark_ = *set.fwmark;
    if (up_.load()) {
      if (auto st = bind_->SetMark(fwmark_); !st) {
        fwmark_ = old_fwmark;
        (void)bind_->SetMark(old_fwmark);  // best effort: the update's own error is reported
        return base::Fail(UapiError(kUapiErrorPortInUse, base::Wrap("failed to update fwmark", st.error())));
      }
    } else {
      (void)bind_->SetMark(fwmark_);  // no open sockets: only remembered, cannot fail
    }
  }
  if (set.listen_port) {
    const std::uint16_t old_port = listen_port_;
    listen_port_ = *set.listen_port;
    if (up_.load() && listen_port_ != bound_port_) {
      StopReceivers();
      auto port = bind_->Open(listen_port_);
      if (!port) {
        // Back to the port and mark in use before; the old sockets are
        // gone, so they are opened again.
        listen_port_ = old_port;
        fwmark_ = old_fwmark;
        (void)bind_->SetMark(old_fwmark);  // no open sockets: only remembered, cannot fail
        if (bind_->Open(bound_port_)) StartReceivers();
        return base::Fail(UapiError(kUapiErrorPortInUse, base::Wrap("failed to set listen_port", port.error())));
      }
      bound_port_ = *port;
      StartReceivers();
    }
  }
  if (set.private_key) SetPrivateKeyLocked(*set.private_key);
  if (set.replace_peers) RemoveAllPeersLocked();
  const auto own = identity_.PublicKey();
  for (const UapiPeer& op : set.peers) {
    if (own && *own == op.public_key) continue;  // ourselves: nothing to do
    Peer* peer = nullptr;
    {
      base::ReaderLock plock(peers_mu_);
      auto it = peers_.find(op.public_key);
      if (it != peers_.end()) peer = it->second.get();
    }
    if (op.remove) {
      if (peer != nullptr) RemovePeerLocked(op.public_key);
      continue;
    }
    if (peer == nullptr) {
      if (op.update_only) continue;
      peer = NewPeerLocked(op.public_key);
    }
    if (op.preshared_key) {
      peer->preshared_key = *op.preshared_key;
      peer->handshake.SetPresharedKey(*op.preshared_key);
    }
    if (op.endpoint) peer->set_endpoint(Endpoint::From(*op.endpoint));
    if (op.replace_allowed_ips) allowed_ips_.RemoveByPeer(peer);
    for (const IpPrefix& prefix : op.allowed_ips) allowed_ips_.Insert(prefix, peer);
    if (op.persistent_keepalive_interval) {
      const auto old = peer->persistent_keepalive_interval.exchange(*op.persistent_keepalive_interval);
      // Turning it on while up sends the first keepalive now.
      if (old == 0 && *op.persistent_keepalive_interval > 0 && up_.load()) peer->SendKeepalive();
    }
  }
  return {};
}

std::vector<Device::PeerTraffic> Device::Traffic() {
  std::vector<PeerTraffic> out;
  base::ReaderLock plock(peers_mu_);
  out.reserve(peers_.size());
  for (auto& [key, peer] : peers_) {
    PeerTraffic t;
    if (auto ep = peer->endpoint()) t.endpoint = ep->ToString();
    t.last_handshake_unix_nano = peer->last_handshake_unix_nano.load();
    t.rx_bytes = peer->rx_bytes.load();
    t.tx_bytes = peer->tx_bytes.load();
    out.push_back(std::move(t));
  }
  return out;
}

std::string Device::IpcGet() {
  UapiDeviceSnapshot snap;
  {
    base::MutexLock lock(ipc_mu_);
    snap.private_key = identity_.PrivateKey();
    snap.listen_port = ListenPortLocked();
    snap.fwmark = fwmark_;
    base::ReaderLock plock(peers_mu_);
    // Room for every peer up front: a vector that grows would free copies
    // of the preshared keys unwiped.
    snap.peers.reserve(peers_.size());
    for (auto& [key, peer] : peers_) {
      UapiPeerSnapshot p;
      p.public_key = key;
      p.preshared_key = peer->preshared_key;
      if (auto ep = peer->endpoint()) p.endpoint = ep->ToIp();
      const std::int64_t ns = peer->last_handshake_unix_nano.load();
      p.last_handshake_time_sec = ns / 1000000000;
      p.last_handshake_time_nsec = ns % 1000000000;
      p.tx_bytes = peer->tx_bytes.load();
      p.rx_bytes = peer->rx_bytes.load();
      p.persistent_keepalive_interval = peer->persistent_keepalive_interval.load();
      allowed_ips_.WalkByPeer(peer.get(), [&](const IpPrefix& prefix) { p.allowed_ips.push_back(prefix); });
      snap.peers.push_back(std::move(p));
    }
  }
  return UapiFormatGet(snap);
}

}  // namespace ketctl::wg
