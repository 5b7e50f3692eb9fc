/*
 * Parks threads on futex words and recycles a fixed set of packet batches. The constructor makes
 * every batch and buffer; Get and TryGet lend batches, Put returns them. The free list, waiter
 * count and closed flag share one mutex.
 */
#include "internal/wg/device/queue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ketctl::wg {

// The kernel compares the word with seen before sleeping, so a change made just beforehand is not
// slept through.
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  // EAGAIN (the word moved on), EINTR and spurious returns all send the
  // caller back to its condition.
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<std::uint32_t>& word, int n) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

BatchPool::BatchPool(std::size_t batches, std::size_t slot_size)
    : slot_size_(slot_size),
      memory_(std::make_unique_for_overwrite<std::uint8_t[]>(batches * kBatchPackets * slot_size)) {
  batches_.reserve(batches);
  free_.reserve(batches);
  for (std::size_t i = 0; i < batches; ++i) {
    auto b = std::make_unique<Batch>();
    for (std::size_t j = 0; j < kBatchPackets; ++j) {
      // With 4 packets per batch, batch 1's packet 2 would start at slot 6.
      b->packets[j].buf = memory_.get() + (i * kBatchPackets + j) * slot_size;
    }
    free_.push_back(b.get());
    batches_.push_back(std::move(b));
  }
}

Batch* BatchPool::Get() {
  base::MutexLock lock(mu_);
  if (!closed_ && free_.empty()) {
    ++waiters_;
    while (!closed_ && free_.empty()) mu_.Wait(cv_);
    --waiters_;
  }
  // Closing wins even when free batches remain.
  if (closed_) return nullptr;
  Batch* b = free_.back();
  free_.pop_back();
  return b;
}

Batch* BatchPool::TryGet() {
  base::MutexLock lock(mu_);
  if (closed_ || free_.empty()) return nullptr;
  Batch* b = free_.back();
  free_.pop_back();
  return b;
}

std::size_t BatchPool::available() const {
  base::MutexLock lock(mu_);
  return free_.size();
}

void BatchPool::Put(Batch* b) {
  // Runs before the lock, while the caller still owns the batch; kind, mtu and packet fields keep
  // their old values.
  b->Reset();
  bool wake = false;
  {
    base::MutexLock lock(mu_);
    free_.push_back(b);
    // One batch is for one waiter; without one, no wake-up call at all.
    wake = waiters_ >= free_.size();
  }
  if (wake) cv_.notify_one();
}

void BatchPool::Close() {
  {
    base::MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace ketctl::wg
