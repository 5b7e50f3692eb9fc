#include "internal/wg/tun/tun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fd.h"
#include "tests/support/testutil.h"
#include "tests/support/require.h"

namespace ketctl::wg {
namespace {

using testutil::NetNs;

using Packet = std::vector<std::uint8_t>;

void put16(Packet& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Packet& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint16_t inetChecksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 packet from 10.91.0.2 to 10.91.0.1 around the TCP or UDP header
// l4 (its length and checksum fields are filled in) and the payload, with
// good checksums.
Packet ipv4Packet(std::uint8_t proto, Packet l4, const std::string& payload) {
  // Sized once and filled in place: g++ 12 at -O3 takes the growing
  // inserts for an overflow (-Warray-bounds).
  Packet b(20 + l4.size() + payload.size(), 0);
  std::copy(l4.begin(), l4.end(), b.begin() + 20);
  std::copy(payload.begin(), payload.end(), b.begin() + 20 + static_cast<std::ptrdiff_t>(l4.size()));
  b[0] = 0x45;
  put16(b, 2, static_cast<std::uint16_t>(b.size()));
  b[6] = 0x40;  // DF
  b[8] = 64;
  b[9] = proto;
  put32(b, 12, 0x0a5b0002);
  put32(b, 16, 0x0a5b0001);
  put16(b, 10, inetChecksum(b.data(), 20, 0));
  const std::size_t l4_len = b.size() - 20;
  if (proto == IPPROTO_UDP) put16(b, 24, static_cast<std::uint16_t>(l4_len));
  const std::uint32_t pseudo = 0x0a5b + 0x0002 + 0x0a5b + 0x0001 + proto + static_cast<std::uint32_t>(l4_len);
  put16(b, proto == IPPROTO_UDP ? 26 : 36, inetChecksum(b.data() + 20, l4_len, pseudo));
  return b;
}
Packet tcpSegment(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, const std::string& payload) {
  Packet h(20, 0);
  put16(h, 0, 40000);
  put16(h, 2, 5201);
  put32(h, 4, seq);
  put32(h, 8, ack);
  h[12] = 0x50;
  h[13] = flags;
  put16(h, 14, 65535);
  return ipv4Packet(IPPROTO_TCP, h, payload);
}
Packet udpDatagram(const std::string& payload) {
  Packet h(8, 0);
  put16(h, 0, 40000);
  put16(h, 2, 5202);
  return ipv4Packet(IPPROTO_UDP, h, payload);
}
Packet corrupted(Packet b) {
  b.back() ^= 0x5a;
  return b;
}

// The namespace's count of segments (Tcp) or datagrams (Udp) dropped for a
// bad checksum.
long csumErrors(const NetNs& ns, const std::string& proto) {
  std::istringstream snmp(ns.Exec("cat /proc/net/snmp").out);
  std::string names, values;
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    if (names.rfind(proto + ":", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "InCsumErrors") return std::stol(value);
    }
  }
  return -1;
}

class TunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::IsRoot()) KETCTL_SKIP_MISSING("needs root");
  }
};

TEST_F(TunTest, CreatedDownWithoutAddressAndGoneOnClose) {
  NetNs ns;
  std::unique_ptr<Tun> tun;
  {
    NetNs::Enter in(ns);
    auto t = Tun::Create("kettun", 1280);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    tun = std::move(*t);
  }
  EXPECT_EQ(tun->Name(), "kettun");
  const auto link = ns.Exec("ip -o link show kettun").out;
  EXPECT_NE(link.find("mtu 1280"), std::string::npos) << link;
  EXPECT_EQ(link.find(",UP"), std::string::npos) << link;
  EXPECT_EQ(ns.Exec("ip -o addr show dev kettun").out, "");
  // Not persistent: no other holder keeps it alive.
  EXPECT_EQ(ns.Exec("ip -d link show kettun").out.find("persist on"), std::string::npos);
  ASSERT_TRUE(tun->MTU().has_value());
  EXPECT_EQ(*tun->MTU(), 1280);
  EXPECT_TRUE(tun->Close().has_value());
  EXPECT_NE(ns.Exec("ip link show kettun 2>/dev/null").status, 0);
  EXPECT_TRUE(tun->Close().has_value());  // twice: no error
  auto r = tun->Read({}, {}, 0, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), Tun::ErrClosed()));
}

TEST_F(TunTest, NameHeldByAnotherHolderIsRefused) {
  NetNs ns;
  NetNs::Enter in(ns);
  auto first = Tun::Create("kettun", 1420);
  ASSERT_TRUE(first.has_value());
  auto second = Tun::Create("kettun", 1420);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "device or resource busy");
}

TEST_F(TunTest, CloseWakesReaderAndPacketsFlow) {
  NetNs ns;
  std::unique_ptr<Tun> tun;
  {
    NetNs::Enter in(ns);
    tun = std::move(*Tun::Create("kettun", 1420));
  }
  ASSERT_EQ(ns.Exec("ip addr add 10.91.0.1/24 dev kettun && ip link set kettun up").status, 0);
  // A ping toward the interface's subnet arrives at our reader as an IPv4 packet.
  std::uint8_t buf[2048];
  std::uint8_t* bufs[1] = {buf};
  std::size_t sizes[1] = {0};
  std::thread pinger([&] { ns.Exec("ping -c 3 -i 0.2 -W 1 10.91.0.2 >/dev/null 2>&1"); });
  // IPv6 housekeeping (router solicitations) may come first.
  bool v4 = false;
  for (int i = 0; i < 20 && !v4; ++i) {
    auto n = tun->Read(std::span<std::uint8_t* const>(bufs, 1), std::span<std::size_t>(sizes, 1), sizeof buf, 16);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    ASSERT_EQ(*n, 1u);
    v4 = buf[16] >> 4 == 4;
  }
  EXPECT_TRUE(v4);
  pinger.join();
  // A reader blocked with nothing to read wakes on Close.
  std::thread closer([&] { (void)tun->Close(); });
  base::Result<std::size_t> r = std::size_t{0};
  while (r.has_value()) {
    r = tun->Read(std::span<std::uint8_t* const>(bufs, 1), std::span<std::size_t>(sizes, 1), sizeof buf, 16);
  }
  closer.join();
  EXPECT_TRUE(base::Is(r.error(), Tun::ErrClosed()));
}

// The reader hands work to other threads only while packets wait, so Read
// must tell a batch that filled up from one that emptied the queue.
TEST_F(TunTest, ReadTellsWhetherMorePacketsWait) {
  NetNs ns;
  std::unique_ptr<Tun> tun;
  {
    NetNs::Enter in(ns);
    tun = std::move(*Tun::Create("kettun", 1420));
  }
  // No IPv6 housekeeping packets of the kernel's own in the queue.
  ASSERT_EQ(ns.Exec("sysctl -qw net.ipv6.conf.kettun.disable_ipv6=1 && ip addr add 10.91.0.1/24 dev kettun && "
                    "ip link set kettun up")
                .status,
            0);
  {
    NetNs::Enter in(ns);
    base::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(s.ok());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ASSERT_EQ(::inet_pton(AF_INET, "10.91.0.2", &to.sin_addr), 1);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(::sendto(s.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
    }
  }
  std::uint8_t buf[4][2048];
  std::uint8_t* bufs[4] = {buf[0], buf[1], buf[2], buf[3]};
  std::size_t sizes[4] = {};
  auto n = tun->Read(std::span<std::uint8_t* const>(bufs, 1), std::span<std::size_t>(sizes, 1), sizeof buf[0], 16);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 1u);
  EXPECT_TRUE(tun->MoreWaiting());  // stopped with its one slot full
  n = tun->Read(std::span<std::uint8_t* const>(bufs, 4), std::span<std::size_t>(sizes, 4), sizeof buf[0], 16);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 2u);
  EXPECT_FALSE(tun->MoreWaiting());  // found the queue empty
}

// The coalescer joins what it is given in one batch: a corrupted segment
// among good ones must still reach the kernel on its own, to be checked and
// dropped there as it is when written alone, and not be passed off as good
// data under a fresh checksum.
TEST_F(TunTest, CorruptedSegmentInABatchIsNotDelivered) {
  NetNs ns;
  std::unique_ptr<Tun> tun;
  {
    NetNs::Enter in(ns);
    auto t = Tun::Create("kettun", 1420, OffloadSwitches{});
    ASSERT_TRUE(t.has_value()) << t.error().message();
    tun = std::move(*t);
  }
  if (!tun->offload().tso) GTEST_SKIP() << "this kernel takes no TCP offload on TUN";
  ASSERT_EQ(ns.Exec("sysctl -qw net.ipv6.conf.kettun.disable_ipv6=1 && ip addr add 10.91.0.1/24 dev kettun && "
                    "ip link set kettun up")
                .status,
            0);
  base::UniqueFd listener, udp;
  {
    NetNs::Enter in(ns);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, "10.91.0.1", &addr.sin_addr), 1);
    listener = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    addr.sin_port = htons(5201);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    udp = base::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    addr.sin_port = htons(5202);
    ASSERT_EQ(::bind(udp.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  auto write = [&](std::vector<Packet> batch) {
    std::vector<PacketRef> refs;
    for (Packet& p : batch) refs.push_back({p.data(), p.size()});
    const auto st = tun->Write(refs);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  };

  // TCP: a handshake by hand, then two segments of 500 bytes as one batch,
  // the second corrupted, then the second again intact.
  write({tcpSegment(1000, 0, 0x02, "")});  // SYN
  std::uint8_t buf[2048];
  std::uint8_t* bufs[1] = {buf};
  std::size_t sizes[1] = {0};
  std::uint32_t isn = 0;
  bool syn_ack = false;
  for (int i = 0; i < 20 && !syn_ack; ++i) {
    auto n = tun->Read(std::span<std::uint8_t* const>(bufs, 1), std::span<std::size_t>(sizes, 1), sizeof buf, 0);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    const std::uint8_t* ip = buf;
    syn_ack = sizes[0] >= 40 && ip[0] == 0x45 && ip[9] == IPPROTO_TCP && (ip[33] & 0x12) == 0x12;
    isn = get32(ip + 24);
  }
  ASSERT_TRUE(syn_ack);
  write({tcpSegment(1001, isn + 1, 0x10, "")});  // ACK
  base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn.ok());
  const std::string first(500, 'a'), second(500, 'b');
  const long tcp_errors = csumErrors(ns, "Tcp");
  write({tcpSegment(1001, isn + 1, 0x10, first), corrupted(tcpSegment(1501, isn + 1, 0x10, second))});
  write({tcpSegment(1501, isn + 1, 0x10, second)});
  std::string got(1000, '\0');
  ASSERT_EQ(::recv(conn.get(), got.data(), got.size(), MSG_WAITALL), 1000);
  EXPECT_TRUE(got == first + second) << "the corrupted segment's bytes were delivered";
  EXPECT_EQ(csumErrors(ns, "Tcp"), tcp_errors + 1);

  // UDP, where the device takes UDP super-packets: two datagrams as one
  // batch, the second corrupted, then a third; the second never arrives.
  if (!tun->offload().uso) return;
  const std::string good(500, 'c'), bad(500, 'd'), after(500, 'e');
  const long udp_errors = csumErrors(ns, "Udp");
  write({udpDatagram(good), corrupted(udpDatagram(bad))});
  write({udpDatagram(after)});
  std::string dgram(1000, '\0');
  ASSERT_EQ(::recv(udp.get(), dgram.data(), dgram.size(), 0), 500);
  EXPECT_TRUE(dgram.substr(0, 500) == good);
  ASSERT_EQ(::recv(udp.get(), dgram.data(), dgram.size(), 0), 500);
  EXPECT_TRUE(dgram.substr(0, 500) == after) << "the corrupted datagram was delivered";
  EXPECT_EQ(csumErrors(ns, "Udp"), udp_errors + 1);
}

TEST_F(TunTest, MtuChangesAreFollowed) {
  NetNs ns;
  std::unique_ptr<Tun> tun;
  {
    NetNs::Enter in(ns);
    tun = std::move(*Tun::Create("kettun", 1420));
  }
  std::thread changer([&] { ns.Exec("ip link set kettun mtu 1300"); });
  auto m = tun->WaitMTUChange();
  changer.join();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(*m, 1300);
  std::thread closer([&] { (void)tun->Close(); });
  auto after = tun->WaitMTUChange();
  closer.join();
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(base::Is(after.error(), Tun::ErrClosed()));
}

}  // namespace
}  // namespace ketctl::wg
