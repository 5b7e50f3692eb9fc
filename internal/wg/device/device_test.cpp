// Two devices on in-memory TUN devices and binds (one FakeNetwork): the
// handshake, data both ways, the allowed-IPs checks, roaming, a peer
// removed and added again, and a device that follows its TUN device and
// its MTU. No root, no namespaces; the real edges have tests of their own
// (tun_test, bind_test, offload_netns_test, interop_test, wg_netns_test).
//
// Waits are bounded (30 s) only so that a fault fails the test instead of
// hanging the suite; nothing here measures time.
#include "internal/wg/device/device.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/wg/conn/testing/fake_bind.h"
#include "internal/wg/device/crypto.h"
#include "internal/wg/device/logger.h"
#include "internal/wg/tun/testing/fake_tun.h"

namespace ketctl::wg {
namespace {

using namespace std::chrono_literals;
using testing::FakeBind;
using testing::FakeNetwork;
using testing::FakeTun;

constexpr auto kBound = 30s;

// Polls cond until it holds or kBound passes; whether it held.
bool Eventually(const std::function<bool()>& cond) {
  const auto give_up = std::chrono::steady_clock::now() + kBound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An IPv4 UDP packet from src to dst carrying payload, header checksum set.
std::vector<std::uint8_t> Udp4(const char* src, const char* dst, std::string_view payload) {
  std::vector<std::uint8_t> p(28 + payload.size());
  const std::size_t total = p.size();
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;  // TTL
  p[9] = 17;  // UDP
  ::inet_pton(AF_INET, src, &p[12]);
  ::inet_pton(AF_INET, dst, &p[16]);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  p[20] = 0x30;  // ports 12345 -> 12346
  p[21] = 0x39;
  p[22] = 0x30;
  p[23] = 0x3a;
  p[24] = static_cast<std::uint8_t>((total - 20) >> 8);
  p[25] = static_cast<std::uint8_t>(total - 20);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

std::string Hex(const Key& k) {
  const auto h = CryptoKeyToHex(k);
  return std::string(h.data(), h.size());
}

// One device: its TUN, its bind at addr on the shared network, its keys
// and tunnel address.
struct Node {
  Node(std::shared_ptr<FakeNetwork> net, const char* bind_addr, std::string tunnel_ip, const char* name)
      : addr(bind_addr), ip(std::move(tunnel_ip)) {
    priv = CryptoGeneratePrivateKey();
    EXPECT_TRUE(CryptoPublicKey(pub, priv));
    auto b = std::make_unique<FakeBind>(std::move(net), *IpAddress::Parse(bind_addr));
    bind = b.get();
    dev = Device::Create(tun, std::move(b), std::make_shared<Logger>(Logger::Level::kError, name));
    EXPECT_TRUE(dev->IpcSet("private_key=" + Hex(priv) + "\n"));
    EXPECT_TRUE(dev->Up());
  }
  ~Node() { dev->Close(); }
  std::string Endpoint() const { return addr + ":" + std::to_string(dev->ListenPort()); }
  // The one peer's traffic; empty when there is no peer.
  Device::PeerTraffic Peer() {
    auto t = dev->Traffic();
    return t.empty() ? Device::PeerTraffic{} : t.front();
  }

  std::string addr;
  std::string ip;
  Key priv{}, pub{};
  std::shared_ptr<FakeTun> tun = std::make_shared<FakeTun>();
  FakeBind* bind = nullptr;  // the device's
  std::unique_ptr<Device> dev;
};

class DevicePairTest : public ::testing::Test {
 protected:
  // a knows b's endpoint; b learns a's from the handshake.
  void SetUp() override {
    ASSERT_TRUE(a_.dev->IpcSet(PeerOf(b_, true)));
    ASSERT_TRUE(b_.dev->IpcSet(PeerOf(a_, false)));
  }
  static std::string PeerOf(const Node& n, bool with_endpoint) {
    std::string s = "public_key=" + Hex(n.pub) + "\nallowed_ip=" + n.ip + "/32\n";
    if (with_endpoint) s += "endpoint=" + n.Endpoint() + "\n";
    return s;
  }
  // Sends a packet from one tunnel address to the other and checks that
  // it comes out of to's TUN device unchanged.
  void Through(Node& from, Node& to, std::string_view payload) {
    const auto packet = Udp4(from.ip.c_str(), to.ip.c_str(), payload);
    from.tun->Inject(packet);
    const auto got = to.tun->TakeWritten(kBound);
    ASSERT_TRUE(got) << payload << ": never written to " << to.ip << "'s TUN";
    EXPECT_EQ(*got, packet) << payload;
  }

  std::shared_ptr<FakeNetwork> net_ = std::make_shared<FakeNetwork>();
  Node a_{net_, "127.0.0.1", "10.0.0.1", "a: "};
  Node b_{net_, "127.0.0.2", "10.0.0.2", "b: "};
};

TEST_F(DevicePairTest, HandshakeThenPacketsBothWays) {
  Through(a_, b_, "from a, the first packet: it waits for the handshake");
  Through(b_, a_, "from b, back to the address it learned");
  Through(a_, b_, "from a again, on the session");

  EXPECT_EQ(a_.Peer().endpoint, b_.Endpoint());
  EXPECT_EQ(b_.Peer().endpoint, a_.Endpoint()) << "learned from the initiation";
  EXPECT_GT(a_.Peer().last_handshake_unix_nano, 0);
  EXPECT_GT(b_.Peer().last_handshake_unix_nano, 0);
  // The counters move just after a batch is sent or written, so the
  // packet may be out before they do.
  for (Node* n : {&a_, &b_}) {
    EXPECT_TRUE(Eventually([&] { return n->Peer().tx_bytes > 0 && n->Peer().rx_bytes > 0; })) << n->ip;
  }
  const std::string get = a_.dev->IpcGet();
  EXPECT_NE(get.find("last_handshake_time_sec="), std::string::npos) << get;
  EXPECT_EQ(get.find("last_handshake_time_sec=0\n"), std::string::npos) << get;
}

// A packet for an address no peer has goes nowhere; one whose source the
// sending peer may not use is dropped by the receiver. The peer's batches
// keep their order, so the good packet sent last is the first written.
TEST_F(DevicePairTest, AllowedIpsRouteOutAndCheckSourcesIn) {
  Through(a_, b_, "session up");
  a_.tun->Inject(Udp4(a_.ip.c_str(), "10.0.0.77", "to nobody"));
  a_.tun->Inject(Udp4("10.0.0.9", b_.ip.c_str(), "from an address a may not use"));
  Through(a_, b_, "the good one");
  EXPECT_EQ(b_.tun->TakeWritten(0s), std::nullopt);
}

// A peer that moves (here: a new port) is answered at its new endpoint
// from the moment an authentic packet from there is written to the TUN.
TEST_F(DevicePairTest, PeerRoamsToANewEndpoint) {
  Through(a_, b_, "before");
  Through(b_, a_, "reply before");
  const std::uint16_t old_port = a_.dev->ListenPort();
  const std::uint16_t new_port = old_port + 1000;
  ASSERT_TRUE(a_.dev->IpcSet("listen_port=" + std::to_string(new_port) + "\n"));
  ASSERT_EQ(a_.dev->ListenPort(), new_port);
  Through(a_, b_, "from the new port");
  EXPECT_EQ(b_.Peer().endpoint, a_.Endpoint());
  Through(b_, a_, "reply to the new port");
}

// A removed peer is freed once every thread has moved on, and the same key
// added again starts afresh: a new handshake, then data.
TEST_F(DevicePairTest, PeerRemovedAndAddedAgain) {
  Through(a_, b_, "first session");
  ASSERT_TRUE(b_.dev->IpcSet("public_key=" + Hex(a_.pub) + "\nremove=true\n"));
  EXPECT_TRUE(b_.dev->Traffic().empty());
  EXPECT_TRUE(Eventually([&] { return b_.dev->RetiredPeers() == 0; })) << "the removed peer was never freed";
  ASSERT_TRUE(b_.dev->IpcSet(PeerOf(a_, true)));
  EXPECT_EQ(b_.Peer().last_handshake_unix_nano, 0);
  const std::int64_t a_first = a_.Peer().last_handshake_unix_nano;
  Through(b_, a_, "from b to the peer added again");
  EXPECT_GT(b_.Peer().last_handshake_unix_nano, 0);
  // a answered b's handshake; b's first packet confirms that session on a
  // before a writes it, so an answer a reads at once goes out on it, not on
  // the old session b no longer has.
  Through(a_, b_, "and back");
  EXPECT_TRUE(Eventually([&] { return a_.Peer().last_handshake_unix_nano > a_first; }))
      << "a never completed the handshake b started";
}

// The device takes MTU changes from its TUN device, and stops by itself
// when the TUN device goes away.
TEST(DeviceTest, FollowsItsTunDevice) {
  auto net = std::make_shared<FakeNetwork>();
  Node n(net, "127.0.0.1", "10.0.0.1", "n: ");
  EXPECT_EQ(n.dev->mtu(), 1420u);
  n.tun->SetMTU(1280);
  EXPECT_TRUE(Eventually([&] { return n.dev->mtu() == 1280u; })) << "the MTU change was not taken";

  auto stopped = std::async(std::launch::async, [&] { n.dev->Wait(); });
  ASSERT_TRUE(n.tun->Close());
  ASSERT_EQ(stopped.wait_for(kBound), std::future_status::ready) << "the device did not stop without its TUN";
  EXPECT_TRUE(n.dev->IsClosed());
  EXPECT_FALSE(n.bind->IsOpen(Transport::kV4)) << "the bind outlived the device's stop";
}

}  // namespace
}  // namespace ketctl::wg
