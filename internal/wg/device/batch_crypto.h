// The crypto stage's work on one whole batch, in place: what a crypto
// worker (or a reader doing its own batch) runs before the peer's ring is
// flushed (Device::ProcessCryptoBatch).
#pragma once

#include "internal/wg/device/queue.h"

namespace ketctl::wg {

// Encrypts every packet of an outbound batch with its keypair and nonce,
// padded up to b->mtu; a packet that cannot be sealed is marked not ok
// (send.cpp).
void SealBatch(Batch* b);
// Decrypts every packet of an inbound batch and records its counter; a
// packet that fails authentication is marked not ok (receive.cpp).
void OpenBatch(Batch* b);

}  // namespace ketctl::wg
