/*
 * Stores each family's prefixes in a binary trie: the path from the root spells a prefix bit by
 * bit, and the node at its end holds the owner. Insert creates the missing nodes of a path, the
 * removals clear owners and prune what is left empty, and Lookup walks down keeping the last owner
 * it passed. Changes to the tries and to size_ happen under one exclusive lock, so readers see
 * them agree.
 */
#include "internal/wg/device/allowedips.h"

#include <cstring>

namespace ketctl::wg {

// One node per bit of a prefix: the child for a 0 bit and for a 1 bit, and
// the peer owning the prefix that ends here, if any.
struct AllowedIps::Node {
  std::unique_ptr<Node> child[2];
  Peer* peer = nullptr;
  bool empty() const { return peer == nullptr && !child[0] && !child[1]; }
};

namespace {

int Bit(std::span<const uint8_t> addr, unsigned i) { return (addr[i / 8] >> (7 - i % 8)) & 1; }

using NodePtr = std::unique_ptr<AllowedIps::Node>;

}  // namespace

AllowedIps::AllowedIps() : root4_(std::make_unique<Node>()), root6_(std::make_unique<Node>()) {}
AllowedIps::~AllowedIps() = default;

bool AllowedIps::Insert(const IpPrefix& prefix, Peer* peer) {
  const unsigned max = prefix.addr.is_v4() ? 32 : prefix.addr.is_v6() ? 128 : 0;
  if (max == 0 || prefix.cidr > max || peer == nullptr) return false;
  base::WriterLock lock(mu_);
  Node* n = prefix.addr.is_v4() ? root4_.get() : root6_.get();
  const auto addr = prefix.addr.span();
  for (unsigned i = 0; i < prefix.cidr; ++i) {
    auto& next = n->child[Bit(addr, i)];
    if (!next) next = std::make_unique<Node>();
    n = next.get();
  }
  if (n->peer == nullptr) ++size_;
  n->peer = peer;
  return true;
}

namespace {

// Clears the owner of the prefix (when it is peer) and prunes nodes left
// empty on the way back up.
bool RemoveAt(AllowedIps::Node* n, std::span<const uint8_t> addr, unsigned depth, unsigned cidr,
              Peer* peer) {
  if (depth == cidr) {
    if (n->peer != peer) return false;
    n->peer = nullptr;
    return true;
  }
  auto& next = n->child[Bit(addr, depth)];
  if (!next) return false;
  const bool removed = RemoveAt(next.get(), addr, depth + 1, cidr, peer);
  // Pruning stops at the first node that has an owner or another child, so shorter prefixes on the
  // path survive.
  if (removed && next->empty()) next.reset();
  return removed;
}

// Children go first, so a node whose subtree has just emptied can be freed in the same pass. n
// refers to the parent's slot, which the reset clears; the roots stay because other methods
// dereference them unchecked.
void RemovePeer(NodePtr& n, Peer* peer, bool is_root, std::size_t* removed) {
  for (auto& c : n->child) {
    if (c) RemovePeer(c, peer, false, removed);
  }
  if (n->peer == peer) {
    n->peer = nullptr;
    ++*removed;
  }
  if (!is_root && n->empty()) n.reset();
}

// Visiting a node before its children, and child 0 before child 1, yields address order. bits
// holds the path so far with zeros after it, so prefixes come out masked.
void Walk(const AllowedIps::Node* n, std::array<uint8_t, 16>& bits, unsigned depth, uint8_t family,
          Peer* peer, const std::function<void(const IpPrefix&)>& fn) {
  if (n->peer == peer) {
    IpPrefix p;
    p.addr.family = family;
    p.addr.bytes = bits;
    p.cidr = static_cast<uint8_t>(depth);
    fn(p);
  }
  for (int b = 0; b < 2; ++b) {
    if (!n->child[b]) continue;
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (depth % 8));
    if (b) bits[depth / 8] |= mask;
    Walk(n->child[b].get(), bits, depth + 1, family, peer, fn);
    // Restores the shared buffer; otherwise bits set below a 0 child would leak into prefixes
    // under its 1 sibling.
    if (b) bits[depth / 8] &= static_cast<uint8_t>(~mask);
  }
}
}  // namespace

bool AllowedIps::Remove(const IpPrefix& prefix, Peer* peer) {
  const unsigned max = prefix.addr.is_v4() ? 32 : prefix.addr.is_v6() ? 128 : 0;
  // A null peer would match ownerless inner nodes and lower size_ for a prefix that was never
  // there.
  if (max == 0 || prefix.cidr > max || peer == nullptr) return false;
  base::WriterLock lock(mu_);
  Node* root = prefix.addr.is_v4() ? root4_.get() : root6_.get();
  const bool removed = RemoveAt(root, prefix.addr.span(), 0, prefix.cidr, peer);
  if (removed) --size_;
  return removed;
}

void AllowedIps::RemoveByPeer(Peer* peer) {
  if (peer == nullptr) return;
  base::WriterLock lock(mu_);
  std::size_t removed = 0;
  RemovePeer(root4_, peer, true, &removed);
  RemovePeer(root6_, peer, true, &removed);
  size_ -= removed;
}

std::size_t AllowedIps::size() const {
  base::ReaderLock lock(mu_);
  return size_;
}

void AllowedIps::Clear() {
  base::WriterLock lock(mu_);
  root4_ = std::make_unique<Node>();
  root6_ = std::make_unique<Node>();
  size_ = 0;
}

Peer* AllowedIps::Lookup(std::span<const uint8_t> addr) const {
  const unsigned bits = addr.size() == 4 ? 32 : addr.size() == 16 ? 128 : 0;
  if (bits == 0) return nullptr;
  base::ReaderLock lock(mu_);
  const Node* n = bits == 32 ? root4_.get() : root6_.get();
  // The root's owner is the /0 entry, the fallback when nothing longer matches.
  Peer* best = n->peer;
  for (unsigned i = 0; i < bits; ++i) {
    n = n->child[Bit(addr, i)].get();
    if (n == nullptr) break;
    if (n->peer != nullptr) best = n->peer;
  }
  return best;
}

std::span<const uint8_t> AllowedIps::AddressAt(std::span<const uint8_t> packet, bool dst) {
  // The size test comes first, so packet[0] is not read from an empty span.
  if (packet.size() >= 20 && packet[0] >> 4 == 4) return packet.subspan(dst ? 16 : 12, 4);
  if (packet.size() >= 40 && packet[0] >> 4 == 6) return packet.subspan(dst ? 24 : 8, 16);
  return {};
}

Peer* AllowedIps::LookupDst(std::span<const uint8_t> packet) const {
  const auto addr = AddressAt(packet, true);
  return addr.empty() ? nullptr : Lookup(addr);
}

Peer* AllowedIps::LookupSrc(std::span<const uint8_t> packet) const {
  const auto addr = AddressAt(packet, false);
  return addr.empty() ? nullptr : Lookup(addr);
}

Peer* AllowedIps::Memo::lookup(std::span<const uint8_t> addr) {
  if (addr.empty()) return nullptr;
  // Comparing lengths first keeps the families apart; a remembered nullptr is an answer too.
  if (addr.size() == last_len_ && std::memcmp(addr.data(), last_, last_len_) == 0) return last_peer_;
  last_peer_ = table_.Lookup(addr);
  std::memcpy(last_, addr.data(), addr.size());
  last_len_ = addr.size();
  return last_peer_;
}

void AllowedIps::WalkByPeer(Peer* peer, const std::function<void(const IpPrefix&)>& fn) const {
  if (peer == nullptr) return;
  // fn runs under this shared lock, so it must not change the table.
  base::ReaderLock lock(mu_);
  std::array<uint8_t, 16> bits{};
  Walk(root4_.get(), bits, 0, 4, peer, fn);
  bits.fill(0);
  Walk(root6_.get(), bits, 0, 6, peer, fn);
}

}  // namespace ketctl::wg
