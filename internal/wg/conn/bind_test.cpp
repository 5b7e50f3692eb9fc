#include "internal/wg/conn/bind.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/require.h"
#include "tests/support/testutil.h"

namespace ketctl::wg {
namespace {

Endpoint Loopback(bool v6, std::uint16_t port) {
  auto ep = IpEndpoint::Parse(v6 ? "[::1]:" + std::to_string(port) : "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(ep.has_value());
  return Endpoint::From(*ep);
}

bool HasIPv6Loopback() {
  Bind probe;
  auto p = probe.Open(0);
  return p && probe.IsOpen(Bind::kV6);
}

TEST(Bind, AnyPortIsSharedByBothFamilies) {
  Bind b;
  auto port = b.Open(0);
  ASSERT_TRUE(port.has_value()) << port.error().message();
  EXPECT_NE(*port, 0);
  EXPECT_TRUE(b.IsOpen(Bind::kV4));
  // The same port is taken for IPv6 when the system has it.
  if (b.IsOpen(Bind::kV6)) {
    Bind other;
    auto again = other.Open(*port);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(),
              "listen udp4 :" + std::to_string(*port) + ": bind: address already in use");
  }
}

// Datagrams received into buffers of their own.
struct Received {
  std::vector<std::vector<std::uint8_t>> bufs;
  std::vector<Datagram> in;
};

// Sends the payloads from one bind to another over loopback in one batch,
// and receives until all have come.
void SendAndReceive(std::vector<std::vector<std::uint8_t>>& payloads, bool v6, Received& r) {
  Bind a, b;
  ASSERT_TRUE(a.Open(0).has_value());
  auto pb = b.Open(0);
  ASSERT_TRUE(pb.has_value());
  std::vector<Datagram> out(payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    out[i].data = payloads[i].data();
    out[i].size = payloads[i].size();
  }
  ASSERT_TRUE(a.Send(out, Loopback(v6, *pb)).has_value());
  r.bufs.assign(Bind::kBatchSize, std::vector<std::uint8_t>(2048));
  r.in.assign(Bind::kBatchSize, Datagram{});
  for (std::size_t i = 0; i < r.in.size(); ++i) r.in[i].data = r.bufs[i].data();
  std::size_t got = 0;
  while (got < payloads.size()) {
    auto n = b.Receive(v6 ? Bind::kV6 : Bind::kV4, std::span<Datagram>(r.in.data() + got, r.in.size() - got),
                       2048);
    ASSERT_TRUE(n.has_value());
    got += *n;
  }
}

TEST(Bind, BatchesRoundTripOnLoopback) {
  for (bool v6 : {false, true}) {
    if (v6 && !HasIPv6Loopback()) continue;
    constexpr std::size_t kN = 40;
    std::vector<std::vector<std::uint8_t>> payloads;
    for (std::size_t i = 0; i < kN; ++i) payloads.emplace_back(100 + i, static_cast<std::uint8_t>(i));
    Received r;
    ASSERT_NO_FATAL_FAILURE(SendAndReceive(payloads, v6, r));
    for (std::size_t i = 0; i < kN; ++i) {
      ASSERT_EQ(r.in[i].size, 100 + i);
      EXPECT_EQ(r.in[i].data[0], static_cast<std::uint8_t>(i));
      EXPECT_EQ(r.in[i].from.IsV6(), v6);
    }
  }
}

// Equal-sized datagrams may leave as one segmented send; they must still
// arrive one by one, whole and in order.
TEST(Bind, EqualSizedRunsArriveAsSeparateDatagrams) {
  constexpr std::size_t kN = 50;
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::size_t i = 0; i < kN; ++i) {
    // Runs of 1400-byte datagrams broken by a short one now and then.
    payloads.emplace_back(i % 17 == 16 ? 300 : 1400, static_cast<std::uint8_t>(i));
  }
  Received r;
  ASSERT_NO_FATAL_FAILURE(SendAndReceive(payloads, false, r));
  for (std::size_t i = 0; i < kN; ++i) {
    ASSERT_EQ(r.in[i].size, payloads[i].size()) << i;
    EXPECT_EQ(r.in[i].data[0], static_cast<std::uint8_t>(i));
    EXPECT_EQ(r.in[i].data[r.in[i].size - 1], static_cast<std::uint8_t>(i));
  }
}

// A batch leaves in one sendmmsg on any C library (musl's sendmmsg would be
// a sendmsg per message): with sendmsg and sendto denied, it still all
// goes, segmented runs with their control messages among it.
TEST(Bind, SendsABatchInOneSystemCall) {
  Bind a, b;
  ASSERT_TRUE(a.Open(0).has_value());
  auto pb = b.Open(0);
  ASSERT_TRUE(pb.has_value());
  constexpr std::size_t kN = 40;
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::size_t i = 0; i < kN; ++i) payloads.emplace_back(i < 20 ? 1400 : 100 + i, static_cast<std::uint8_t>(i));
  std::vector<Datagram> out(kN);
  for (std::size_t i = 0; i < kN; ++i) out[i] = {payloads[i].data(), payloads[i].size(), {}};
  const Endpoint to = Loopback(false, *pb);
  const auto sent = testutil::RunDenying({SYS_sendmsg, SYS_sendto}, [&] { return a.Send(out, to) ? 0 : 1; });
  if (!sent) KETCTL_SKIP_MISSING("no seccomp filter here (qemu-user has none)");
  ASSERT_EQ(*sent, 0);
  std::vector<std::vector<std::uint8_t>> bufs(Bind::kBatchSize, std::vector<std::uint8_t>(2048));
  std::vector<Datagram> in(Bind::kBatchSize);
  for (std::size_t i = 0; i < in.size(); ++i) in[i].data = bufs[i].data();
  std::size_t got = 0;
  while (got < kN) {
    auto n = b.Receive(Bind::kV4, std::span<Datagram>(in.data() + got, in.size() - got), 2048);
    ASSERT_TRUE(n.has_value());
    got += *n;
  }
  for (std::size_t i = 0; i < kN; ++i) {
    ASSERT_EQ(in[i].size, payloads[i].size()) << i;
    EXPECT_EQ(in[i].data[0], static_cast<std::uint8_t>(i));
  }
}

// The receiver hands work to other threads only while datagrams wait, so
// Receive must tell a call that filled its slots from one that emptied the
// socket's queue.
TEST(Bind, ReceiveTellsWhetherMoreDatagramsWait) {
  Bind a, b;
  ASSERT_TRUE(a.Open(0).has_value());
  auto pb = b.Open(0);
  ASSERT_TRUE(pb.has_value());
  // Sizes that differ, so they stay three datagrams however they are sent.
  std::vector<std::vector<std::uint8_t>> payloads = {std::vector<std::uint8_t>(100, 1),
                                                      std::vector<std::uint8_t>(200, 2),
                                                      std::vector<std::uint8_t>(300, 3)};
  for (const auto& p : payloads) ASSERT_TRUE(a.Send(p.data(), p.size(), Loopback(false, *pb)).has_value());
  Received r;
  r.bufs.assign(Bind::kBatchSize, std::vector<std::uint8_t>(2048));
  r.in.assign(Bind::kBatchSize, Datagram{});
  for (std::size_t i = 0; i < r.in.size(); ++i) r.in[i].data = r.bufs[i].data();
  auto n = b.Receive(Bind::kV4, std::span<Datagram>(r.in.data(), 1), 2048);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1u);
  EXPECT_TRUE(b.MoreWaiting(Bind::kV4));
  std::size_t got = *n;
  while (got < payloads.size()) {
    n = b.Receive(Bind::kV4, std::span<Datagram>(r.in.data() + got, r.in.size() - got), 2048);
    ASSERT_TRUE(n.has_value());
    got += *n;
  }
  EXPECT_EQ(got, payloads.size());
  EXPECT_FALSE(b.MoreWaiting(Bind::kV4));
}

TEST(Bind, CloseWakesABlockedReceiver) {
  Bind b;
  ASSERT_TRUE(b.Open(0).has_value());
  std::vector<std::uint8_t> buf(2048);
  Datagram d;
  d.data = buf.data();
  bool closed_seen = false;
  std::thread t([&] {
    auto n = b.Receive(Bind::kV4, std::span<Datagram>(&d, 1), buf.size());
    closed_seen = !n && base::Is(n.error(), Bind::ErrClosed());
  });
  // Close must not wait for traffic that never comes.
  EXPECT_TRUE(b.Close().has_value());
  t.join();
  EXPECT_TRUE(closed_seen);
  EXPECT_TRUE(b.Close().has_value());  // twice is fine
}

TEST(Bind, EndpointConversions) {
  auto ep = Endpoint::From(*IpEndpoint::Parse("[fd00::1]:51820"));
  EXPECT_TRUE(ep.IsV6());
  EXPECT_EQ(ep.Port(), 51820);
  EXPECT_EQ(ep.ToString(), "[fd00::1]:51820");
  auto v4 = Endpoint::From(*IpEndpoint::Parse("10.0.0.1:9"));
  EXPECT_EQ(v4.ToString(), "10.0.0.1:9");
  EXPECT_EQ(v4.IP().size(), 4u);
  EXPECT_FALSE(v4 == ep);
  EXPECT_TRUE(v4 == Endpoint::From(*IpEndpoint::Parse("10.0.0.1:9")));
}

}  // namespace
}  // namespace ketctl::wg
