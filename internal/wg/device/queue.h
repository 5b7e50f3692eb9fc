// Packet batches and the bounded structures that move them between the
// device's threads.
//
// Every packet buffer of the device is made once, when the device is made:
// a BatchPool holds a fixed number of Batches, each with kBatchPackets
// slots of one size. A reader takes a Batch, fills it, hands it on; the
// last stage gives it back. When the pool is empty the reader waits, so the
// kernel's own queues (the TUN queue, the socket buffers) absorb or drop
// the excess: the device never grows. The queues hold at most as many
// entries as the pool has Batches, so pushing never blocks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/wg/conn/transport.h"
#include "internal/wg/device/keypair.h"
#include "internal/wg/device/messages.h"
#include "internal/wg/tun/offload.h"

namespace ketctl::wg {

class Peer;

inline constexpr std::size_t kBatchPackets = Transport::kBatchSize;

// Who hands a filled batch to the crypto stage, and so who seals or opens
// it (Device::QueueCrypto).
enum class CryptoHandoff {
  kQueue,       // not a reader (timers, handshakes): a crypto worker does it
  kReaderBusy,  // a reader with more packets waiting: a worker that waits
                // free takes it, else the reader does it itself
  kReaderIdle,  // a reader whose next read would wait: it does it itself
};

struct Packet {
  std::uint8_t* buf = nullptr;  // a slot of the pool (owned by whichever Batch holds it)
  std::size_t size = 0;         // outbound: plaintext length at buf + 16; then the message length
  std::uint64_t nonce = 0;      // outbound: reserved counter; inbound: the message's counter
  bool ok = false;              // set by the crypto worker
  PacketRef::Sums sums = PacketRef::Sums::kUnchecked;  // inbound: the plaintext's, for the TUN's joins
  Endpoint from;                // inbound: who sent it
};

struct Batch {
  enum class Kind { kOutbound, kInbound };
  Kind kind = Kind::kOutbound;
  Peer* peer = nullptr;
  std::shared_ptr<Keypair> keypair;
  std::size_t count = 0;
  std::size_t mtu = 0;  // outbound: padding limit at encryption time
  std::atomic<bool> done{false};
  Batch* next = nullptr;  // link in one BatchList at a time
  Packet packets[kBatchPackets];

  void Reset() {
    next = nullptr;
    peer = nullptr;
    keypair.reset();
    count = 0;
    done.store(false, std::memory_order_relaxed);
  }
};

// An intrusive FIFO of Batches (no allocation); the owner locks it.
struct BatchList {
  Batch* head = nullptr;
  Batch* tail = nullptr;
  std::size_t size = 0;

  void PushBack(Batch* b) {
    b->next = nullptr;
    if (tail != nullptr) tail->next = b;
    else head = b;
    tail = b;
    ++size;
  }
  Batch* PopFront() {
    Batch* b = head;
    if (b == nullptr) return nullptr;
    head = b->next;
    if (head == nullptr) tail = nullptr;
    b->next = nullptr;
    --size;
    return b;
  }
  // The head once its workers have finished it, else nullptr: batches leave
  // in the order they came, whatever order they were finished in.
  Batch* PopFrontIfDone() {
    if (head == nullptr || !head->done.load(std::memory_order_acquire)) return nullptr;
    return PopFront();
  }
};

class BatchPool {
 public:
  BatchPool(std::size_t batches, std::size_t slot_size);
  BatchPool(const BatchPool&) = delete;
  BatchPool& operator=(const BatchPool&) = delete;

  std::size_t slot_size() const { return slot_size_; }
  std::size_t capacity() const { return batches_.size(); }
  // Free Batches now.
  std::size_t available() const;
  // Waits for a free Batch; nullptr once Close was called.
  Batch* Get();
  // A free Batch if one is there now.
  Batch* TryGet();
  void Put(Batch* b);
  // Wakes every waiter for good (the device is closing).
  void Close();

 private:
  std::size_t slot_size_;
  std::unique_ptr<std::uint8_t[]> memory_;
  std::vector<std::unique_ptr<Batch>> batches_;
  mutable base::Mutex mu_;
  std::condition_variable cv_;
  std::vector<Batch*> free_ GUARDED_BY(mu_);
  std::size_t waiters_ GUARDED_BY(mu_) = 0;  // in Get's wait
  bool closed_ GUARDED_BY(mu_) = false;
};

// A bounded FIFO (a ring made once) with blocking Pop, closed once for good.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity), ring_(capacity) {}
  // False when full or closed (the caller drops or recycles).
  bool Push(const T& v) {
    bool wake = false;
    {
      base::MutexLock lock(mu_);
      if (closed_ || size_ >= capacity_) return false;
      ring_[(head_ + size_) % capacity_] = v;
      ++size_;
      // One item wakes one waiter, and none when nobody waits.
      wake = idle_.load(std::memory_order_relaxed) >= size_;
    }
    if (wake) cv_.notify_one();
    return true;
  }
  // Waits for an item; false once closed and empty.
  bool Pop(T& out) {
    base::MutexLock lock(mu_);
    if (!closed_ && size_ == 0) {
      idle_.fetch_add(1, std::memory_order_relaxed);
      while (!closed_ && size_ == 0) mu_.Wait(cv_);
      idle_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (size_ == 0) return false;
    out = ring_[head_];
    head_ = (head_ + 1) % capacity_;
    --size_;
    return true;
  }
  // Takes an item if there is one now.
  bool TryPop(T& out) {
    base::MutexLock lock(mu_);
    if (size_ == 0) return false;
    out = ring_[head_];
    head_ = (head_ + 1) % capacity_;
    --size_;
    return true;
  }
  std::size_t size() const {
    base::MutexLock lock(mu_);
    return size_;
  }
  std::size_t capacity() const { return capacity_; }
  // Consumers waiting in Pop now.
  std::size_t idle() const { return idle_.load(std::memory_order_relaxed); }
  // Whether an item pushed now would be taken at once by a consumer that
  // waits (one is idle for it after those queued before it). A hint: it
  // may have changed by the time the caller acts on it.
  bool TakesAtOnce() const {
    base::MutexLock lock(mu_);
    return idle_.load(std::memory_order_relaxed) > size_;
  }
  void Close() {
    {
      base::MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  mutable base::Mutex mu_;
  std::condition_variable cv_;
  const std::size_t capacity_;
  std::vector<T> ring_ GUARDED_BY(mu_);  // capacity_ items
  std::size_t head_ GUARDED_BY(mu_) = 0;
  std::size_t size_ GUARDED_BY(mu_) = 0;
  std::atomic<std::size_t> idle_{0};  // in Pop's wait; changed under mu_
  bool closed_ GUARDED_BY(mu_) = false;
};

// A received handshake message waiting for the handshake worker.
struct HandshakeMessage {
  std::uint8_t data[kMessageInitiationSize];
  std::size_t size = 0;
  Endpoint from;
};

}  // namespace ketctl::wg
