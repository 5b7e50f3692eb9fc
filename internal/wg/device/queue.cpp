/*
 * Lends out a fixed set of batches: the constructor carves one allocation into packet slots, and
 * Get and Put move batches through a free list under mu_.
 */
#include "internal/wg/device/queue.h"

namespace ketctl::wg {

BatchPool::BatchPool(std::size_t batches, std::size_t slot_size)
    : slot_size_(slot_size),
      memory_(std::make_unique_for_overwrite<std::uint8_t[]>(batches * kBatchPackets * slot_size)) {
  batches_.reserve(batches);
  free_.reserve(batches);
  for (std::size_t i = 0; i < batches; ++i) {
    auto b = std::make_unique<Batch>();
    for (std::size_t j = 0; j < kBatchPackets; ++j) {
      // Packet 2 of batch 1 gets slot kBatchPackets + 2.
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
  // Done before locking, since dropping the keypair may run its destructor; packets keep their
  // buf.
  b->Reset();
  bool wake = false;
  {
    base::MutexLock lock(mu_);
    // With two threads still counted as waiting, the Puts that make 1 and 2 free each notify; one
    // that makes 3 does not.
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
