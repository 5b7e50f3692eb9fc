// Cryptokey routing: which peer owns which inner addresses. A binary trie
// per family answers the longest-prefix match for an outgoing packet's
// destination (which peer to encrypt for) and for a decrypted packet's
// source (was it allowed to come from that peer).
//
// Thread-safe: lookups take a shared lock, changes an exclusive one. The
// table holds Peer pointers without owning them; the device removes a peer's
// entries (RemoveByPeer) before the peer goes away.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "internal/base/mutex.h"
#include "internal/wg/conn/addr.h"

namespace ketctl::wg {

class Peer;  // defined by the device

class AllowedIps {
 public:
  AllowedIps();
  ~AllowedIps();
  AllowedIps(const AllowedIps&) = delete;
  AllowedIps& operator=(const AllowedIps&) = delete;

  // Maps prefix (host bits ignored) to peer, replacing any previous owner of
  // exactly that prefix. False for an unset family or a cidr too long.
  bool Insert(const IpPrefix& prefix, Peer* peer);
  // Removes exactly that prefix if peer owns it.
  bool Remove(const IpPrefix& prefix, Peer* peer);
  void RemoveByPeer(Peer* peer);
  void Clear();
  // Prefixes in the table, both families.
  std::size_t size() const;

  // The owner of the longest prefix containing addr, or nullptr. addr is 4
  // or 16 bytes.
  Peer* Lookup(std::span<const uint8_t> addr) const;
  Peer* Lookup(const IpAddress& addr) const { return Lookup(addr.span()); }
  // For an IP packet: the peer owning its destination (sending) or its
  // source (receiving); nullptr for anything but IPv4/IPv6.
  Peer* LookupDst(std::span<const uint8_t> packet) const;
  Peer* LookupSrc(std::span<const uint8_t> packet) const;

  // The lookups of one batch of packets, which mostly share one address:
  // the table is asked again only when the address changes. The answer is
  // as current as the batch's first lookup of that address; the caller holds
  // the batch's peers as it would hold any lookup's answer.
  class Memo {
   public:
    explicit Memo(const AllowedIps& table) : table_(table) {}
    Peer* Dst(std::span<const uint8_t> packet) { return lookup(AddressAt(packet, true)); }
    Peer* Src(std::span<const uint8_t> packet) { return lookup(AddressAt(packet, false)); }

   private:
    Peer* lookup(std::span<const uint8_t> addr);
    const AllowedIps& table_;
    uint8_t last_[16] = {};
    std::size_t last_len_ = 0;  // 0: nothing remembered
    Peer* last_peer_ = nullptr;
  };

  // Calls fn for every prefix of peer, IPv4 first, each family in address order.
  void WalkByPeer(Peer* peer, const std::function<void(const IpPrefix&)>& fn) const;

  struct Node;  // a trie node; opaque outside allowedips.cpp

 private:
  // An IP packet's destination (dst) or source address; empty for anything
  // but IPv4/IPv6.
  static std::span<const uint8_t> AddressAt(std::span<const uint8_t> packet, bool dst);

  mutable base::SharedMutex mu_;
  std::unique_ptr<Node> root4_ GUARDED_BY(mu_) PT_GUARDED_BY(mu_);
  std::unique_ptr<Node> root6_ GUARDED_BY(mu_) PT_GUARDED_BY(mu_);
  std::size_t size_ GUARDED_BY(mu_) = 0;
};

}  // namespace ketctl::wg
