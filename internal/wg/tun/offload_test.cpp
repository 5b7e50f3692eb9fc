/*
 * Builds raw IPv4 and IPv6 packets byte by byte and runs them through segmentation, checksumming
 * and coalescing, judging the results with a slow big-endian checksum of its own, so an error in
 * the fast routines cannot confirm itself. Most packets start in makePacket from a Shape; split
 * cuts one as a GSO header asks, and coalesce plans a batch, finishes each write and assembles its
 * bytes. Finishing rewrites the head packet in the caller's buffers, so tests that compare
 * afterwards copy the originals first. The round-trip test ties both directions together: split,
 * join, split again, and expect the same bytes. The last tests drive the offload probe with a fake
 * kernel and parse the switch list.
 */
#include "internal/wg/tun/offload.h"

#include <linux/if_tun.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/wg/tun/tun.h"

namespace ketctl::wg {
namespace {

using Buf = std::vector<std::uint8_t>;

// These four helpers read and write network byte order at a byte offset, whatever the host's
// order. They do not check bounds, so the caller must keep at + 1, or at + 3 for the 32-bit pair,
// inside the buffer.
std::uint16_t get16(const Buf& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t get32(const Buf& b, std::size_t at) { return std::uint32_t{get16(b, at)} << 16 | get16(b, at + 2); }
void put16(Buf& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Buf& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}

// RFC 1071 the slow way, big-endian word by word: the reference the code
// under test is checked against.
std::uint32_t refSum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  // The test i + 1 < n also copes with n = 0, where n - 1 would wrap around. Carries pile up in
  // the upper half of the 32 bits: 64 KiB holds 32768 words of at most 0xffff, which stays below
  // 2^31.
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero, so this holds only for
  // the end of the summed data. A range continued by a later call must have even length.
  if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  return sum;
}
// Adds the carries back until none are left, since one round may not be enough: 0x1ffff gives
// 0x10000, and that gives 1.
std::uint16_t refFold(std::uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}

bool isV6(const Buf& b) { return (b[0] >> 4) == 6; }
// The IPv4 length is the low nibble in 4-byte words: 0x45 gives 20 and 0x46, with one word of
// options, 24. For IPv6 only the fixed header is counted, so an extension header falls into what
// the callers treat as L4.
std::size_t ipLen(const Buf& b) { return isV6(b) ? 40 : std::size_t{b[0] & 0x0fu} * 4; }

// Whether the packet's IPv4 header checksum and L4 checksum hold.
bool checksumsValid(const Buf& b) {
  const bool v6 = isV6(b);
  const std::size_t ip = ipLen(b);
  // A range summed together with its own stored checksum folds to 0xffff when that checksum holds,
  // so the field need not be cleared first. The L4 check below relies on the same property.
  if (!v6 && refFold(refSum(b.data(), ip)) != 0xffff) return false;
  const std::uint8_t proto = v6 ? b[6] : b[9];
  // The L4 length comes from the buffer, not from the IP or UDP length fields, so a wrong length
  // field can pass here if the checksums agree with it. The split test compares those fields
  // separately for that reason.
  const std::size_t l4 = b.size() - ip;
  const std::size_t src = v6 ? 8 : 12, alen = v6 ? 16 : 4;
  std::uint32_t sum = refSum(b.data() + src, 2 * alen);
  // The pseudo-header holds the length as 32 bits, added here as two 16-bit words.
  sum += proto + static_cast<std::uint32_t>(l4 >> 16) + static_cast<std::uint32_t>(l4 & 0xffff);
  return refFold(refSum(b.data() + ip, l4, sum)) == 0xffff;
}

// What varies between test packets; the defaults give a plain IPv4 TCP data segment. The tests
// name members in designated initializers, which must follow declaration order, so reordering
// these fields breaks them.
struct Shape {
  bool v6 = false;
  bool udp = false;
  std::size_t options = 0;  // TCP option bytes (a multiple of 4)
  std::uint8_t flags = 0x18;  // ACK|PSH
  std::uint32_t seq = 1000;
  std::uint32_t ack = 77;
  std::uint16_t sport = 40000;
  std::uint16_t dport = 5201;
};

// A packet with payload bytes counting up from first; checksums valid
// unless total is given (then the IP length says total, for a super-packet
// as the TUN hands it over).
Buf makePacket(const Shape& s, std::size_t payload, std::uint8_t first = 0) {
  const std::size_t ip = s.v6 ? 40 : 20;
  const std::size_t l4h = s.udp ? 8 : 20 + s.options;
  // The buffer starts as zeros, and the checksum fields must still be zero when the sums are taken
  // at the end, after every other byte is in place.
  Buf b(ip + l4h + payload, 0);
  if (s.v6) {
    b[0] = 0x60;
    put16(b, 4, static_cast<std::uint16_t>(b.size() - 40));
    b[6] = s.udp ? 17 : 6;
    b[7] = 64;
    b[8] = 0xfd;
    b[23] = 1;
    b[24] = 0xfd;
    b[39] = 2;
  } else {
    b[0] = 0x45;
    put16(b, 2, static_cast<std::uint16_t>(b.size()));
    // Every IPv4 packet made here gets this same ID. The split test expects the segments to count
    // up from it, and the coalescing cases with DF set join packets although their IDs are equal.
    put16(b, 4, 0x1234);
    b[6] = 0x40;  // DF
    b[8] = 64;
    b[9] = s.udp ? 17 : 6;
    put32(b, 12, 0x0a000001);
    put32(b, 16, 0x0a000002);
  }
  put16(b, ip, s.sport);
  put16(b, ip + 2, s.dport);
  if (s.udp) {
    put16(b, ip + 4, static_cast<std::uint16_t>(8 + payload));
  } else {
    put32(b, ip + 4, s.seq);
    put32(b, ip + 8, s.ack);
    // The data offset is in 4-byte words in the high nibble: 12 option bytes make a 32-byte
    // header, 8 words, stored as 0x80. Options that are not a multiple of 4 would be cut off by
    // the division.
    b[ip + 12] = static_cast<std::uint8_t>((l4h / 4) << 4);
    b[ip + 13] = s.flags;
    put16(b, ip + 14, 512);
    for (std::size_t i = 0; i < s.options; ++i) b[ip + 20 + i] = i % 4 == 0 ? 1 : static_cast<std::uint8_t>(8 + i);
  }
  // The step of 7 is odd, so the bytes repeat only after 256. Payload taken from a wrong offset
  // therefore shows up in a comparison, unless it is off by a multiple of 256.
  for (std::size_t i = 0; i < payload; ++i) b[ip + l4h + i] = static_cast<std::uint8_t>(first + i * 7);
  // This comes before the L4 sum, but the order of the two is free: the pseudo-header takes only
  // addresses, protocol and length, never the IP header checksum.
  if (!s.v6) put16(b, 10, static_cast<std::uint16_t>(~refFold(refSum(b.data(), 20))));
  const std::size_t field = ip + (s.udp ? 6 : 16);
  const std::size_t src = s.v6 ? 8 : 12, alen = s.v6 ? 16 : 4;
  // The length goes in as one number here, while checksumsValid splits it. Folding makes both the
  // same, because a carry out of the low 16 bits is added back at the bottom.
  std::uint32_t sum = refSum(b.data() + src, 2 * alen) + (s.udp ? 17u : 6u) + static_cast<std::uint32_t>(b.size() - ip);
  put16(b, field, static_cast<std::uint16_t>(~refFold(refSum(b.data() + ip, b.size() - ip, sum))));
  return b;
}

// The header the kernel gives a super-packet: checksum partial.
VirtioNetHdr gsoHeader(const Shape& s, std::size_t gso_size) {
  VirtioNetHdr h;
  h.flags = VirtioNetHdr::kNeedsCsum;
  h.gso_type = s.udp ? VirtioNetHdr::kGsoUdpL4 : s.v6 ? VirtioNetHdr::kGsoTcpV6 : VirtioNetHdr::kGsoTcpV4;
  h.gso_size = static_cast<std::uint16_t>(gso_size);
  h.csum_start = s.v6 ? 40 : 20;
  h.csum_offset = s.udp ? 6 : 16;
  // The header length covers IP and L4 together, for example 20 + 32 = 52 for IPv4 TCP with 12
  // option bytes.
  h.hdr_len = static_cast<std::uint16_t>(h.csum_start + (s.udp ? 8 : 20 + s.options));
  return h;
}

std::vector<Buf> split(const VirtioNetHdr& h, const Buf& pkt) {
  GsoPlan plan;
  // A function that returns a value cannot use ASSERT, so a refused header is recorded as a
  // failure and the loop still runs over whatever number of segments the plan holds.
  EXPECT_TRUE(PlanGso(h, pkt, plan));
  std::vector<Buf> out;
  for (std::size_t i = 0; i < plan.segments; ++i) {
    // The room suits both kinds of plan: a cut segment needs hdr_len + seg_size bytes, a GSO_NONE
    // plan copies the whole packet. The resize then trims the buffer to the length that was
    // written.
    Buf seg(plan.hdr_len + plan.seg_size + pkt.size());
    seg.resize(WriteSegment(h, plan, pkt, i, seg.data()));
    out.push_back(std::move(seg));
  }
  return out;
}

struct SplitCase {
  std::string name;
  Shape shape;
  std::size_t payload;
  std::size_t gso_size;
  // The payload divided by the segment size, rounded up: 64000 bytes at 1368 fill 46 segments
  // (62928 bytes) and leave 1072 for a 47th.
  std::size_t segments;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, SegmentsCarryTheStreamWithValidHeaders) {
  const SplitCase& c = GetParam();
  Shape shape = c.shape;
  shape.flags = shape.udp ? 0 : 0x10 | 0x08 | 0x01 | 0x80;  // ACK PSH FIN CWR
  const Buf pkt = makePacket(shape, c.payload);
  // The packet still carries a complete checksum where the kernel would leave a partial one. The
  // segments must come out valid all the same, so their checksums cannot be derived from the
  // stored field.
  const auto segs = split(gsoHeader(shape, c.gso_size), pkt);
  ASSERT_EQ(segs.size(), c.segments);
  const std::size_t ip = shape.v6 ? 40 : 20;
  const std::size_t hdr = ip + (shape.udp ? 8 : 20 + shape.options);
  Buf joined;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const Buf& s = segs[i];
    const bool last = i + 1 == segs.size();
    SCOPED_TRACE(i);
    // The last segment takes what is left: 4157 bytes at 1380 leave 4157 - 3 * 1380 = 17. With an
    // exact multiple the last one is full, not empty.
    EXPECT_EQ(s.size() - hdr, last ? c.payload - i * c.gso_size : c.gso_size);
    EXPECT_TRUE(checksumsValid(s));
    if (shape.v6) {
      EXPECT_EQ(get16(s, 4), s.size() - 40);
    } else {
      EXPECT_EQ(get16(s, 2), s.size());
      EXPECT_EQ(get16(s, 4), 0x1234 + i);
    }
    if (shape.udp) {
      EXPECT_EQ(get16(s, ip + 4), s.size() - ip);
    } else {
      // Each sequence number advances by the payload before it, whatever the header size: with
      // 1001-byte segments the third starts at 1000 + 2 * 1001 = 3002.
      EXPECT_EQ(get32(s, ip + 4), shape.seq + i * c.gso_size);
      EXPECT_EQ(s[ip + 13] & 0x09, last ? 0x09 : 0) << "FIN and PSH only on the last";
      EXPECT_EQ(s[ip + 13] & 0x80, i == 0 ? 0x80 : 0) << "CWR only on the first";
      EXPECT_EQ(get32(s, ip + 8), shape.ack);
      EXPECT_TRUE(std::equal(s.begin() + ip + 20, s.begin() + hdr, pkt.begin() + ip + 20)) << "options kept";
    }
    joined.insert(joined.end(), s.begin() + static_cast<std::ptrdiff_t>(hdr), s.end());
  }
  // Both ends of both ranges are given, so payload missing or added at the tail fails as well as a
  // changed byte.
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), pkt.begin() + static_cast<std::ptrdiff_t>(hdr),
                         pkt.end()));
}

// The sizes aim at the edges. Segments of 1001 bytes begin at odd payload offsets, where 16-bit
// words pair up differently than in the super-packet; v6_options makes a packet of 65000 bytes,
// close to the 16-bit length limit; v4_one_segment has less payload than one segment, yet still
// asks for segmentation.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTest,
    ::testing::Values(SplitCase{"v4_even", {}, 4 * 1380, 1380, 4},
                      SplitCase{"v4_last_short", {}, 3 * 1380 + 17, 1380, 4},
                      SplitCase{"v4_odd_sizes", {}, 2 * 1001 + 3, 1001, 3},
                      SplitCase{"v4_options", {.options = 12}, 64000, 1368, 47},
                      SplitCase{"v6", {.v6 = true}, 5000, 1360, 4},
                      SplitCase{"v6_options", {.v6 = true, .options = 12}, 65000 - 72, 1348, 49},
                      SplitCase{"v4_one_segment", {}, 100, 1380, 1},
                      SplitCase{"udp_v4", {.udp = true}, 3 * 1200 + 1, 1200, 4},
                      SplitCase{"udp_v6", {.v6 = true, .udp = true}, 2400, 1200, 2}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(OffloadTest, CopyAndChecksumCopiesAndSumsAsTheReference) {
  Buf src(300);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 131 + 7);
  // Every length around the 32-byte stride, from even and odd addresses.
  for (std::size_t at : {0, 1}) {
    for (std::size_t n = 0; n + at <= 200; ++n) {
      // One guard byte lies on each side of the copy, so a write before or after the n bytes
      // changes 0xee.
      Buf dst(n + 2, 0xee);
      const std::uint8_t prefix[2] = {0x12, 0x34};  // a sum carried in, as a header's
      const std::uint64_t sum = CopyAndChecksum(dst.data() + 1, src.data() + at, n, ChecksumAdd(prefix, 2, 0));
      ASSERT_EQ(0, std::memcmp(dst.data() + 1, src.data() + at, n)) << n;
      ASSERT_EQ(dst[0], 0xee);
      ASSERT_EQ(dst[n + 1], 0xee) << n;
      const std::uint16_t folded = ChecksumFold(sum);
      std::uint8_t bytes[2];
      // The folded sum holds its bytes in memory order, so it is copied out and read as big-endian
      // before the comparison. Comparing the integer directly would fail on a little-endian host.
      std::memcpy(bytes, &folded, 2);
      ASSERT_EQ(static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]),
                refFold(refSum(src.data() + at, n, refSum(prefix, 2))))
          << "at " << at << " n " << n;
      const std::uint16_t alone = ChecksumFold(ChecksumAdd(src.data() + at, n, 0));
      std::memcpy(bytes, &alone, 2);
      ASSERT_EQ(static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]), refFold(refSum(src.data() + at, n, 0)))
          << "sum alone, at " << at << " n " << n;
    }
  }
}

TEST(OffloadTest, PartialChecksumOfSinglePacketIsCompleted) {
  for (const Shape shape : {Shape{}, Shape{.v6 = true}, Shape{.udp = true}, Shape{.v6 = true, .udp = true}}) {
    Buf pkt = makePacket(shape, 333);
    const std::size_t ip = shape.v6 ? 40 : 20;
    const std::size_t field = ip + (shape.udp ? 6 : 16);
    // As the kernel leaves it: the pseudo-header's sum, not complemented.
    const std::size_t src = shape.v6 ? 8 : 12, alen = shape.v6 ? 16 : 4;
    put16(pkt, field, refFold(refSum(pkt.data() + src, 2 * alen) + (shape.udp ? 17u : 6u) +
                              static_cast<std::uint32_t>(pkt.size() - ip)));
    // The GSO type stays at none, so this takes the path that copies the whole packet and only
    // completes its checksum. The output buffer below is exactly the packet's size for that
    // reason.
    VirtioNetHdr h;
    h.flags = VirtioNetHdr::kNeedsCsum;
    h.csum_start = static_cast<std::uint16_t>(ip);
    h.csum_offset = shape.udp ? 6 : 16;
    GsoPlan plan;
    ASSERT_TRUE(PlanGso(h, pkt, plan));
    ASSERT_EQ(plan.segments, 1u);
    Buf out(pkt.size());
    ASSERT_EQ(WriteSegment(h, plan, pkt, 0, out.data()), pkt.size());
    EXPECT_TRUE(checksumsValid(out));
  }
}

TEST(OffloadTest, PlainPacketPassesUnchanged) {
  const Buf pkt = makePacket({}, 50);
  const auto segs = split(VirtioNetHdr{}, pkt);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0], pkt);
}

TEST(OffloadTest, HeadersThatDoNotMatchThePacketAreRefused) {
  const Buf v4 = makePacket({}, 3000);
  const Buf v6 = makePacket({.v6 = true}, 3000);
  GsoPlan plan;
  EXPECT_FALSE(PlanGso(gsoHeader({.v6 = true}, 1000), v4, plan)) << "TCPV6 on IPv4";
  EXPECT_FALSE(PlanGso(gsoHeader({}, 1000), v6, plan)) << "TCPV4 on IPv6";
  // Apart from the last, each header from here on is a valid one with a single field spoiled, so
  // the refusal can come only from that field.
  VirtioNetHdr h = gsoHeader({}, 1000);
  h.csum_start = 24;
  EXPECT_FALSE(PlanGso(h, v4, plan)) << "L4 start past the IPv4 header";
  h = gsoHeader({}, 0);
  EXPECT_FALSE(PlanGso(h, v4, plan)) << "no segment size";
  h = gsoHeader({}, 1000);
  h.gso_type = 3;  // UFO
  EXPECT_FALSE(PlanGso(h, v4, plan));
  h = VirtioNetHdr{};
  h.flags = VirtioNetHdr::kNeedsCsum;
  // The start alone is still inside the 3040-byte packet, at 3039. Only with the offset added does
  // the field land at 3055, beyond the end, so the sum of both has to be checked.
  h.csum_start = static_cast<std::uint16_t>(v4.size() - 1);
  h.csum_offset = 16;
  EXPECT_FALSE(PlanGso(h, v4, plan)) << "checksum field past the end";
}

// Coalescing: writes as a list of member index lists, and the assembled
// super-packets with their headers.
struct Planned {
  // The three vectors run in parallel: entry w of each describes the same write, and the numbers
  // inside are indexes into the input.
  std::vector<std::vector<std::size_t>> members;
  std::vector<Buf> packets;
  std::vector<VirtioNetHdr> headers;
};

// With checked, each packet comes with its checksums checked beforehand,
// as the device's crypto workers check them.
Planned coalesce(std::vector<Buf>& in, bool udp = false, bool checked = false) {
  std::vector<PacketRef> refs;
  for (Buf& b : in) {
    // The references point into the caller's buffers without copying, so these must stay alive and
    // unmoved until the writes are assembled, and head packets change in place.
    refs.push_back({b.data(), b.size(), checked ? CheckSums(b.data(), b.size(), udp) : PacketRef::Sums::kUnchecked});
  }
  Coalescer c;
  CoalescedWrite writes[kMaxCoalescePackets];
  // Both the writes array and the coalescer's own tables hold kMaxCoalescePackets entries, so a
  // batch given to this helper must not exceed that.
  const std::size_t n = c.Plan(refs, writes, udp);
  Planned out;
  for (std::size_t w = 0; w < n; ++w) {
    std::vector<std::size_t> m;
    // Members are linked by index because those of one write need not be neighbours: two
    // interleaved flows give the chains 0, 2 and 1, 3.
    for (std::size_t i = writes[w].head; i != Coalescer::kNoMember; i = c.next(i)) m.push_back(i);
    EXPECT_EQ(m.size(), writes[w].count);
    // Finish must run before the head is copied below, since it writes the joined length, PSH and
    // partial checksum into the head's own bytes. A copy taken earlier would carry the headers of
    // a single segment.
    const VirtioNetHdr h = Coalescer::Finish(writes[w], refs);
    Buf pkt(in[m[0]]);
    for (std::size_t k = 1; k < m.size(); ++k) {
      pkt.insert(pkt.end(), in[m[k]].begin() + writes[w].hdr_len, in[m[k]].end());
    }
    EXPECT_EQ(pkt.size(), writes[w].total);
    out.members.push_back(std::move(m));
    out.packets.push_back(std::move(pkt));
    out.headers.push_back(h);
  }
  return out;
}

TEST(OffloadTest, SegmentsOfOneFlowJoinAndSplitBackTheSame) {
  for (const Shape shape : {Shape{}, Shape{.v6 = true}, Shape{.options = 12}, Shape{.v6 = true, .options = 12},
                            Shape{.udp = true}, Shape{.v6 = true, .udp = true}}) {
    Shape s = shape;
    s.flags = 0x18;  // PSH on the last
    SCOPED_TRACE(testing::Message() << "v6 " << s.v6 << " udp " << s.udp << " options " << s.options);
    const Buf super = makePacket(s, 20 * 1300 + 99, 5);
    auto segs = split(gsoHeader(s, 1300), super);
    ASSERT_EQ(segs.size(), 21u);
    // Taken before coalescing, which rewrites the head segment in place and would spoil the later
    // comparison.
    const auto original = segs;
    Planned p = coalesce(segs, s.udp);
    ASSERT_EQ(p.members.size(), 1u);
    const VirtioNetHdr& h = p.headers[0];
    EXPECT_EQ(h.gso_type, s.udp  ? VirtioNetHdr::kGsoUdpL4
                          : s.v6 ? VirtioNetHdr::kGsoTcpV6
                                 : VirtioNetHdr::kGsoTcpV4);
    EXPECT_EQ(h.gso_size, 1300);
    EXPECT_EQ(h.flags, VirtioNetHdr::kNeedsCsum);
    Buf joined = p.packets[0];
    if (!s.udp) {
      // Splitting cleared PSH on all segments but the last, so finding it in the joined header
      // shows that it was carried over from the last member.
      EXPECT_EQ(joined[(s.v6 ? 40 : 20) + 13] & 0x08, 0x08) << "PSH of the last member";
    }
    // The kernel's view: completing the partial checksum makes it valid.
    Buf completed = joined;
    // The checksum is completed on a copy, so the packet split again below is still in the partial
    // state its header describes.
    ASSERT_TRUE(CompleteChecksum(h, completed));
    EXPECT_TRUE(checksumsValid(completed));
    // Cut again, the super-packet gives the very segments we started with.
    EXPECT_EQ(split(h, joined), original);
  }
}

// Plans in and checks the writes against want: a single packet goes out
// unchanged; a joined one is made only of members whose checksums held,
// and its own checksum holds once the kernel completes it.
void expectWrites(std::vector<Buf> in, bool udp, const std::vector<std::vector<std::size_t>>& want,
                  bool checked = false) {
  const auto original = in;
  Planned p = coalesce(in, udp, checked);
  EXPECT_EQ(p.members, want);
  for (std::size_t w = 0; w < p.members.size(); ++w) {
    if (p.members[w].size() == 1) {
      EXPECT_EQ(p.headers[w].gso_type, VirtioNetHdr::kGsoNone);
      EXPECT_EQ(p.headers[w].flags, 0);
      EXPECT_EQ(p.packets[w], original[p.members[w][0]]) << "a single packet goes out unchanged";
    } else {
      // The originals are checked, not the buffers after the plan: the head's checksum field has
      // been replaced by a partial one by then.
      for (std::size_t m : p.members[w]) EXPECT_TRUE(checksumsValid(original[m])) << "member " << m;
      Buf completed = p.packets[w];
      ASSERT_TRUE(CompleteChecksum(p.headers[w], completed));
      EXPECT_TRUE(checksumsValid(completed));
    }
  }
}

TEST(OffloadTest, CoalescingStopsWhereTheStreamBreaks) {
  const Shape a{};
  Shape b{};
  b.sport = 40001;
  // The default flags are a bare ACK, unlike the PSH default of Shape, because a pushed segment
  // would end its write and hide the reason a case is about.
  auto seg = [](Shape s, std::uint32_t seq, std::size_t payload, std::uint8_t flags = 0x10) {
    s.seq = seq;
    s.flags = flags;
    return makePacket(s, payload);
  };
  Shape other_ack = a;
  other_ack.ack = 78;
  Shape udp{.udp = true};
  // IPv4 without DF: joined only where the IDs count up as the kernel's would.
  auto no_df = [&](std::uint32_t seq, std::uint16_t id) {
    Buf p = seg(a, seq, 100);
    p[6] = 0;
    put16(p, 4, id);
    // The field has to be zero before the header is summed again, or the old checksum would go
    // into the new one.
    put16(p, 10, 0);
    put16(p, 10, static_cast<std::uint16_t>(~refFold(refSum(p.data(), 20))));
    return p;
  };
  struct Case {
    std::string name;
    std::vector<Buf> in;
    std::vector<std::vector<std::size_t>> want;
    bool udp = false;  // the device takes UDP super-packets
  };
  Shape udp2 = udp;
  udp2.sport = 40001;
  // A super-packet is cut at the head's payload size, so only its last member may be shorter.
  // After payloads of 100 and 50, a third segment at sequence 150 continues the stream but starts
  // a new write: joined, the 250 bytes would be cut at 100 and 200 instead of 100 and 150. The UDP
  // case follows the same rule: the 40-byte datagram still joins as the last one, and the 100-byte
  // one behind it stands alone.
  const std::vector<Case> cases = {
      {"consecutive", {seg(a, 0, 100), seg(a, 100, 100), seg(a, 200, 100)}, {{0, 1, 2}}},
      {"gap in seq", {seg(a, 0, 100), seg(a, 100, 100), seg(a, 300, 100)}, {{0, 1}, {2}}},
      {"two flows interleaved",
       {seg(a, 0, 100), seg(b, 0, 100), seg(a, 100, 100), seg(b, 100, 100)},
       {{0, 2}, {1, 3}}},
      {"push ends it", {seg(a, 0, 100), seg(a, 100, 100, 0x18), seg(a, 200, 100)}, {{0, 1}, {2}}},
      {"short segment ends it", {seg(a, 0, 100), seg(a, 100, 50), seg(a, 150, 100)}, {{0, 1}, {2}}},
      {"longer segment starts anew", {seg(a, 0, 100), seg(a, 100, 150)}, {{0}, {1}}},
      {"other ack", {seg(a, 0, 100), seg(other_ack, 100, 100)}, {{0}, {1}}},
      {"fin alone", {seg(a, 0, 100), seg(a, 100, 100, 0x11), seg(a, 200, 100)}, {{0}, {1}, {2}}},
      {"pure ack keeps its place", {seg(a, 0, 100), seg(a, 100, 0), seg(a, 100, 100)}, {{0}, {1}, {2}}},
      {"udp passes alone", {seg(a, 0, 100), makePacket(udp, 100), seg(a, 100, 100)}, {{0, 2}, {1}}},
      {"syn alone", {seg(a, 0, 100, 0x02)}, {{0}}},
      {"no DF, ids counting", {no_df(0, 9), no_df(100, 10), no_df(200, 11)}, {{0, 1, 2}}},
      {"no DF, id repeated", {no_df(0, 9), no_df(100, 10), no_df(200, 10)}, {{0, 1}, {2}}},
      {"udp of one size joins",
       {makePacket(udp, 100), makePacket(udp, 100), makePacket(udp2, 100), makePacket(udp, 40), makePacket(udp, 100)},
       {{0, 1, 3}, {2}, {4}},
       true},
      {"udp and tcp of the same ports stay apart", {makePacket(udp, 100), seg(a, 0, 100), makePacket(udp, 100),
        seg(a, 100, 100)}, {{0, 2}, {1, 3}}, true},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    expectWrites(c.in, c.udp, c.want);
  }
}

// Packets as they may arrive damaged or in forms the coalescer does not
// parse. Each helper keeps the L4 checksum as it was unless it says so.
Buf corrupted(Buf b) {
  // The packet needs payload, or this would hit a header byte. Changing one byte shifts the sum by
  // a nonzero amount below 0xffff, which the folding cannot cancel.
  b.back() ^= 0x5a;  // a payload byte: the L4 checksum no longer holds
  return b;
}
void fixIpv4Header(Buf& b) {
  put16(b, 10, 0);
  put16(b, 10, static_cast<std::uint16_t>(~refFold(refSum(b.data(), ipLen(b)))));
}
Buf badIpv4Header(Buf b) {
  b[5] ^= 1;  // the IP ID: under the header checksum, free to differ with DF
  return b;
}
Buf withIpv4Options(Buf b) {
  const std::uint8_t nops[4] = {1, 1, 1, 0};
  b.insert(b.begin() + 20, nops, nops + 4);
  // The new header length, 6 words, must be in place before fixIpv4Header, which reads it to know
  // how far to sum. The L4 checksum survives the insertion because its pseudo-header covers no IP
  // options.
  b[0] = 0x46;
  put16(b, 2, static_cast<std::uint16_t>(b.size()));
  fixIpv4Header(b);
  return b;
}
Buf withHopByHop(Buf b) {
  // The old protocol is saved as the extension's next header before b[6] is overwritten with 0,
  // hop-by-hop. A length byte of 0 stands for 8 bytes in all, and PadN with 4 data bytes fills the
  // last 6.
  const std::uint8_t hbh[8] = {b[6], 0, 1, 4, 0, 0, 0, 0};  // next header, length, PadN
  b.insert(b.begin() + 40, hbh, hbh + 8);
  b[6] = 0;
  put16(b, 4, static_cast<std::uint16_t>(b.size() - 40));
  return b;
}
Buf asFragment(Buf b, std::uint16_t offset8, bool more) {
  // The offset counts units of 8 bytes, so 100 means byte 800. Writing the whole field also clears
  // DF.
  put16(b, 6, static_cast<std::uint16_t>((more ? 0x2000 : 0) | offset8));
  fixIpv4Header(b);
  return b;
}
Buf withoutUdpChecksum(Buf b) {
  // In UDP over IPv4 a zero field means that the sender computed no checksum. The case below
  // expects such a datagram to stay alone, as there is nothing to prove its bytes by.
  put16(b, ipLen(b) + 6, 0);
  return b;
}
Buf withUdpLength(Buf b, std::uint16_t len) {
  put16(b, ipLen(b) + 4, len);
  return b;
}

TEST(OffloadTest, JoiningNeitherHidesABadChecksumNorReordersAFlow) {
  auto seg = [](Shape s, std::uint32_t seq, std::size_t payload = 100, std::uint8_t flags = 0x10) {
    s.seq = seq;
    s.flags = flags;
    return makePacket(s, payload);
  };
  const Shape v4{}, v6{.v6 = true}, udp4{.udp = true}, udp6{.v6 = true, .udp = true};
  Shape other = v4;
  other.sport = 40001;
  constexpr std::uint8_t kRst = 0x14, kFin = 0x11;
  struct Case {
    std::string name;
    std::vector<Buf> in;
    std::vector<std::vector<std::size_t>> want;
    bool udp = false;
  };
  // A packet that cannot be joined acts as a barrier for its own flow: with a damaged second
  // segment, the third and fourth may join each other but not the first, or they would overtake
  // it. The same holds for the RST with IP options: data at 1100 joined to the head at 1000 would
  // arrive before the reset. The last case shows the limit, where odd packets with another port or
  // IP version leave the open write alone.
  const std::vector<Case> cases = {
      {"tcp v4, bad member", {seg(v4, 0), corrupted(seg(v4, 100)), seg(v4, 200), seg(v4, 300)},
       {{0}, {1}, {2, 3}}},
      {"tcp v4, bad head", {corrupted(seg(v4, 0)), seg(v4, 100), seg(v4, 200)}, {{0}, {1, 2}}},
      {"tcp v6, bad member", {seg(v6, 0), corrupted(seg(v6, 100))}, {{0}, {1}}},
      {"tcp v6, bad head", {corrupted(seg(v6, 0)), seg(v6, 100)}, {{0}, {1}}},
      {"udp v4, bad datagram",
       {makePacket(udp4, 100), corrupted(makePacket(udp4, 100)), makePacket(udp4, 100), makePacket(udp4, 100)},
       {{0}, {1}, {2, 3}},
       true},
      {"udp v6, bad head", {corrupted(makePacket(udp6, 100)), makePacket(udp6, 100), makePacket(udp6, 100)},
       {{0}, {1, 2}},
       true},
      {"udp v4 without checksum", {makePacket(udp4, 100), withoutUdpChecksum(makePacket(udp4, 100))},
       {{0}, {1}},
       true},
      {"bad ipv4 header checksum", {seg(v4, 0), badIpv4Header(seg(v4, 100)), seg(v4, 200)}, {{0}, {1}, {2}}},
      {"rst with ip options", {seg(v4, 1000), withIpv4Options(seg(v4, 1100, 0, kRst)), seg(v4, 1100)},
       {{0}, {1}, {2}}},
      {"ipv6 extension header", {seg(v6, 0), withHopByHop(seg(v6, 100, 0, kFin)), seg(v6, 100)}, {{0}, {1}, {2}}},
      {"first fragment", {seg(v4, 0), asFragment(seg(v4, 100, 0, kRst), 0, true), seg(v4, 100)}, {{0}, {1}, {2}}},
      {"later fragment", {seg(v4, 0), asFragment(seg(v4, 100), 100, false), seg(v4, 100)}, {{0}, {1}, {2}}},
      {"udp length disagrees",
       {makePacket(udp4, 100), withUdpLength(makePacket(udp4, 100), 20), makePacket(udp4, 100)},
       {{0}, {1}, {2}},
       true},
      {"another flow's odd packet holds nothing back",
       {seg(v4, 0), withIpv4Options(seg(other, 0, 0, kRst)), withHopByHop(seg(v6, 0, 0, kFin)), seg(v4, 100)},
       {{0, 3}, {1}, {2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectWrites(c.in, c.udp, c.want);
    SCOPED_TRACE("checked before");
    // The same input can be used twice because expectWrites takes it by value; the rewritten heads
    // of the first run stay in its copy. Both ways of checking must give the same plan.
    expectWrites(c.in, c.udp, c.want, true);
  }
}

TEST(OffloadTest, ProbeFallsBackWhereTheKernelRefuses) {
  constexpr unsigned kUso = 0x20 | 0x40;  // TUN_F_USO4 | TUN_F_USO6
  constexpr unsigned kTcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  struct Case {
    std::string name;
    bool tso, uso;
    unsigned kernel_takes;  // flags the fake kernel knows; asking for more is EINVAL
    unsigned want;
    // The exact requests in order, so a needless retry fails the test even when the final flags
    // are right.
    std::vector<unsigned> asked;
  };
  // The full set is asked for first and TCP alone after a refusal. A refused USO-only request has
  // no smaller set to fall back to and ends at 0, and with both switched off the kernel is not
  // asked at all.
  const std::vector<Case> cases = {
      {"all taken", true, true, kTcp | kUso, kTcp | kUso, {kTcp | kUso}},
      {"no uso in this kernel", true, true, kTcp, kTcp, {kTcp | kUso, kTcp}},
      {"nothing taken", true, true, 0, 0, {kTcp | kUso, kTcp}},
      {"uso only, refused", false, true, kTcp, 0, {TUN_F_CSUM | kUso}},
      {"tso only", true, false, kTcp | kUso, kTcp, {kTcp}},
      {"both off", false, false, kTcp | kUso, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned> asked;
    const unsigned got = ProbeTunOffload(c.tso, c.uso, [&](unsigned flags) {
      asked.push_back(flags);
      // Any flag outside what the fake kernel knows refuses the whole request, not just that flag:
      // with kTcp known, kTcp | kUso leaves the USO bits over and gives EINVAL.
      return (flags & ~c.kernel_takes) == 0 && c.kernel_takes != 0 ? 0 : EINVAL;
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(OffloadTest, SwitchesParse) {
  const auto all = OffloadSwitches::Parse("");
  EXPECT_TRUE(all.vnet && all.tso && all.uso && all.gro);
  // Each name switches off its own field and leaves the others on, which is why all four are
  // looked at here.
  const auto some = OffloadSwitches::Parse("no-tso,no-gro");
  EXPECT_TRUE(some.vnet && !some.tso && some.uso && !some.gro);
  EXPECT_FALSE(OffloadSwitches::Parse("no-uso,no-vnet").vnet);
}

}  // namespace
}  // namespace ketctl::wg
