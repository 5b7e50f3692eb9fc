// TCP through the device with the kernel's offloads on, and with each of
// them off in turn: our device against wireguard-go and against itself,
// between two namespaces joined by a veth pair. Streams of several sizes
// go both ways and must arrive whole (SHA-256 on both ends), and so must
// UDP datagrams that the sending application handed over as one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "internal/wg/conn/bind.h"
#include "internal/wg/device/device.h"
#include "internal/wg/device/testing/wglab.h"
#include "internal/wg/tun/tun.h"
#include "tests/support/testutil.h"
#include "tests/support/require.h"

namespace ketctl::wg {
namespace {

using testing::WgLab;
using testutil::NetNs;

struct OffloadCase {
  std::string name;
  std::string switches;  // as KETCTL_OFFLOAD would say, for our device(s)
  bool peer_is_ours;
};

void PrintTo(const OffloadCase& c, std::ostream* os) { *os << c.name; }

class OffloadNetns : public ::testing::TestWithParam<OffloadCase> {
 protected:
  void SetUp() override {
    if (!testutil::IsRoot()) KETCTL_SKIP_MISSING("needs root");
    if (const std::string why = testutil::WireguardGoMissing(); !why.empty()) KETCTL_SKIP_MISSING(why);
    lab_ = std::make_unique<WgLab>();
  }
  // Sends three UDP super-packets (UDP_SEGMENT) of 40 datagrams of 1000
  // bytes, paced, from one namespace to a receiver at to_addr in the other;
  // returns how many datagrams arrived intact and in order.
  int UdpTransfer(const NetNs& from, const NetNs& to, const std::string& to_addr) {
    lab_->tmp.Write("udp_server.py",
                    "import socket,sys\n"
                    "s=socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET,socket.SOCK_DGRAM)\n"
                    "s.bind((sys.argv[1],0)); s.settimeout(5)\n"
                    "open(sys.argv[2]+'.tmp','w').write(str(s.getsockname()[1]))\n"
                    "import os; os.rename(sys.argv[2]+'.tmp',sys.argv[2])\n"
                    "n=0\n"
                    "try:\n"
                    "  while n<120:\n"
                    "    d=s.recv(65536)\n"
                    "    if d!=bytes([n%251])*1000: break\n"
                    "    n+=1\n"
                    "except socket.timeout: pass\n"
                    "print(n)\n");
    lab_->tmp.Write("udp_client.py",
                    "import socket,sys,time\n"
                    "s=socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET,socket.SOCK_DGRAM)\n"
                    "s.setsockopt(socket.SOL_UDP,103,1000)\n"  // UDP_SEGMENT
                    "for k in range(3):\n"
                    "  s.sendto(b''.join(bytes([(k*40+i)%251])*1000 for i in range(40)),(sys.argv[1],int(sys.argv[2])))\n"
                    "  time.sleep(0.2)\n");
    const std::string port_file = lab_->tmp.File("udp_port");
    ::unlink(port_file.c_str());
    std::string received;
    std::thread server([&] {
      received = to.Exec("timeout 60 /usr/bin/python3 " + lab_->tmp.File("udp_server.py") + " " + to_addr + " " +
                         port_file)
                     .out;
    });
    std::string port;
    for (int i = 0; i < 1000 && port.empty(); ++i) {
      port = lab_->tmp.Read("udp_port");
      if (port.empty()) ::usleep(10000);
    }
    from.Exec("timeout 60 /usr/bin/python3 " + lab_->tmp.File("udp_client.py") + " " + to_addr + " " + port);
    server.join();
    return std::atoi(received.c_str());
  }

  std::unique_ptr<WgLab> lab_;
};

TEST_P(OffloadNetns, TrafficArrivesWholeBothWays) {
  const OffloadCase& c = GetParam();
  const std::string ours_if = "wgoff0";
  const std::string peer_uapi =
      "private_key=" + lab_->peer_keys.priv_hex + "\nlisten_port=" + std::to_string(lab_->peer_port) +
      "\nreplace_peers=true\npublic_key=" + lab_->our_keys.pub_hex + "\nallowed_ip=" + lab_->tun_ours_v4 +
      "/32\nallowed_ip=" + lab_->tun_ours_v6 + "/128\n";
  const auto want = OffloadSwitches::Parse(c.switches);
  testing::OurDevice ours, theirs;
  if (c.peer_is_ours) {
    ASSERT_EQ(theirs.Start(lab_->theirs, lab_->peer_if, peer_uapi, want, lab_->tun_theirs_v4, lab_->tun_theirs_v6),
              "");
  } else {
    ASSERT_TRUE(lab_->StartPeer(0));
  }
  ASSERT_EQ(ours.Start(lab_->ours, ours_if, lab_->OurUAPI(0, true), want, lab_->tun_ours_v4, lab_->tun_ours_v6), "");
  // This kernel takes TCP offloads on TUN; only a switch turns them off.
  EXPECT_EQ(ours.tun->offload().vnet_hdr, want.vnet);
  EXPECT_EQ(ours.tun->offload().tso, want.vnet && want.tso);
  EXPECT_EQ(ours.bind->Gro(Bind::kV4), want.gro);
  if (!want.vnet || !want.uso) {
    EXPECT_FALSE(ours.tun->offload().uso);  // else as the kernel has it (6.2+)
  }
  ASSERT_TRUE(WgLab::Ping(lab_->ours, lab_->tun_theirs_v4));
  auto rx_packets = [&] {
    return std::stol("0" + lab_->ours.Exec("cat /sys/class/net/" + ours_if + "/statistics/rx_packets").out);
  };
  const long rx_before = rx_packets();
  ASSERT_TRUE(lab_->TcpTransfer(lab_->theirs, lab_->ours, lab_->tun_ours_v4, 10'000'000));
  // The TUN counts a written super-packet once: with TCP offload our
  // device joins the peer's segments (MSS 1380 at MTU 1420), without it
  // writes each alone. Between two of ours whole GSO sends arrive at once,
  // so the joining is many to one (about 25 measured); a quarter of that
  // is asked for.
  const long rx_writes = rx_packets() - rx_before;
  const long segments = 10'000'000 / 1380;
  if (!ours.tun->offload().tso) {
    EXPECT_GE(rx_writes, segments);
  } else if (c.peer_is_ours) {
    EXPECT_LT(rx_writes * 4, segments) << "few super-packets from our own peer";
  }
  for (long bytes : {1L, 100'000L, 10'000'000L}) {
    SCOPED_TRACE(bytes);
    EXPECT_TRUE(lab_->TcpTransfer(lab_->ours, lab_->theirs, lab_->tun_theirs_v4, bytes)) << "ours to theirs, IPv4";
    EXPECT_TRUE(lab_->TcpTransfer(lab_->theirs, lab_->ours, lab_->tun_ours_v4, bytes)) << "theirs to ours, IPv4";
  }
  EXPECT_TRUE(lab_->TcpTransfer(lab_->ours, lab_->theirs, lab_->tun_theirs_v6, 3'000'000)) << "ours to theirs, IPv6";
  EXPECT_TRUE(lab_->TcpTransfer(lab_->theirs, lab_->ours, lab_->tun_ours_v6, 3'000'000)) << "theirs to ours, IPv6";
  // UDP super-packets from the sending application: cut (USO) and maybe
  // joined again on the other side.
  EXPECT_EQ(UdpTransfer(lab_->ours, lab_->theirs, lab_->tun_theirs_v4), 120) << "UDP ours to theirs";
  EXPECT_EQ(UdpTransfer(lab_->theirs, lab_->ours, lab_->tun_ours_v6), 120) << "UDP theirs to ours";
}

INSTANTIATE_TEST_SUITE_P(Cases, OffloadNetns,
                         ::testing::Values(OffloadCase{"go_all", "", false},
                                           OffloadCase{"go_no_tso", "no-tso", false},
                                           OffloadCase{"go_no_gro", "no-gro", false},
                                           OffloadCase{"go_no_vnet", "no-vnet,no-gro", false},
                                           OffloadCase{"ours_all", "", true},
                                           OffloadCase{"ours_no_tso", "no-tso", true},
                                           OffloadCase{"ours_no_uso", "no-uso", true},
                                           OffloadCase{"ours_no_gro", "no-gro", true},
                                           // A virtio header but no offload: as where the kernel refuses them.
                                           OffloadCase{"ours_none_accepted", "no-tso,no-uso", true},
                                           OffloadCase{"ours_no_vnet", "no-vnet", true}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace ketctl::wg
