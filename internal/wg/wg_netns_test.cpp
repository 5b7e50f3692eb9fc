// The engine against a real peer: Debian's wireguard-go in a namespace of
// its own, joined to ours by a veth pair.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/fd.h"
#include "internal/wg/wg.h"
#include "internal/wg/device/device.h"
#include "internal/wg/device/testing/wglab.h"
#include "tests/support/testutil.h"
#include "tests/support/require.h"

namespace ketctl::wg {
namespace {

using testutil::NetNs;
using wg::testing::WgLab;

// A UDP port of the namespace, bound by the returned socket until it goes.
std::pair<base::UniqueFd, std::uint16_t> HoldUDPPort(const NetNs& ns) {
  NetNs::Enter in(ns);
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  socklen_t len = sizeof sa;
  if (!fd.ok() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return {base::UniqueFd(), 0};
  }
  return {std::move(fd), ntohs(sa.sin_port)};
}

class WgNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::IsRoot()) KETCTL_SKIP_MISSING("needs root");
    if (const std::string why = testutil::WireguardGoMissing(); !why.empty()) KETCTL_SKIP_MISSING(why);
    lab_ = std::make_unique<WgLab>();
  }

  base::Result<std::unique_ptr<Engine>> StartOurs(std::int64_t mtu, const std::string& uapi) {
    // The engine's threads and sockets are made on this thread, so they
    // live in the namespace it enters.
    NetNs::Enter in(lab_->ours);
    return Start(mtu, uapi);
  }

  std::string WgShow(const std::string& what = "") { return testutil::Sh("wg show kettun " + what).out; }

  std::unique_ptr<WgLab> lab_;
};

TEST_F(WgNetns, OursInitiatesPingBothFamiliesAndWgShow) {
  ASSERT_TRUE(lab_->StartPeer(0));
  auto engine = StartOurs(1420, lab_->OurUAPI(0, true));
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  ASSERT_TRUE(lab_->ConfigureOurs());
  EXPECT_TRUE(WgLab::Ping(lab_->ours, lab_->tun_theirs_v4));
  EXPECT_TRUE(WgLab::Ping(lab_->ours, lab_->tun_theirs_v6));
  // The peer learnt our endpoint from the handshake.
  EXPECT_NE(lab_->theirs.Exec("wg show " + lab_->peer_if + " endpoints").out.find(lab_->ours_v4 + ":"),
            std::string::npos);
  const std::string show = WgShow();
  EXPECT_NE(show.find("peer: " + lab_->peer_keys.pub_b64), std::string::npos) << show;
  EXPECT_NE(show.find("latest handshake:"), std::string::npos) << show;
  EXPECT_NE(show.find("transfer:"), std::string::npos) << show;
  EXPECT_NE(show.find("allowed ips: " + lab_->tun_theirs_v4 + "/32, " + lab_->tun_theirs_v6 + "/128"),
            std::string::npos)
      << show;
  // `wg set` goes through the same socket and configuration path.
  ASSERT_EQ(testutil::Sh("wg set kettun peer " + lab_->peer_keys.pub_b64 + " persistent-keepalive 25").status, 0);
  EXPECT_EQ(WgShow("persistent-keepalive"), lab_->peer_keys.pub_b64 + "\t25\n");
  ASSERT_EQ(testutil::Sh("wg set kettun fwmark 0x1").status, 0);
  EXPECT_EQ(WgShow("fwmark"), "0x1\n");
  EXPECT_TRUE(WgLab::Ping(lab_->ours, lab_->tun_theirs_v4));
  const std::string transfer = WgShow("transfer");
  EXPECT_EQ(transfer.find("\t0\t"), std::string::npos) << transfer;  // both counters moved
  // The front's figures are those `wg show` reads.
  const wg::Engine::Traffic traffic = (*engine)->Stats();
  EXPECT_EQ(WgShow("endpoints"), lab_->peer_keys.pub_b64 + "\t" + traffic.endpoint + "\n");
  EXPECT_GT(traffic.rx_bytes, 0u);
  EXPECT_GT(traffic.tx_bytes, 0u);
  EXPECT_GT(traffic.latest_handshake, 0);
  EXPECT_LE(traffic.latest_handshake, static_cast<std::int64_t>(::time(nullptr)));
  EXPECT_TRUE((*engine)->Close().has_value());
}

TEST_F(WgNetns, PeerInitiatesAndTcpContentArrivesBothWays) {
  auto engine = StartOurs(1420, lab_->OurUAPI(51820, false));
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  ASSERT_TRUE(lab_->ConfigureOurs());
  ASSERT_TRUE(lab_->StartPeer(51820));
  EXPECT_TRUE(WgLab::Ping(lab_->theirs, lab_->tun_ours_v4));
  EXPECT_TRUE(WgLab::Ping(lab_->theirs, lab_->tun_ours_v6));
  EXPECT_TRUE(lab_->TcpTransfer(lab_->ours, lab_->theirs, lab_->tun_theirs_v4, 8 << 20));
  EXPECT_TRUE(lab_->TcpTransfer(lab_->theirs, lab_->ours, lab_->tun_ours_v4, 8 << 20));
  EXPECT_TRUE(lab_->TcpTransfer(lab_->ours, lab_->theirs, lab_->tun_theirs_v6, 2 << 20));
}

TEST_F(WgNetns, PeerRestartedThenOursRestarted) {
  ASSERT_TRUE(lab_->StartPeer(51820));
  auto engine = StartOurs(1420, lab_->OurUAPI(51820, true));
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  ASSERT_TRUE(lab_->ConfigureOurs());
  ASSERT_TRUE(WgLab::Ping(lab_->ours, lab_->tun_theirs_v4));

  // A new peer process knows no session: its initiation makes a new one.
  ASSERT_TRUE(lab_->StartPeer(51820));
  EXPECT_TRUE(WgLab::Ping(lab_->theirs, lab_->tun_ours_v4));
  EXPECT_TRUE(WgLab::Ping(lab_->ours, lab_->tun_theirs_v4));

  // Our side anew: the peer takes our newer initiation.
  ASSERT_TRUE((*engine)->Close().has_value());
  engine->reset();
  auto again = StartOurs(1420, lab_->OurUAPI(51820, true));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_TRUE(lab_->ConfigureOurs());
  EXPECT_TRUE(WgLab::Ping(lab_->ours, lab_->tun_theirs_v4));
}

TEST_F(WgNetns, PeerRoamsToANewAddress) {
  ASSERT_TRUE(lab_->StartPeer(51820));
  auto engine = StartOurs(1420, lab_->OurUAPI(0, true));
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  ASSERT_TRUE(lab_->ConfigureOurs());
  ASSERT_TRUE(WgLab::Ping(lab_->ours, lab_->tun_theirs_v4));
  // The peer's endpoint changes (a new port, as after a NAT rebinding);
  // its next authenticated packets tell us where it is now.
  ASSERT_EQ(lab_->theirs.Exec("wg set " + lab_->peer_if + " listen-port 51999").status, 0);
  EXPECT_TRUE(WgLab::Ping(lab_->theirs, lab_->tun_ours_v4));
  EXPECT_EQ(WgShow("endpoints"), lab_->peer_keys.pub_b64 + "\t" + lab_->theirs_v4 + ":51999\n");
  EXPECT_TRUE(WgLab::Ping(lab_->ours, lab_->tun_theirs_v4));
}

TEST_F(WgNetns, PeerRemovedAndAddedAgainWhileRunning) {
  ASSERT_TRUE(lab_->StartPeer(51820));
  auto engine = StartOurs(1420, lab_->OurUAPI(0, true));
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  ASSERT_TRUE(lab_->ConfigureOurs());
  ASSERT_TRUE(WgLab::Ping(lab_->ours, lab_->tun_theirs_v4));
  ASSERT_EQ(testutil::Sh("wg set kettun peer " + lab_->peer_keys.pub_b64 + " remove").status, 0);
  EXPECT_EQ(WgShow("peers"), "");
  EXPECT_FALSE(WgLab::Ping(lab_->ours, lab_->tun_theirs_v4, 1));
  ASSERT_EQ(testutil::Sh("wg set kettun peer " + lab_->peer_keys.pub_b64 + " endpoint " + lab_->theirs_v4 +
                         ":51820 allowed-ips " + lab_->tun_theirs_v4 + "/32")
                .status,
            0);
  EXPECT_TRUE(WgLab::Ping(lab_->ours, lab_->tun_theirs_v4));
  EXPECT_EQ(WgShow("allowed-ips"), lab_->peer_keys.pub_b64 + "\t" + lab_->tun_theirs_v4 + "/32\n");
  // The removed peer is freed once the device's threads have moved on.
  std::size_t retired = 1;
  for (int i = 0; i < 200 && (retired = (*engine)->device()->RetiredPeers()) != 0; ++i) ::usleep(10000);
  EXPECT_EQ(retired, 0u);
  // Removed again while packets stream to it: freed as well.
  std::thread flood([&] { lab_->ours.Exec("ping -q -c 300 -i 0.002 -W 1 " + lab_->tun_theirs_v4 + " >/dev/null 2>&1"); });
  ::usleep(200000);
  ASSERT_EQ(testutil::Sh("wg set kettun peer " + lab_->peer_keys.pub_b64 + " remove").status, 0);
  flood.join();
  for (int i = 0; i < 200 && (retired = (*engine)->device()->RetiredPeers()) != 0; ++i) ::usleep(10000);
  EXPECT_EQ(retired, 0u);
  EXPECT_FALSE(WgLab::Ping(lab_->ours, lab_->tun_theirs_v4, 1));
}

// Packets for peers without a session wait in the device's fixed pool of
// buffers. Four peers that never answer could hold all of it, and then
// nothing more leaves for the peer that does; the device keeps a buffer
// free instead, and the live peer stays reachable.
TEST_F(WgNetns, SilentPeersDoNotStarveALivePeer) {
  ASSERT_TRUE(lab_->StartPeer(51820));
  std::string uapi = lab_->OurUAPI(0, true);
  for (int k = 1; k <= 4; ++k) {
    // Nobody listens on this port of the peer's namespace.
    uapi += "public_key=" + wg::testing::GenerateKeyPair().pub_hex + "\nendpoint=" + lab_->theirs_v4 +
            ":9\nallowed_ip=10.79." + std::to_string(k) + ".0/24\n";
  }
  auto engine = StartOurs(1420, uapi);
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  ASSERT_TRUE(lab_->ConfigureOurs());
  ASSERT_EQ(lab_->ours.Exec("ip route add 10.79.0.0/16 dev kettun").status, 0);
  ASSERT_TRUE(WgLab::Ping(lab_->ours, lab_->tun_theirs_v4));
  // One datagram at a time, so each becomes a batch of its own.
  ASSERT_EQ(lab_->ours
                .Exec("bash -c 'for i in 1 2 3 4; do for k in 1 2 3 4; do echo x >/dev/udp/10.79.$k.1/9; "
                      "sleep 0.02; done; done'")
                .status,
            0);
  EXPECT_TRUE(WgLab::Ping(lab_->ours, lab_->tun_theirs_v4, 5));
}

TEST_F(WgNetns, MtuBelowOneMeansDefault) {
  const struct {
    std::int64_t given;
    int want;
  } cases[] = {{0, 1420}, {-5, 1420}, {1280, 1280}};
  for (const auto& c : cases) {
    auto engine = StartOurs(c.given, "private_key=" + lab_->our_keys.priv_hex + "\n");
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    EXPECT_NE(lab_->ours.Exec("ip -o link show kettun").out.find("mtu " + std::to_string(c.want) + " "),
              std::string::npos)
        << c.given;
    EXPECT_TRUE((*engine)->Close().has_value());
    EXPECT_NE(lab_->ours.Exec("ip link show kettun 2>/dev/null").status, 0);
  }
}

TEST_F(WgNetns, LineWithoutEqualsFailsAndLeavesNoInterface) {
  // The device reports the error on standard output too: catch it.
  fflush(stdout);
  const int saved = ::dup(1);
  const std::string out_path = lab_->tmp.File("stdout");
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, 1);
  auto engine = StartOurs(1420, "private_key=" + lab_->our_keys.priv_hex + "\ngarbage\n");
  fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(out);
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().message(), "wg ipc: IPC error -71: failed to parse line \"garbage\"");
  EXPECT_NE(lab_->ours.Exec("ip link show kettun 2>/dev/null").status, 0);
  const std::string printed = lab_->tmp.Read("stdout");
  EXPECT_TRUE(printed.starts_with("ERROR: ")) << printed;
  EXPECT_TRUE(printed.ends_with(" IPC error -71: failed to parse line \"garbage\"\n")) << printed;
}

// A failed start closes the TUN and then the device, while the device's
// TUN reader, seeing its TUN gone, stops the device too: repeated, because
// the two once met in a deadlock only now and then.
TEST_F(WgNetns, FailedStartsNeverHang) {
  fflush(stdout);
  const int saved = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);  // the device's error lines
  for (int i = 0; i < 300; ++i) {
    auto engine = StartOurs(1420, "private_key=" + lab_->our_keys.priv_hex + "\ngarbage\n");
    EXPECT_FALSE(engine.has_value());
  }
  fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null);
  EXPECT_NE(lab_->ours.Exec("ip link show kettun 2>/dev/null").status, 0);
}

TEST_F(WgNetns, BlankLineEndsTheConfiguration) {
  auto engine = StartOurs(1420, "private_key=" + lab_->our_keys.priv_hex + "\nlisten_port=41414\n\npublic_key=" +
                                    lab_->peer_keys.pub_hex + "\nnonsense\n");
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  const std::string get = (*engine)->device()->IpcGet();
  EXPECT_NE(get.find("listen_port=41414\n"), std::string::npos) << get;
  EXPECT_EQ(get.find("public_key="), std::string::npos) << get;
}

// A request on the engine's control socket, and everything it answers.
std::string Control(const std::string& request) {
  return wg::testing::UapiRequest("/var/run/wireguard/kettun.sock", request);
}

TEST_F(WgNetns, ASetIsAppliedWholeOrNotAtAll) {
  ASSERT_TRUE(lab_->StartPeer(51820));
  auto engine = StartOurs(1420, lab_->OurUAPI(0, true));
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  ASSERT_TRUE(lab_->ConfigureOurs());
  ASSERT_TRUE(WgLab::Ping(lab_->ours, lab_->tun_theirs_v4));
  const std::string before = (*engine)->device()->IpcGet();
  const std::string other = std::string(64, '1');

  // Cut short before the closing blank line: nothing is applied, not even
  // the replace_peers that would drop the peer.
  for (const std::string& cut : {std::string("set=1\nreplace_peers=true\n"),
                                 "set=1\nreplace_peers=true\npublic_key=" + other + "\n",
                                 "set=1\nreplace_peers=true\npublic_key=" + other.substr(0, 20)}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(Control(cut), "errno=5\n\n");
    EXPECT_EQ((*engine)->device()->IpcGet().find("public_key=" + lab_->peer_keys.pub_hex),
              before.find("public_key=" + lab_->peer_keys.pub_hex));
  }

  // A port that cannot be bound, after a new private key and a removal of
  // every peer in the same operation: the error, and none of it applied.
  auto [held, port] = HoldUDPPort(lab_->ours);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(Control("set=1\nprivate_key=" + other + "\nlisten_port=" + std::to_string(port) +
                    "\nreplace_peers=true\n\n"),
            "errno=98\n\n");
  held.reset();
  const std::string after = (*engine)->device()->IpcGet();
  EXPECT_NE(after.find("private_key=" + lab_->our_keys.priv_hex + "\n"), std::string::npos) << after;
  EXPECT_NE(after.find("public_key=" + lab_->peer_keys.pub_hex + "\n"), std::string::npos) << after;
  EXPECT_EQ(after.find("listen_port=" + std::to_string(port) + "\n"), std::string::npos) << after;
  EXPECT_TRUE(WgLab::Ping(lab_->ours, lab_->tun_theirs_v4));

  // The same operation completed and applicable goes through.
  EXPECT_EQ(Control("set=1\npublic_key=" + lab_->peer_keys.pub_hex + "\npersistent_keepalive_interval=7\n\n"),
            "errno=0\n\n");
  EXPECT_EQ(WgShow("persistent-keepalive"), lab_->peer_keys.pub_b64 + "\t7\n");
}

TEST_F(WgNetns, ListenPortTakenFailsToComeUpAndLeavesNoInterface) {
  auto [held, port] = HoldUDPPort(lab_->ours);
  ASSERT_TRUE(held.ok());
  auto engine = StartOurs(1420, lab_->OurUAPI(port, true));
  held.reset();
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().message(),
            "wg up: listen udp4 :" + std::to_string(port) + ": bind: address already in use");
  EXPECT_NE(lab_->ours.Exec("ip link show kettun 2>/dev/null").status, 0);
}

TEST_F(WgNetns, InterfaceHeldElsewhereFailsToCreate) {
  // Another process holds a TUN device named kettun in our namespace.
  lab_->tmp.Write("hold.py",
                  "import fcntl,os,struct,sys,time\n"
                  "fd=os.open('/dev/net/tun',os.O_RDWR)\n"
                  "fcntl.ioctl(fd,0x400454ca,struct.pack('16sH','kettun'.encode(),0x0001|0x1000))\n"
                  "open(sys.argv[1],'w').write('ok')\n"
                  "time.sleep(120)\n");
  auto holder = wg::testing::Child::StartInNs(
      lab_->ours.name(), "/usr/bin/python3 " + lab_->tmp.File("hold.py") + " " + lab_->tmp.File("held"),
      lab_->tmp.File("hold.log"));
  ASSERT_TRUE(holder);
  for (int i = 0; i < 500 && lab_->tmp.Read("held").empty(); ++i) ::usleep(10000);
  ASSERT_EQ(lab_->tmp.Read("held"), "ok");
  auto engine = StartOurs(1420, "private_key=" + lab_->our_keys.priv_hex + "\n");
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().message(), "create tun kettun: device or resource busy");
}

TEST_F(WgNetns, CloseTwiceAndTheDeviceFollowsItsTun) {
  auto engine = StartOurs(1420, lab_->OurUAPI(0, true));
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  EXPECT_EQ(::access("/var/run/wireguard/kettun.sock", F_OK), 0);
  EXPECT_TRUE((*engine)->Close().has_value());
  EXPECT_TRUE((*engine)->Close().has_value());
  EXPECT_NE(lab_->ours.Exec("ip link show kettun 2>/dev/null").status, 0);
  EXPECT_NE(::access("/var/run/wireguard/kettun.sock", F_OK), 0);
  // The interface deleted underneath: the device notices and closes itself.
  auto second = StartOurs(1420, lab_->OurUAPI(0, true));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  lab_->ours.Exec("ip link del kettun");
  (*second)->device()->Wait();
  EXPECT_TRUE((*second)->device()->IsClosed());
}

}  // namespace
}  // namespace ketctl::wg
