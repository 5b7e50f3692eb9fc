#include "internal/wg/tun/offload.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ketctl::wg {
namespace {

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpAck = 0x10;
constexpr std::uint8_t kTcpCwr = 0x80;
constexpr std::size_t kTcpCsumOffset = 16;
constexpr std::size_t kUdpCsumOffset = 6;
constexpr std::size_t kIpv6HdrLen = 40;

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void store32(std::uint8_t* p, std::uint32_t v) {
  store16(p, static_cast<std::uint16_t>(v >> 16));
  store16(p + 2, static_cast<std::uint16_t>(v));
}
void storeChecksum(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

// Address bytes of the pseudo-header: offset and length in the IP header.
std::size_t srcOffset(bool v6) { return v6 ? 8 : 12; }
std::size_t addrLen(bool v6) { return v6 ? 16 : 4; }

void fixIpv4Checksum(std::uint8_t* ip, std::size_t ip_len) {
  ip[10] = ip[11] = 0;
  storeChecksum(ip + 10, static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(ip, ip_len, 0))));
}

// Sets the IP header's length fields for an IP packet of total bytes.
void setIpLength(std::uint8_t* ip, std::size_t ip_len, bool v6, std::size_t total) {
  if (v6) {
    store16(ip + 4, static_cast<std::uint16_t>(total - kIpv6HdrLen));
  } else {
    store16(ip + 2, static_cast<std::uint16_t>(total));
    fixIpv4Checksum(ip, ip_len);
  }
}

// The pseudo-header's words but the addresses.
std::uint64_t lengthProtoSum(std::uint8_t proto, std::size_t len) {
  const auto l = static_cast<std::uint32_t>(len);
  return std::uint64_t{htons(static_cast<std::uint16_t>(l >> 16))} + htons(static_cast<std::uint16_t>(l)) + htons(proto);
}

std::uint64_t pseudoSum(const std::uint8_t* ip, bool v6, std::uint8_t proto, std::size_t l4_len) {
  const std::uint8_t* src = ip + srcOffset(v6);
  return PseudoHeaderSum(src, src + addrLen(v6), addrLen(v6), proto, l4_len);
}

// The bulk of ChecksumAdd and CopyAndChecksum: whole 32-byte strides from
// p, advancing p (and dst) and n past them; with copy, each stride is also
// stored at dst. 32-bit halves of 64-bit words: 2^16 = 1 (mod 0xffff), so
// wider words fold to the same 16-bit sum, and a 64-bit lane cannot carry
// out for any packet size. Two lanes of two words each, written with vector
// types so that the compiler keeps them in SIMD registers (SSE2, NEON):
// this runs over every byte cut from a super-packet or joined into one.
template <bool copy>
std::uint64_t sumStrides(const std::uint8_t*& p, std::uint8_t*& dst, std::size_t& n) {
  using Lanes = std::uint64_t __attribute__((vector_size(16)));
  constexpr Lanes kLow = {0xffffffff, 0xffffffff};
  Lanes a = {0, 0}, b = {0, 0};
  while (n >= 32) {
    Lanes x, y;
    std::memcpy(&x, p, 16);
    std::memcpy(&y, p + 16, 16);
    if constexpr (copy) {
      std::memcpy(dst, &x, 16);
      std::memcpy(dst + 16, &y, 16);
      dst += 32;
    }
    a += (x & kLow) + (x >> 32);
    b += (y & kLow) + (y >> 32);
    p += 32;
    n -= 32;
  }
  a += b;
  return a[0] + a[1];
}

}  // namespace

OffloadSwitches OffloadSwitches::Parse(std::string_view list) {
  OffloadSwitches s;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view word = list.substr(0, comma);
    if (word == "no-tso") s.tso = false;
    if (word == "no-uso") s.uso = false;
    if (word == "no-gro") s.gro = false;
    if (word == "no-vnet") s.vnet = false;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return s;
}

OffloadSwitches OffloadSwitches::FromEnv() {
  const char* v = std::getenv("KETCTL_OFFLOAD");
  return Parse(v == nullptr ? std::string_view() : std::string_view(v));
}

std::uint64_t ChecksumAdd(const std::uint8_t* p, std::size_t n, std::uint64_t sum) {
  std::uint8_t* no_copy = nullptr;
  sum += sumStrides<false>(p, no_copy, n);
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    sum += (v & 0xffffffff) + (v >> 32);
    p += 8;
    n -= 8;
  }
  while (n >= 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    sum += v;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    const std::uint8_t last[2] = {p[0], 0};
    std::uint16_t v;
    std::memcpy(&v, last, 2);
    sum += v;
  }
  return sum;
}

std::uint16_t ChecksumFold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint64_t PseudoHeaderSum(const std::uint8_t* src, const std::uint8_t* dst, std::size_t addr_len,
                              std::uint8_t proto, std::size_t len) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < addr_len; i += 4) {
    std::uint32_t a, b;
    std::memcpy(&a, src + i, 4);
    std::memcpy(&b, dst + i, 4);
    sum += std::uint64_t{a} + b;
  }
  // The length and protocol as the words they are in memory (network
  // order), without building them in a buffer that is read back at once.
  return sum + lengthProtoSum(proto, len);
}

std::uint64_t CopyAndChecksum(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::uint64_t sum) {
  // Summed as the bytes go through the registers on their way to dst: the
  // segment is not read a second time.
  sum += sumStrides<true>(src, dst, n);
  // The tail is summed from src: dst's bytes, just stored, would be read
  // back before the stores have retired.
  std::memcpy(dst, src, n);
  return ChecksumAdd(src, n, sum);
}

bool CompleteChecksum(const VirtioNetHdr& h, std::span<std::uint8_t> pkt) {
  if ((h.flags & VirtioNetHdr::kNeedsCsum) == 0) return true;
  const std::size_t start = h.csum_start, field = start + h.csum_offset;
  if (start >= pkt.size() || field + 2 > pkt.size()) return false;
  // The field holds the pseudo-header's sum already.
  auto c = static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(pkt.data() + start, pkt.size() - start, 0)));
  if (c == 0 && h.csum_offset == kUdpCsumOffset) c = 0xffff;  // 0 means "none" for UDP
  storeChecksum(pkt.data() + field, c);
  return true;
}

bool PlanGso(const VirtioNetHdr& h, std::span<const std::uint8_t> pkt, GsoPlan& plan) {
  plan = {};
  if (pkt.empty()) return false;
  const int version = pkt[0] >> 4;
  if (version != 4 && version != 6) return false;
  plan.v6 = version == 6;
  const std::uint8_t type = h.gso_type & ~VirtioNetHdr::kGsoEcn;
  if (type == VirtioNetHdr::kGsoNone) {
    plan.segments = 1;
    plan.seg_size = pkt.size();
    if (h.flags & VirtioNetHdr::kNeedsCsum) {
      return h.csum_start < pkt.size() && std::size_t{h.csum_start} + h.csum_offset + 2 <= pkt.size();
    }
    return true;
  }
  if (type == VirtioNetHdr::kGsoTcpV4 && plan.v6) return false;
  if (type == VirtioNetHdr::kGsoTcpV6 && !plan.v6) return false;
  if (type != VirtioNetHdr::kGsoTcpV4 && type != VirtioNetHdr::kGsoTcpV6 && type != VirtioNetHdr::kGsoUdpL4) {
    return false;
  }
  plan.tcp = type != VirtioNetHdr::kGsoUdpL4;
  // The L4 header starts where the checksum does.
  plan.ip_len = h.csum_start;
  if (plan.v6 ? plan.ip_len < kIpv6HdrLen : plan.ip_len != std::size_t{pkt[0] & 0x0fu} * 4 || plan.ip_len < 20) {
    return false;
  }
  if (!plan.v6 && pkt.size() >= 20 && pkt[9] != (plan.tcp ? kProtoTcp : kProtoUdp)) return false;
  std::size_t l4_len = 8;
  if (plan.tcp) {
    if (plan.ip_len + 20 > pkt.size()) return false;
    l4_len = std::size_t{pkt[plan.ip_len + 12]} / 16 * 4;
    if (l4_len < 20) return false;
  }
  plan.hdr_len = plan.ip_len + l4_len;
  if (h.gso_size == 0 || plan.hdr_len >= pkt.size()) return false;
  plan.seg_size = h.gso_size;
  const std::size_t payload = pkt.size() - plan.hdr_len;
  plan.segments = (payload + plan.seg_size - 1) / plan.seg_size;
  // Sums of the header words that every segment keeps as they are: the
  // IPv4 header but its length, ID and checksum; the TCP header but its
  // sequence number, offset and flags, and checksum; the UDP ports.
  const std::uint8_t* ip = pkt.data();
  const std::uint8_t* l4 = ip + plan.ip_len;
  const std::size_t so = srcOffset(plan.v6), al = addrLen(plan.v6);
  plan.addr_sum = ChecksumAdd(ip + so, 2 * al, 0);
  if (!plan.v6) plan.ip_sum = ChecksumAdd(ip + 12, plan.ip_len - 12, ChecksumAdd(ip + 6, 4, ChecksumAdd(ip, 2, 0)));
  plan.l4_sum = ChecksumAdd(l4, 4, 0);
  if (plan.tcp) {
    plan.l4_sum = ChecksumAdd(l4 + 8, 4, plan.l4_sum);
    plan.l4_sum = ChecksumAdd(l4 + 14, 2, plan.l4_sum);
    plan.l4_sum = ChecksumAdd(l4 + 18, l4_len - 18, plan.l4_sum);
  }
  return true;
}

std::size_t WriteSegment(const VirtioNetHdr& h, const GsoPlan& plan, std::span<const std::uint8_t> pkt,
                         std::size_t index, std::uint8_t* out) {
  if (plan.hdr_len == 0) {
    std::memcpy(out, pkt.data(), pkt.size());
    // PlanGso has checked the checksum offsets against the packet.
    (void)CompleteChecksum(h, std::span<std::uint8_t>(out, pkt.size()));
    return pkt.size();
  }
  const std::size_t payload = pkt.size() - plan.hdr_len;
  const std::size_t off = index * plan.seg_size;
  const std::size_t len = std::min(plan.seg_size, payload - off);
  const bool last = index + 1 == plan.segments;
  const std::size_t total = plan.hdr_len + len;
  std::memcpy(out, pkt.data(), plan.hdr_len);
  // L4 headers are a whole number of 16-bit words long, so the payload's
  // sum adds to the header's as it stands.
  std::uint64_t sum = CopyAndChecksum(out + plan.hdr_len, pkt.data() + plan.hdr_len + off, len, 0);
  // The words that differ from segment to segment are summed from the
  // values, not read back from out: a wide load of bytes just stored one
  // by one waits for the stores to retire.
  if (!plan.v6) {
    const auto id = static_cast<std::uint16_t>(load16(pkt.data() + 4) + index);
    store16(out + 2, static_cast<std::uint16_t>(total));
    store16(out + 4, id);
    const std::uint64_t ip_sum = plan.ip_sum + htons(static_cast<std::uint16_t>(total)) + htons(id);
    storeChecksum(out + 10, static_cast<std::uint16_t>(~ChecksumFold(ip_sum)));
  } else {
    store16(out + 4, static_cast<std::uint16_t>(total - kIpv6HdrLen));
  }
  const std::uint8_t* in_l4 = pkt.data() + plan.ip_len;
  std::uint8_t* l4 = out + plan.ip_len;
  const std::size_t l4_len = total - plan.ip_len;
  std::size_t csum_field;
  std::uint8_t proto;
  if (plan.tcp) {
    const std::uint32_t seq = load32(in_l4 + 4) + static_cast<std::uint32_t>(off);
    std::uint8_t flags = in_l4[13];
    if (!last) flags &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
    if (index > 0) flags &= static_cast<std::uint8_t>(~kTcpCwr);
    store32(l4 + 4, seq);
    l4[13] = flags;
    sum += plan.l4_sum + htons(static_cast<std::uint16_t>(seq >> 16)) + htons(static_cast<std::uint16_t>(seq)) +
           htons(static_cast<std::uint16_t>(in_l4[12] << 8 | flags));
    csum_field = kTcpCsumOffset;
    proto = kProtoTcp;
  } else {
    store16(l4 + 4, static_cast<std::uint16_t>(l4_len));
    sum += plan.l4_sum + htons(static_cast<std::uint16_t>(l4_len));
    csum_field = kUdpCsumOffset;
    proto = kProtoUdp;
  }
  sum += plan.addr_sum + lengthProtoSum(proto, l4_len);
  auto c = static_cast<std::uint16_t>(~ChecksumFold(sum));
  if (c == 0 && !plan.tcp) c = 0xffff;
  storeChecksum(l4 + csum_field, c);
  return total;
}

namespace {

// A decrypted packet as the coalescer sees it. Packets it cannot join
// still carry what identity they show, so that they hold back the later
// packets of their flow.
struct FlowView {
  bool flow = false;       // TCP (or UDP) over IPv4 without options or IPv6 without extensions
  bool udp = false;
  bool candidate = false;  // may be joined with others, once its checksums hold
  bool v6 = false;
  bool addrs = false;      // version and addresses readable
  bool proto_known = false;
  bool ports = false;      // ports readable at l4
  std::uint8_t proto = 0;
  std::size_t l4 = 0;
  std::size_t ip_len = 0;
  std::size_t hdr_len = 0;
  std::size_t payload = 0;
  std::uint8_t flags = 0;
  std::uint32_t seq = 0;
};

// What identity a packet shows that does not parse as a flow: addresses
// whenever the fixed header is there; the protocol unless an IPv6 packet
// names anything but TCP or UDP (an extension header hides the real one);
// ports unless the packet is a fragment or too short for them.
void identityOf(const PacketRef& p, FlowView& v) {
  const std::uint8_t* d = p.data;
  if (p.size < 20) return;
  if ((d[0] >> 4) == 4) {
    v.addrs = true;
    v.proto = d[9];
    v.proto_known = true;
    v.l4 = std::size_t{d[0] & 0x0fu} * 4;
    v.ports = v.l4 >= 20 && (load16(d + 6) & 0x3fff) == 0;
  } else if ((d[0] >> 4) == 6 && p.size >= kIpv6HdrLen) {
    v.addrs = v.v6 = true;
    v.proto = d[6];
    v.proto_known = v.proto == kProtoTcp || v.proto == kProtoUdp;
    v.l4 = kIpv6HdrLen;
    v.ports = v.proto_known;
  } else {
    return;
  }
  v.ports = v.ports && (v.proto == kProtoTcp || v.proto == kProtoUdp) && v.l4 + 4 <= p.size;
}

FlowView viewOf(const PacketRef& p, bool udp) {
  FlowView v;
  identityOf(p, v);
  const std::uint8_t* d = p.data;
  if (!v.addrs || !v.ports) return v;
  if (!v.v6) {
    if (d[0] != 0x45 || load16(d + 2) != p.size) return v;
    v.ip_len = 20;
  } else {
    if (load16(d + 4) + kIpv6HdrLen != p.size) return v;
    v.ip_len = kIpv6HdrLen;
  }
  if (v.proto == kProtoUdp && udp) {
    if (v.ip_len + 8 > p.size || load16(d + v.ip_len + 4) != p.size - v.ip_len) return v;
    v.flow = v.udp = true;
    v.hdr_len = v.ip_len + 8;
    v.payload = p.size - v.hdr_len;
    v.candidate = v.payload > 0;
    return v;
  }
  if (v.proto != kProtoTcp || v.ip_len + 20 > p.size) return v;
  const std::uint8_t* th = d + v.ip_len;
  const std::size_t thl = std::size_t{th[12]} / 16 * 4;
  if (thl < 20 || v.ip_len + thl > p.size) return v;
  v.flow = true;
  v.hdr_len = v.ip_len + thl;
  v.payload = p.size - v.hdr_len;
  v.flags = th[13];
  v.seq = load32(th + 4);
  // Only plain data: ACK, maybe PSH; no SYN, FIN, RST, URG or ECN signals.
  v.candidate = v.payload > 0 && (v.flags & ~kTcpPsh) == kTcpAck;
  return v;
}

// Whether p may belong to the flow of the open write whose head is a:
// nothing p shows tells them apart. For a p that parses as a flow this is
// the same protocol, addresses and ports.
bool mayShareFlow(const PacketRef& a, const FlowView& va, const PacketRef& p, const FlowView& vp) {
  if (!vp.addrs) return true;
  if (va.v6 != vp.v6) return false;
  const std::size_t so = srcOffset(va.v6), al = addrLen(va.v6);
  if (std::memcmp(a.data + so, p.data + so, 2 * al) != 0) return false;
  if (vp.proto_known && vp.proto != (va.udp ? kProtoUdp : kProtoTcp)) return false;
  return !vp.ports || std::memcmp(a.data + va.ip_len, p.data + vp.l4, 4) == 0;
}

// Whether the packet's IPv4 header checksum and its TCP or UDP checksum
// hold, as the kernel would check them had it got the packet alone. A
// joined write leaves only the head's IP header and a checksum that the
// kernel makes afresh, so nothing after us would notice a bad member. A
// UDP datagram without a checksum (0) has nothing to check and is not
// joined either.
bool checksumsHold(const PacketRef& p, const FlowView& v) {
  if (!v.v6 && ChecksumFold(ChecksumAdd(p.data, v.ip_len, 0)) != 0xffff) return false;
  const std::uint8_t* l4 = p.data + v.ip_len;
  const std::size_t l4_len = p.size - v.ip_len;
  if (v.udp && l4[kUdpCsumOffset] == 0 && l4[kUdpCsumOffset + 1] == 0) return false;
  return ChecksumFold(ChecksumAdd(l4, l4_len, pseudoSum(p.data, v.v6, v.proto, l4_len))) == 0xffff;
}

// checksumsHold, or what was found of them before.
bool sumsHold(const PacketRef& p, const FlowView& v) {
  if (p.sums != PacketRef::Sums::kUnchecked) return p.sums == PacketRef::Sums::kHold;
  return checksumsHold(p, v);
}

// Whether b may follow a in one super-packet, header-wise: everything the
// kernel would copy from the head onto every segment must agree.
bool sameHeaders(const PacketRef& a, const FlowView& va, const PacketRef& b, const FlowView& vb) {
  if (va.hdr_len != vb.hdr_len) return false;
  const std::uint8_t* x = a.data;
  const std::uint8_t* y = b.data;
  if (va.v6) {
    if (std::memcmp(x, y, 4) != 0 || x[7] != y[7]) return false;  // class, flow label, hop limit
  } else {
    if (x[1] != y[1] || x[6] != y[6] || x[8] != y[8]) return false;  // TOS, DF, TTL
  }
  if (va.udp) return true;  // the rest of a UDP header is per datagram
  const std::uint8_t* tx = x + va.ip_len;
  const std::uint8_t* ty = y + vb.ip_len;
  if (std::memcmp(tx + 8, ty + 8, 5) != 0) return false;  // ack, data offset
  if ((tx[13] | kTcpPsh) != (ty[13] | kTcpPsh)) return false;
  if (std::memcmp(tx + 14, ty + 14, 2) != 0) return false;                // window
  return std::memcmp(tx + 20, ty + 20, va.hdr_len - va.ip_len - 20) == 0;  // options
}

// Without DF an IPv4 packet may be fragmented on its way, and the IDs the
// kernel gives segments cut from a super-packet count up from the head's:
// the originals must have had those.
bool idFollows(const PacketRef& head, const PacketRef& p, const FlowView& v, std::size_t index) {
  if (v.v6 || (p.data[6] & 0x40) != 0) return true;
  return load16(p.data + 4) == static_cast<std::uint16_t>(load16(head.data + 4) + index);
}

}  // namespace

PacketRef::Sums CheckSums(const std::uint8_t* packet, std::size_t size, bool udp) {
  const PacketRef p{const_cast<std::uint8_t*>(packet), size};
  const FlowView v = viewOf(p, udp);
  if (!v.candidate) return PacketRef::Sums::kUnchecked;
  return checksumsHold(p, v) ? PacketRef::Sums::kHold : PacketRef::Sums::kFail;
}

std::size_t Coalescer::Plan(std::span<const PacketRef> pkts, std::span<CoalescedWrite> out, bool udp) {
  constexpr std::size_t kMaxOpen = 8;
  std::size_t open[kMaxOpen];  // writes that may still grow, oldest first
  std::size_t n_open = 0, n = 0;
  FlowView heads[kMaxCoalescePackets];  // per write: its head's view
  std::uint32_t next_seq[kMaxCoalescePackets];
  std::size_t last_payload[kMaxCoalescePackets];
  const std::size_t count = std::min({pkts.size(), out.size(), kMaxCoalescePackets});
  auto close = [&](std::size_t k) {
    std::memmove(open + k, open + k + 1, (n_open - k - 1) * sizeof open[0]);
    --n_open;
  };
  for (std::size_t i = 0; i < count; ++i) {
    next_[i] = kNoMember;
    FlowView v = viewOf(pkts[i], udp);
    // The open write of this packet's flow; a packet that is not a flow of
    // ours closes every open write it may belong to, so that no later
    // packet of its flow passes it.
    std::size_t k = n_open;
    for (std::size_t j = 0; j < n_open;) {
      if (!mayShareFlow(pkts[out[open[j]].head], heads[open[j]], pkts[i], v)) {
        ++j;
      } else if (v.flow) {
        k = j;  // at most one write of a flow is open
        break;
      } else {
        close(j);
      }
    }
    if (k < n_open) {
      CoalescedWrite& w = out[open[k]];
      const std::size_t wi = open[k];
      const FlowView& h = heads[wi];
      // UDP has no sequence: datagrams of a flow follow each other as they come.
      bool fits = v.candidate && w.count < kMaxCoalescePackets && (v.udp || v.seq == next_seq[wi]) &&
                  last_payload[wi] == w.seg_size && v.payload <= w.seg_size &&
                  w.total + v.payload <= 65535 && sameHeaders(pkts[w.head], h, pkts[i], v) &&
                  idFollows(pkts[w.head], pkts[i], v, w.count);
      // Checksums are checked only where a join would hide them: the
      // head's when the first member comes, each member's as it comes.
      // A head that fails goes alone and this packet may start a write of
      // its own; a member that fails goes alone, as it came.
      if (fits && w.count == 1 && !sumsHold(pkts[w.head], h)) {
        fits = false;
        w.join = false;
      } else if (fits && !sumsHold(pkts[i], v)) {
        fits = false;
        v.candidate = false;
      }
      if (fits) {
        next_[last_[wi]] = static_cast<std::uint8_t>(i);
        last_[wi] = static_cast<std::uint8_t>(i);
        ++w.count;
        w.total += v.payload;
        next_seq[wi] += static_cast<std::uint32_t>(v.payload);
        last_payload[wi] = v.payload;
        if (v.flags & kTcpPsh) w.psh = true;
        // A short segment or a push ends the super-packet.
        if (w.psh || v.payload < w.seg_size) close(k);
        continue;
      }
      // This packet must not be overtaken by later ones of its flow.
      close(k);
    }
    CoalescedWrite& w = out[n];
    w = {};
    w.head = static_cast<std::uint8_t>(i);
    w.count = 1;
    w.total = pkts[i].size;
    w.join = v.candidate;
    w.udp = v.udp;
    if (v.candidate) {
      w.hdr_len = static_cast<std::uint16_t>(v.hdr_len);
      w.seg_size = v.payload;
      w.v6 = v.v6;
      w.psh = (v.flags & kTcpPsh) != 0;
      heads[n] = v;
      last_[n] = static_cast<std::uint8_t>(i);
      next_seq[n] = v.seq + static_cast<std::uint32_t>(v.payload);
      last_payload[n] = v.payload;
      if (!w.psh) {
        if (n_open == kMaxOpen) close(0);
        open[n_open++] = n;
      }
    }
    ++n;
  }
  return n;
}

VirtioNetHdr Coalescer::Finish(const CoalescedWrite& w, std::span<const PacketRef> pkts) {
  VirtioNetHdr h;
  if (w.count < 2) return h;
  std::uint8_t* ip = pkts[w.head].data;
  const std::size_t ip_len = w.v6 ? kIpv6HdrLen : 20;
  setIpLength(ip, ip_len, w.v6, w.total);
  std::uint8_t* l4 = ip + ip_len;
  const std::size_t l4_len = w.total - ip_len;
  const std::size_t field = w.udp ? kUdpCsumOffset : kTcpCsumOffset;
  if (w.udp) {
    store16(l4 + 4, static_cast<std::uint16_t>(l4_len));
  } else if (w.psh) {
    l4[13] |= kTcpPsh;
  }
  // The kernel completes the checksum from the pseudo-header's sum.
  storeChecksum(l4 + field, ChecksumFold(pseudoSum(ip, w.v6, w.udp ? kProtoUdp : kProtoTcp, l4_len)));
  h.flags = VirtioNetHdr::kNeedsCsum;
  h.gso_type = w.udp ? VirtioNetHdr::kGsoUdpL4 : w.v6 ? VirtioNetHdr::kGsoTcpV6 : VirtioNetHdr::kGsoTcpV4;
  h.hdr_len = w.hdr_len;
  h.gso_size = static_cast<std::uint16_t>(w.seg_size);
  h.csum_start = static_cast<std::uint16_t>(ip_len);
  h.csum_offset = static_cast<std::uint16_t>(field);
  return h;
}

}  // namespace ketctl::wg
