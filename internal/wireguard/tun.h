// A Linux TUN interface (IFF_TUN | IFF_NO_PI): layer-3 packets without any
// header of the driver's own. Created by name with an MTU, link left down,
// no address, not persistent: the interface disappears when Close drops
// the last descriptor. Read may run on one thread while Write runs on
// others; Close may come from any thread and wakes a blocked Read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ketctl::wireguard {

class Tun {
 public:
  // "CreateTUN(%q) failed; %s does not exist" when the driver's node is
  // missing, otherwise the system's own text.
  static base::Result<std::unique_ptr<Tun>> Create(std::string_view name, int mtu);
  Tun() = default;  // use Create
  ~Tun();
  Tun(const Tun&) = delete;
  Tun& operator=(const Tun&) = delete;

  const std::string& Name() const { return name_; }
  int Index() const { return ifindex_; }
  // The interface's MTU as the kernel has it now.
  base::Result<int> MTU() const;

  // Reads at least one and at most bufs.size() packets, each into
  // bufs[i] + offset with room for capacity - offset bytes; sizes[i] gets
  // its length. A packet that fills the room entirely is taken as
  // truncated and dropped. Returns the count, or ErrClosed() after Close.
  base::Result<std::size_t> Read(std::span<std::uint8_t* const> bufs, std::span<std::size_t> sizes,
                                 std::size_t capacity, std::size_t offset);
  // Writes one packet. A packet the kernel refuses (e.g. a bad header) is
  // an error for that packet only.
  base::Status Write(const std::uint8_t* packet, std::size_t size);

  // Waits until the interface's MTU changes and returns the new value, or
  // ErrClosed() after Close. Meant for one thread of the owner.
  base::Result<int> WaitMTUChange();

  // Closes the interface; a second call does nothing and reports no error.
  base::Status Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // The error of every operation after Close ("file already closed").
  static const base::Error& ErrClosed();

 private:
  std::string name_;
  int ifindex_ = 0;
  int fd_ = -1;
  int wake_fd_ = -1;     // eventfd: Close wakes Read and WaitMTUChange
  int netlink_fd_ = -1;  // RTMGRP_LINK listener for MTU changes
  int ctl_fd_ = -1;      // for interface ioctls in the interface's namespace
  int last_mtu_ = 0;
  std::atomic<bool> closed_{false};
  mutable std::shared_mutex io_mu_;  // shared by I/O, exclusive to close
};

}  // namespace ketctl::wireguard
