// A Linux TUN interface (IFF_TUN | IFF_NO_PI): layer-3 packets. Where the
// kernel allows, it is opened with IFF_VNET_HDR and TCP (and UDP)
// segmentation offloads: reads then return super-packets of up to 64 KiB,
// which Read cuts into ordinary packets, and Write joins consecutive TCP
// segments of one flow into super-packets again (offload.h). Without them
// every read and write is one plain packet. Created by name with an MTU, link left down,
// no address, not persistent: the interface disappears when Close drops
// the last descriptor. Read may run on one thread while Write runs on
// others; Close may come from any thread and wakes a blocked Read.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/mutex.h"
#include "internal/wg/tun/offload.h"
#include "internal/wg/tun/tun_device.h"

namespace ketctl::wg {

// The offload flags to ask TUNSETOFFLOAD for: set_offload runs the ioctl
// with the given flags and returns 0 or an errno. Asks for checksum and TCP
// (and UDP, if wanted) segmentation; a kernel without USO refuses it with
// EINVAL, so we ask again without. Returns the flags accepted (0 when every
// request was refused).
template <typename SetOffload>
unsigned ProbeTunOffload(bool tso, bool uso, SetOffload&& set_offload);

class Tun final : public TunDevice {
 public:
  // "CreateTUN(\"kettun\") failed; /dev/net/tun does not exist" when the driver's node is
  // missing, otherwise the system's own text.
  // The offloads come from OffloadSwitches::FromEnv().
  static base::Result<std::unique_ptr<Tun>> Create(std::string_view name, int mtu);
  static base::Result<std::unique_ptr<Tun>> Create(std::string_view name, int mtu, const OffloadSwitches& want);
  Tun() = default;  // use Create
  ~Tun() override;

  const std::string& Name() const { return name_; }
  int Index() const { return ifindex_; }
  // The interface's MTU as the kernel has it now.
  base::Result<int> MTU() const override;

  // Reads at least one and at most bufs.size() packets, each into
  // bufs[i] + offset with room for capacity - offset bytes; sizes[i] gets
  // its length. A packet that fills the room entirely is taken as
  // truncated and dropped. The segments of a super-packet that do not fit
  // in bufs come first in the next call. Returns the count, or ErrClosed()
  // after Close. One reader at a time.
  base::Result<std::size_t> Read(std::span<std::uint8_t* const> bufs, std::span<std::size_t> sizes,
                                 std::size_t capacity, std::size_t offset) override;
  // Whether the last Read may have left packets waiting: it stopped with
  // bufs full, not because the queue was empty. The reader's own.
  bool MoreWaiting() const override { return more_waiting_; }
  // Writes one packet. A packet the kernel refuses (e.g. a bad header) is
  // an error for that packet only.
  base::Status Write(const std::uint8_t* packet, std::size_t size);
  // Writes packets in their order within each flow, joining TCP segments
  // where the device takes super-packets; their headers may be rewritten.
  // Returns the first error; the other packets are written regardless.
  base::Status Write(std::span<const PacketRef> packets) override;
  const TunOffload& offload() const override { return offload_; }

  // Waits until the interface's MTU changes and returns the new value, or
  // ErrClosed() after Close. Meant for one thread of the owner.
  base::Result<int> WaitMTUChange() override;

  // Closes the interface; a second call does nothing and reports no error.
  base::Status Close() override;
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::string name_;
  int ifindex_ = 0;
  base::UniqueFd fd_ GUARDED_BY(io_mu_);
  base::EventFd wake_;         // Close wakes Read and WaitMTUChange
  base::UniqueFd netlink_fd_ GUARDED_BY(io_mu_);  // RTMGRP_LINK listener for MTU changes
  base::UniqueFd ctl_fd_ GUARDED_BY(io_mu_);      // for interface ioctls in the interface's namespace
  int last_mtu_ = 0;
  TunOffload offload_;

  // With a virtio header: a read lands in the caller's slot and, past its
  // room, in big_ + room, so a super-packet is moved to big_ in one piece
  // and cut from there; what did not fit the last call's slots waits here.
  static constexpr std::size_t kMaxRead = 65535 + kVirtioNetHdrLen;
  std::unique_ptr<std::uint8_t[]> big_;
  VirtioNetHdr pending_hdr_;
  GsoPlan pending_plan_;
  std::size_t pending_len_ = 0;
  std::size_t pending_next_ = 0;  // next segment to hand out
  bool more_waiting_ = false;
  base::Status WaitWritable() REQUIRES_SHARED(io_mu_);
  base::Status WriteVec(const ::iovec* iov, int n) REQUIRES_SHARED(io_mu_);
  std::atomic<bool> closed_{false};
  mutable base::SharedMutex io_mu_;  // shared by I/O, exclusive to close
};

template <typename SetOffload>
unsigned ProbeTunOffload(bool tso, bool uso, SetOffload&& set_offload) {
  constexpr unsigned kCsum = 0x01, kTso4 = 0x02, kTso6 = 0x04, kUso4 = 0x20, kUso6 = 0x40;
  if (!tso && !uso) return 0;
  unsigned flags = kCsum | (tso ? kTso4 | kTso6 : 0u);
  if (uso) {
    if (set_offload(flags | kUso4 | kUso6) == 0) return flags | kUso4 | kUso6;
    if (!tso) return 0;
  }
  return set_offload(flags) == 0 ? flags : 0;
}

}  // namespace ketctl::wg
