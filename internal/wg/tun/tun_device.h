// What the device needs of its TUN side: packets read and written in
// batches, the MTU and its changes, and closing. The real one is Tun
// (tun.h); tests use the in-memory TUN of tun/testing/fake_tun.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "internal/wg/tun/offload.h"

namespace ketctl::wg {

// What the TUN device was opened with.
struct TunOffload {
  bool vnet_hdr = false;  // a virtio_net_hdr precedes every packet
  bool tso = false;       // TCP super-packets (TUN_F_TSO4|TUN_F_TSO6)
  bool uso = false;       // UDP super-packets (TUN_F_USO4|TUN_F_USO6)
};

// Every call works on a whole batch, so a TUN device costs one virtual
// call per batch, never one per packet. Read runs on one thread, Write on
// any; Close may come from any thread and wakes Read and WaitMTUChange,
// which then see ErrClosed().
class TunDevice {
 public:
  virtual ~TunDevice() = default;

  // The interface's MTU now.
  virtual base::Result<int> MTU() const = 0;
  // Reads at least one and at most bufs.size() packets, each into
  // bufs[i] + offset with room for capacity - offset bytes; sizes[i] gets
  // its length. Returns the count. One reader at a time.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t* const> bufs, std::span<std::size_t> sizes,
                                         std::size_t capacity, std::size_t offset) = 0;
  // Whether the last Read may have left packets waiting. The reader's own.
  virtual bool MoreWaiting() const = 0;
  // Writes packets in their order within each flow; their headers may be
  // rewritten. Returns the first error; the other packets are written
  // regardless.
  virtual base::Status Write(std::span<const PacketRef> packets) = 0;
  // Waits until the MTU changes and returns the new value. Meant for one
  // thread of the owner.
  virtual base::Result<int> WaitMTUChange() = 0;
  // A second call does nothing and reports no error.
  virtual base::Status Close() = 0;
  virtual const TunOffload& offload() const = 0;

  // The error of every operation after Close ("file already closed").
  static const base::Error& ErrClosed();

 protected:
  TunDevice() = default;
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;
};

}  // namespace ketctl::wg
