// Arbitrary packets through the offloads' packet work. Joining sees what a
// peer sent once it decrypts (anything a peer chooses to seal), and cutting
// sees what the TUN device hands over with a virtio header: neither may
// read or write outside its buffers, every packet must leave in exactly one
// write, in its flow's order, and a joined write must add up to the length
// its header claims.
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

void Join(const std::uint8_t* data, std::size_t size, bool udp) {
  // Length-prefixed packets, each in a buffer of exactly its size so that a
  // read past it is caught.
  std::vector<std::vector<std::uint8_t>> bufs;
  while (size >= 2 && bufs.size() < wg::kMaxCoalescePackets) {
    std::size_t len = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % (kMaxPacket + 1);
    data += 2;
    size -= 2;
    len = std::min(len, size);
    bufs.emplace_back(data, data + len);
    data += len;
    size -= len;
  }
  if (bufs.empty()) return;
  std::vector<wg::PacketRef> pkts;
  for (auto& b : bufs) pkts.push_back({b.data(), b.size()});

  wg::Coalescer c;
  wg::CoalescedWrite writes[wg::kMaxCoalescePackets];
  const std::size_t nw = c.Plan(pkts, std::span(writes, pkts.size()), udp);
  if (nw > pkts.size()) std::abort();
  std::vector<int> seen(pkts.size(), 0);
  for (std::size_t w = 0; w < nw; ++w) {
    const wg::CoalescedWrite& cw = writes[w];
    (void)wg::Coalescer::Finish(cw, pkts);
    std::size_t total = pkts[cw.head].size;
    std::size_t members = 0;
    std::size_t prev = cw.head;
    ++seen[cw.head];
    for (std::uint8_t m = c.next(cw.head); m != wg::Coalescer::kNoMember; m = c.next(m)) {
      if (m >= pkts.size() || m <= prev) std::abort();  // a flow's order is kept
      if (pkts[m].size < cw.hdr_len) std::abort();
      total += pkts[m].size - cw.hdr_len;
      ++seen[m];
      prev = m;
      if (++members > pkts.size()) std::abort();
    }
    if (members + 1 != cw.count) std::abort();
    if (cw.count > 1 && total != cw.total) std::abort();
  }
  for (int s : seen) {
    if (s != 1) std::abort();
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
