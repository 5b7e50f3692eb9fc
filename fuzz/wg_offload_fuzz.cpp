// Arbitrary packets through the offloads' packet work. Joining sees what a
// peer sent once it decrypts (anything a peer chooses to seal), and cutting
// sees what the TUN device hands over with a virtio header: neither may
// read or write outside its buffers, every packet must leave in exactly one
// write, a joined write must add up to the length its header claims and be
// made only of packets whose checksums held, and no packet may pass an
// earlier one of its flow, inside one write or across writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "internal/wg/tun/offload.h"

namespace wg = ketctl::wg;

namespace {

constexpr std::size_t kMaxPacket = 1500;

using Packet = std::vector<std::uint8_t>;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// RFC 1071 word by word, big-endian: the reference, apart from the code
// under test.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += get16(p + i);
  if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  return sum;
}
std::uint16_t fold(std::uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}

// Where the IP header ends and which protocol follows, when the packet is
// IPv4 or IPv6 with room for its header; else false.
bool ipHeader(const Packet& b, bool& v6, std::size_t& ip_len, std::uint8_t& proto) {
  if (b.size() < 20) return false;
  v6 = b[0] >> 4 == 6;
  if (!v6 && b[0] >> 4 != 4) return false;
  ip_len = v6 ? 40 : std::size_t{b[0] & 0x0fu} * 4;
  proto = v6 ? b[6] : b[9];
  return ip_len >= 20 && ip_len <= b.size();
}

std::uint32_t pseudo(const Packet& b, bool v6, std::uint8_t proto, std::size_t l4_len) {
  const std::size_t src = v6 ? 8 : 12, alen = v6 ? 16 : 4;
  return sum16(b.data() + src, 2 * alen) + proto + static_cast<std::uint32_t>(l4_len >> 16) +
         static_cast<std::uint32_t>(l4_len & 0xffff);
}

// Makes the IPv4 header checksum and the TCP or UDP checksum hold, so that
// the fuzzer reaches joins at all.
void fixChecksums(Packet& b) {
  bool v6;
  std::size_t ip_len;
  std::uint8_t proto;
  if (!ipHeader(b, v6, ip_len, proto)) return;
  if (!v6) {
    b[10] = b[11] = 0;
    const std::uint16_t c = static_cast<std::uint16_t>(~fold(sum16(b.data(), ip_len)));
    b[10] = static_cast<std::uint8_t>(c >> 8);
    b[11] = static_cast<std::uint8_t>(c);
  }
  const std::size_t field = proto == 6 ? 16 : proto == 17 ? 6 : 0;
  if (field == 0 || ip_len + field + 2 > b.size()) return;
  std::uint8_t* l4 = b.data() + ip_len;
  const std::size_t l4_len = b.size() - ip_len;
  l4[field] = l4[field + 1] = 0;
  const std::uint16_t c = static_cast<std::uint16_t>(~fold(sum16(l4, l4_len, pseudo(b, v6, proto, l4_len))));
  l4[field] = static_cast<std::uint8_t>(c >> 8);
  l4[field + 1] = static_cast<std::uint8_t>(c);
}

// Whether the kernel, given the packet alone, would find its checksums
// good: the IPv4 header's, and the TCP or UDP one (a UDP datagram without
// one has nothing that could be checked).
bool checksumsHold(const Packet& b) {
  bool v6;
  std::size_t ip_len;
  std::uint8_t proto;
  if (!ipHeader(b, v6, ip_len, proto) || (proto != 6 && proto != 17)) return false;
  if (!v6 && fold(sum16(b.data(), ip_len)) != 0xffff) return false;
  const std::size_t l4_len = b.size() - ip_len;
  if (proto == 17 && (l4_len < 8 || get16(b.data() + ip_len + 6) == 0)) return false;
  return fold(sum16(b.data() + ip_len, l4_len, pseudo(b, v6, proto, l4_len))) == 0xffff;
}

// What a packet shows of its flow, read the plain way: addresses, the
// protocol (for IPv6 only TCP or UDP in the fixed header count, anything
// else may be an extension header), ports where the protocol has them and
// the packet is no later fragment.
struct Identity {
  bool known = false;
  bool v6 = false;
  const std::uint8_t* addrs = nullptr;
  int proto = -1;
  const std::uint8_t* ports = nullptr;
};

Identity identity(const Packet& b) {
  Identity id;
  if (b.size() < 20) return id;
  if (b[0] >> 4 == 4) {
    id.known = true;
    id.addrs = b.data() + 12;
    id.proto = b[9];
    const std::size_t ihl = std::size_t{b[0] & 0x0fu} * 4;
    if ((id.proto == 6 || id.proto == 17) && ihl >= 20 && ihl + 4 <= b.size() && (get16(b.data() + 6) & 0x1fff) == 0) {
      id.ports = b.data() + ihl;
    }
  } else if (b[0] >> 4 == 6 && b.size() >= 40) {
    id.known = id.v6 = true;
    id.addrs = b.data() + 8;
    if (b[6] == 6 || b[6] == 17) {
      id.proto = b[6];
      if (b.size() >= 44) id.ports = b.data() + 40;
    }
  }
  return id;
}

// Only packets that show they belong to different flows may pass each
// other.
bool provablyApart(const Packet& a, const Packet& b) {
  const Identity x = identity(a), y = identity(b);
  if (!x.known || !y.known) return false;
  if (x.v6 != y.v6) return true;
  if (std::memcmp(x.addrs, y.addrs, x.v6 ? 32 : 8) != 0) return true;
  if (x.proto >= 0 && y.proto >= 0 && x.proto != y.proto) return true;
  return x.ports != nullptr && y.ports != nullptr && std::memcmp(x.ports, y.ports, 4) != 0;
}

void Join(const std::uint8_t* data, std::size_t size, bool udp) {
  // Length-prefixed packets, each in a buffer of exactly its size so that a
  // read past it is caught. The prefix's top bit asks for the packet's
  // checksums to be made good first.
  std::vector<Packet> bufs;
  while (size >= 2 && bufs.size() < wg::kMaxCoalescePackets) {
    const std::size_t prefix = static_cast<std::size_t>(data[0]) << 8 | data[1];
    std::size_t len = (prefix & 0x7fff) % (kMaxPacket + 1);
    data += 2;
    size -= 2;
    len = std::min(len, size);
    bufs.emplace_back(data, data + len);
    if (prefix & 0x8000) fixChecksums(bufs.back());
    data += len;
    size -= len;
  }
  if (bufs.empty()) return;
  const std::vector<Packet> original = bufs;  // Finish rewrites heads
  std::vector<wg::PacketRef> pkts;
  for (auto& b : bufs) pkts.push_back({b.data(), b.size()});

  wg::Coalescer c;
  wg::CoalescedWrite writes[wg::kMaxCoalescePackets];
  const std::size_t nw = c.Plan(pkts, std::span(writes, pkts.size()), udp);
  if (nw > pkts.size()) std::abort();
  // Checksums checked beforehand, as the device's crypto workers check
  // them, give the same writes.
  {
    std::vector<wg::PacketRef> checked = pkts;
    for (auto& p : checked) p.sums = wg::CheckSums(p.data, p.size, udp);
    wg::Coalescer c2;
    wg::CoalescedWrite writes2[wg::kMaxCoalescePackets];
    if (c2.Plan(checked, std::span(writes2, checked.size()), udp) != nw) std::abort();
    for (std::size_t w = 0; w < nw; ++w) {
      if (writes2[w].head != writes[w].head || writes2[w].count != writes[w].count) std::abort();
      for (std::uint8_t m = writes[w].head; m != wg::Coalescer::kNoMember; m = c.next(m)) {
        if (c2.next(m) != c.next(m)) std::abort();
      }
    }
  }
  std::vector<int> seen(pkts.size(), 0);
  std::vector<std::size_t> order;  // packets in the order they reach the kernel
  for (std::size_t w = 0; w < nw; ++w) {
    const wg::CoalescedWrite& cw = writes[w];
    (void)wg::Coalescer::Finish(cw, pkts);
    std::size_t total = pkts[cw.head].size;
    std::size_t members = 0;
    std::size_t prev = cw.head;
    ++seen[cw.head];
    order.push_back(cw.head);
    for (std::uint8_t m = c.next(cw.head); m != wg::Coalescer::kNoMember; m = c.next(m)) {
      if (m >= pkts.size() || m <= prev) std::abort();  // members in the order they came
      if (pkts[m].size < cw.hdr_len) std::abort();
      total += pkts[m].size - cw.hdr_len;
      ++seen[m];
      order.push_back(m);
      prev = m;
      if (++members > pkts.size()) std::abort();
    }
    if (members + 1 != cw.count) std::abort();
    if (cw.count > 1 && total != cw.total) std::abort();
    // A joined write hides every member's checksums from the kernel.
    if (cw.count > 1) {
      if (!checksumsHold(original[cw.head])) std::abort();
      for (std::uint8_t m = c.next(cw.head); m != wg::Coalescer::kNoMember; m = c.next(m)) {
        if (!checksumsHold(original[m])) std::abort();
      }
    }
  }
  for (int s : seen) {
    if (s != 1) std::abort();
  }
  // Across writes: a packet that reaches the kernel before an earlier one
  // must show that it belongs to another flow.
  for (std::size_t x = 0; x < order.size(); ++x) {
    for (std::size_t y = x + 1; y < order.size(); ++y) {
      if (order[y] < order[x] && !provablyApart(original[order[x]], original[order[y]])) std::abort();
    }
  }
}

void Cut(const std::uint8_t* data, std::size_t size) {
  if (size < wg::kVirtioNetHdrLen) return;
  wg::VirtioNetHdr h;
  std::memcpy(&h, data, sizeof h);
  const std::vector<std::uint8_t> pkt(data + sizeof h, data + size);
  wg::GsoPlan plan;
  if (!wg::PlanGso(h, pkt, plan)) return;
  if (plan.segments == 0 || plan.hdr_len > pkt.size()) std::abort();
  const std::size_t room = plan.hdr_len == 0 ? pkt.size() : plan.hdr_len + plan.seg_size;
  std::vector<std::uint8_t> out(room);
  std::size_t payload = 0;
  for (std::size_t i = 0; i < plan.segments && i < 256; ++i) {
    const std::size_t n = wg::WriteSegment(h, plan, pkt, i, out.data());
    if (n > room) std::abort();
    payload += n - plan.hdr_len;
  }
  if (plan.hdr_len != 0 && plan.segments <= 256 && payload != pkt.size() - plan.hdr_len) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  switch (data[0] % 3) {
    case 0: Join(data + 1, size - 1, false); break;
    case 1: Join(data + 1, size - 1, true); break;
    default: Cut(data + 1, size - 1); break;
  }
  return 0;
}
