/*
 * Routes datagrams between in-memory binds: Send passes a batch to the network, which finds the
 * attached bind whose endpoint equals the destination and copies the batch into its queue, where
 * Receive waits. The network's mutex guards the list of binds, the counters and each bind's
 * local_; a bind's own mutex guards its open flag, mark and queue. Where both are held, the
 * network's is taken first.
 */
#include "internal/wg/conn/testing/fake_bind.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace ketctl::wg::testing {

std::size_t FakeNetwork::delivered() const {
  std::lock_guard lock(mu_);
  return delivered_;
}

std::size_t FakeNetwork::lost() const {
  std::lock_guard lock(mu_);
  return lost_;
}

std::uint16_t FakeNetwork::Attach(FakeBind* b, std::uint16_t port) {
  std::lock_guard lock(mu_);
  const IpAddress addr = b->local_.ToIp().addr;
  // The same port on another address is no clash, and b never clashes with itself.
  auto taken = [&](std::uint16_t p) {
    for (const FakeBind* o : binds_) {
      if (o != b && o->local_.Port() == p && o->local_.ToIp().addr == addr) return true;
    }
    return false;
  };
  if (port == 0) {
    // next_port_ wraps from 65535 to 0, and 0 is skipped because it means failure to the caller.
    do {
      port = next_port_++;
    } while (port == 0 || taken(port));
  } else if (taken(port)) {
    return 0;
  }
  b->local_ = Endpoint::From(IpEndpoint{addr, port});
  if (std::find(binds_.begin(), binds_.end(), b) == binds_.end()) binds_.push_back(b);
  return port;
}

void FakeNetwork::Detach(FakeBind* b) {
  std::lock_guard lock(mu_);
  std::erase(binds_, b);
}

void FakeNetwork::Deliver(const Endpoint& from, std::span<const Datagram> packets, const Endpoint& to) {
  std::lock_guard lock(mu_);
  for (FakeBind* b : binds_) {
    if (b->local_ == to) {
      // Holding mu_ across this call keeps b alive: its destructor has to get through Detach,
      // which needs the same lock.
      b->Enqueue(from, packets);
      delivered_ += packets.size();
      return;
    }
  }
  lost_ += packets.size();
}

FakeBind::FakeBind(std::shared_ptr<FakeNetwork> net, const IpAddress& address)
    : net_(std::move(net)),
      family_(address.is_v6() ? kV6 : kV4),
      local_(Endpoint::From(IpEndpoint{address, 0})) {}

FakeBind::~FakeBind() { (void)Close(); }  // nothing can fail

Endpoint FakeBind::local() const {
  std::lock_guard lock(net_->mu_);
  return local_;
}

std::uint32_t FakeBind::mark() const {
  std::lock_guard lock(mu_);
  return mark_;
}

base::Result<std::uint16_t> FakeBind::Open(std::uint16_t port) {
  (void)Close();  // nothing can fail
  // Attach takes the network's lock, so it runs before mu_ is taken; the other way round could
  // deadlock with Deliver calling Enqueue.
  const std::uint16_t got = net_->Attach(this, port);
  if (got == 0) {
    return base::Fail(base::Error::FromErrno(
        std::string(family_ == kV6 ? "listen udp6 :" : "listen udp4 :") + std::to_string(port) + ": bind",
        EADDRINUSE));
  }
  std::lock_guard lock(mu_);
  open_ = true;
  return got;
}

base::Status FakeBind::Close() {
  // Detaching first means no Deliver can still reach this bind, so the queue stays empty once
  // cleared.
  net_->Detach(this);
  {
    std::lock_guard lock(mu_);
    open_ = false;
    queue_.clear();
  }
  cv_.notify_all();
  return {};
}

bool FakeBind::IsOpen(Family f) const {
  std::lock_guard lock(mu_);
  return open_ && f == family_;
}

base::Status FakeBind::SetMark(std::uint32_t mark) {
  std::lock_guard lock(mu_);
  mark_ = mark;
  return {};
}

void FakeBind::Enqueue(const Endpoint& from, std::span<const Datagram> packets) {
  {
    std::lock_guard lock(mu_);
    if (!open_) return;
    // The bytes are copied, so the sender may reuse its buffers as soon as Send returns.
    for (const Datagram& d : packets) queue_.push_back(Received{{d.data, d.data + d.size}, from});
  }
  cv_.notify_all();
}

base::Result<std::size_t> FakeBind::Receive(Family f, std::span<Datagram> out, std::size_t capacity) {
  std::unique_lock lock(mu_);
  if (f != family_) return base::Fail(ErrClosed());
  std::size_t n = 0;
  // If every queued datagram was too long, n is still 0 and the wait starts again.
  while (n == 0) {
    cv_.wait(lock, [&] { return !queue_.empty() || !open_; });
    if (!open_) return base::Fail(ErrClosed());
    while (n < out.size() && !queue_.empty()) {
      Received& r = queue_.front();
      if (r.data.size() <= capacity) {  // a longer one is cut by the kernel: dropped here
        std::copy(r.data.begin(), r.data.end(), out[n].data);
        out[n].size = r.data.size();
        out[n].from = r.from;
        ++n;
      }
      queue_.pop_front();
    }
  }
  // With three datagrams queued and room for two, this call returns 2 and sets the flag.
  more_waiting_[f] = !queue_.empty();
  return n;
}

base::Status FakeBind::Send(std::span<const Datagram> packets, const Endpoint& ep) {
  {
    std::lock_guard lock(mu_);
    if (!open_) return base::Fail(ErrClosed());
  }
  // mu_ is released by now: a bind sending to its own endpoint locks it again in Enqueue. A lost
  // datagram still counts as a successful send.
  net_->Deliver(local(), packets, ep);
  return {};
}

}  // namespace ketctl::wg::testing
