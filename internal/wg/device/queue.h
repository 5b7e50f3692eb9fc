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

// Parks and wakes the threads that wait on a word (the kernel's futex):
// a wait returns once the word differs from the value given, or
// spuriously; a wake of n makes at most n waiters return.
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen);
void FutexWake(std::atomic<std::uint32_t>& word, int n);

// A bounded FIFO (a ring made once) with blocking Pop, closed once for good.
// The lock covers only the ring's few stores, never a wait: a consumer that
// finds the ring empty registers as a sleeper and parks outside it, and a
// Push that finds a sleeper hands its item to that one, waking exactly it
// (one system call) with no lock for it to take again on the way out.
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
      // One item wakes one sleeper, and none when nobody sleeps.
      if (const std::size_t s = sleepers_.load(std::memory_order_relaxed); s > 0) {
        sleepers_.store(s - 1, std::memory_order_relaxed);
        wake_seq_.fetch_add(1, std::memory_order_release);
        wake = true;
      }
    }
    if (wake) FutexWake(wake_seq_, 1);
    return true;
  }
  // Waits for an item; false once closed and empty.
  bool Pop(T& out) {
    for (;;) {
      std::uint32_t seen;
      {
        base::MutexLock lock(mu_);
        if (size_ > 0) {
          out = ring_[head_];
          head_ = (head_ + 1) % capacity_;
          --size_;
          return true;
        }
        if (closed_) return false;
        sleepers_.store(sleepers_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        seen = wake_seq_.load(std::memory_order_relaxed);
      }
      // A Push since the registration has moved the word on: no wait then.
      FutexWait(wake_seq_, seen);
    }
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
  // Consumers parked with nothing handed to them yet.
  std::size_t idle() const { return sleepers_.load(std::memory_order_relaxed); }
  // Whether an item pushed now would be taken at once by a consumer that
  // waits. A hint, read without the lock: it may have changed by the time
  // the caller acts on it.
  bool TakesAtOnce() const { return sleepers_.load(std::memory_order_relaxed) > 0; }
  void Close() {
    {
      base::MutexLock lock(mu_);
      closed_ = true;
      sleepers_.store(0, std::memory_order_relaxed);
      wake_seq_.fetch_add(1, std::memory_order_release);
    }
    FutexWake(wake_seq_, INT32_MAX);
  }

 private:
  mutable base::Mutex mu_;
  const std::size_t capacity_;
  std::vector<T> ring_ GUARDED_BY(mu_);  // capacity_ items
  std::size_t head_ GUARDED_BY(mu_) = 0;
  std::size_t size_ GUARDED_BY(mu_) = 0;
  // Sleepers not yet handed an item; changed under mu_, read without it.
  std::atomic<std::size_t> sleepers_{0};
  std::atomic<std::uint32_t> wake_seq_{0};  // moved on for every hand-over
  bool closed_ GUARDED_BY(mu_) = false;
};

// A received handshake message waiting for the handshake worker.
struct HandshakeMessage {
  std::uint8_t data[kMessageInitiationSize];
  std::size_t size = 0;
  Endpoint from;
};

}  // namespace ketctl::wg
