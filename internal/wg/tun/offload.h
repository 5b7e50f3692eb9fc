// Segmentation and coalescing of TUN super-packets, on plain byte buffers.
//
// With IFF_VNET_HDR every packet read from or written to the TUN device is
// preceded by a struct virtio_net_hdr. The kernel hands us TCP (and, with
// USO, UDP) super-packets of up to 64 KiB with a gso_size: we cut them into
// packets of at most gso_size bytes of payload, each with its own IP and
// L4 headers and a complete checksum, before they are encrypted. On the way
// in, decrypted TCP segments of one flow that follow each other (and, where
// the device takes USO, UDP datagrams of one flow and size) are joined
// again into one super-packet with a NEEDS_CSUM header, so the kernel takes
// them in one write and one trip through its stack; only where their
// checksums hold and no packet of the flow is passed, so the receiver sees
// what it would have seen of the packets one by one.
//
// Nothing here allocates or touches a descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ketctl::wg {

// struct virtio_net_hdr in host byte order (the TUN device's default on a
// little-endian host, and what it uses without TUNSETVNETBE anyway).
struct VirtioNetHdr {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;

  static constexpr std::uint8_t kNeedsCsum = 1;
  static constexpr std::uint8_t kGsoNone = 0;
  static constexpr std::uint8_t kGsoTcpV4 = 1;
  static constexpr std::uint8_t kGsoTcpV6 = 4;
  static constexpr std::uint8_t kGsoUdpL4 = 5;
  static constexpr std::uint8_t kGsoEcn = 0x80;
};
static_assert(sizeof(VirtioNetHdr) == 10);
inline constexpr std::size_t kVirtioNetHdrLen = sizeof(VirtioNetHdr);

// One's-complement sum of n bytes added to sum, as 16-bit words in memory
// order: fold it with ChecksumFold and store the result with memcpy to get
// the bytes of an Internet checksum (RFC 1071 is byte-order independent).
std::uint64_t ChecksumAdd(const std::uint8_t* p, std::size_t n, std::uint64_t sum);
std::uint16_t ChecksumFold(std::uint64_t sum);
// Copies n bytes from src to dst (which do not overlap) and adds them to sum
// as ChecksumAdd would: one pass over the bytes for both.
std::uint64_t CopyAndChecksum(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::uint64_t sum);
// The pseudo-header's sum for an IPv4 (4-byte addresses) or IPv6 (16-byte)
// packet of L4 protocol proto and L4 length len.
std::uint64_t PseudoHeaderSum(const std::uint8_t* src, const std::uint8_t* dst, std::size_t addr_len,
                              std::uint8_t proto, std::size_t len);

// What a super-packet will be cut into.
struct GsoPlan {
  std::size_t ip_len = 0;     // IP header (with IPv6 extension headers)
  std::size_t hdr_len = 0;    // IP and L4 headers
  std::size_t seg_size = 0;   // payload bytes per segment (the last may be shorter)
  std::size_t segments = 0;
  bool v6 = false;
  bool tcp = false;
  // Header words that every segment keeps, summed once for all of them.
  std::uint64_t addr_sum = 0;  // the pseudo-header's addresses
  std::uint64_t ip_sum = 0;    // IPv4: the header but length, ID and checksum
  std::uint64_t l4_sum = 0;    // TCP: but sequence, offset and flags, checksum; UDP: the ports
};

// Checks the header against the packet; false for anything we cannot cut
// (then the packet is dropped). GSO_NONE gives one segment of the whole
// packet.
bool PlanGso(const VirtioNetHdr& h, std::span<const std::uint8_t> pkt, GsoPlan& plan);
// Writes segment index of pkt to out (room for plan.hdr_len + seg_size
// bytes) with its headers fixed and its L4 checksum complete; returns its
// length. For a GSO_NONE plan: copies the packet and completes a partial
// checksum the header asks for.
std::size_t WriteSegment(const VirtioNetHdr& h, const GsoPlan& plan, std::span<const std::uint8_t> pkt,
                         std::size_t index, std::uint8_t* out);
// Completes a NEEDS_CSUM packet's checksum in place; false when the header
// points outside the packet.
bool CompleteChecksum(const VirtioNetHdr& h, std::span<std::uint8_t> pkt);

// Which offloads the TUN device and the UDP sockets may ask the kernel
// for. All on by default; the environment variable KETCTL_OFFLOAD, read
// once when the engine starts (wg::Start, which passes no-gro on to the
// bind's options), turns some off for tests and comparisons: a comma-separated list of no-tso (TCP segmentation on the
// TUN), no-uso (UDP segmentation on the TUN), no-gro (UDP_GRO on the
// sockets), no-vnet (the TUN without any virtio header: the plain path).
struct OffloadSwitches {
  bool vnet = true;
  bool tso = true;
  bool uso = true;
  bool gro = true;

  static OffloadSwitches Parse(std::string_view list);
  static OffloadSwitches FromEnv();
};

// Coalescing of decrypted packets before they are written to the TUN.
struct PacketRef {
  // What is known of a packet's checksums, as far as joining asks.
  enum class Sums : std::uint8_t {
    kUnchecked,  // the coalescer checks them itself where it would join
    kHold,
    kFail,
  };
  std::uint8_t* data = nullptr;  // an IP packet; its headers may be rewritten
  std::size_t size = 0;
  Sums sums = Sums::kUnchecked;  // of these bytes as they are now
};

// The checks the coalescer makes before it joins a packet, made where the
// packet has just been decrypted and is still in the cache, on any crypto
// worker: kHold or kFail for a packet it could join (TCP data, or with udp
// a UDP datagram), kUnchecked for any other.
PacketRef::Sums CheckSums(const std::uint8_t* packet, std::size_t size, bool udp);

// One TUN write: the head packet whole, then the payload (after hdr_len
// bytes of headers) of each further member, in member order.
struct CoalescedWrite {
  std::uint8_t head = 0;   // index into the packets
  std::uint8_t count = 0;  // members, the head included
  std::uint16_t hdr_len = 0;
  std::size_t seg_size = 0;  // the head's payload
  std::size_t total = 0;     // bytes of the super-packet
  bool v6 = false;
  bool psh = false;   // a member carried PSH: the last one
  bool join = false;  // a candidate for joining (else written alone as it is)
  bool udp = false;   // UDP datagrams (GSO_UDP_L4), else TCP segments
};

inline constexpr std::size_t kMaxCoalescePackets = 64;

// Joins the TCP segments of pkts that can travel as one super-packet (and
// with udp, the UDP datagrams of a flow of one size, the last maybe
// shorter) and returns the number of writes put in out (at most
// pkts.size()). Joining must not change what the receiver sees:
// - only packets whose checksums hold (the IPv4 header's and the TCP or
//   UDP one) are joined, since the kernel makes one fresh checksum for a
//   super-packet and checks no member's; a packet that fails is written
//   alone and unchanged, for the kernel to drop;
// - the writes keep every flow's own order: a packet of a flow that is not
//   joined ends that flow's open write, and one that does not parse (IPv4
//   options, IPv6 extension headers, a fragment, lengths that disagree)
//   ends every open write it may belong to by what it shows (addresses,
//   protocol, ports).
// next(i) is the index of the packet that follows packet i in its write
// (kNoMember after the last). Then Finish makes each write's head and
// header.
class Coalescer {
 public:
  static constexpr std::uint8_t kNoMember = 0xff;
  std::size_t Plan(std::span<const PacketRef> pkts, std::span<CoalescedWrite> out, bool udp = false);
  std::uint8_t next(std::size_t i) const { return next_[i]; }
  // Rewrites w's head packet for the joined length (IP length and header
  // checksum, PSH, the partial TCP checksum) and returns the virtio header
  // to write it with (zero for a single packet).
  static VirtioNetHdr Finish(const CoalescedWrite& w, std::span<const PacketRef> pkts);

 private:
  std::uint8_t next_[kMaxCoalescePackets];
  std::uint8_t last_[kMaxCoalescePackets];  // per write: its last member
};

}  // namespace ketctl::wg
