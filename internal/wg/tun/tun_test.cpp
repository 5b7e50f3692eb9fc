#include "internal/wg/tun/tun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "internal/base/fd.h"
#include "tests/support/testutil.h"

namespace ketctl::wg {
namespace {

using testutil::NetNs;

class TunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::IsRoot()) GTEST_SKIP() << "needs root";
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
