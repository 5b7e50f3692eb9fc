// Apply, ConfigureTUN, ApplyPostUp and Teardown against the real ip, ipset
// and iptables, inside a network namespace made for each test. The test's
// thread enters the namespace, so every program the runner starts runs
// there; the host's own tables are never touched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/netcfg/netcfg.h"
#include "tests/support/testutil.h"
#include "tests/support/require.h"

namespace ketctl::netcfg {
namespace {

using testutil::NetNs;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::string_view t = base::TrimSpace(line);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> Grep(const std::vector<std::string>& lines, const std::string& needle) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

// A TUN interface held open by the test, standing in for a tunnel or a WAN
// link: packets routed to it can be read back here. It goes away with the fd.
class Tun {
 public:
  explicit Tun(const std::string& name) {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd_, TUNSETIFF, &ifr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Tun() {
    if (fd_ >= 0) ::close(fd_);
  }
  Tun(const Tun&) = delete;
  Tun& operator=(const Tun&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// What the router's programs show of our state inside the namespace (a
// policy table that never held a route does not exist: shown as empty).
struct Snapshot {
  std::vector<std::string> sets, mangle, rules, table, main_routes;
  bool operator==(const Snapshot&) const = default;
};

class NetcfgNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::IsRoot()) KETCTL_SKIP_MISSING("needs root for namespaces, TUN, ipset, iptables");
    host_before_ = HostTrace();
    ns_.emplace();
  }

  void TearDown() override {
    if (!testutil::IsRoot()) return;
    const std::string name = ns_ ? ns_->name() : "";
    ns_.reset();
    EXPECT_EQ(HostTrace(), host_before_) << "the host's own tables changed";
    if (!name.empty()) {
      EXPECT_EQ(testutil::Sh("ip netns list | grep -cw " + name).out, "0\n");
    }
  }

  // Our names as the host sees them, outside every namespace.
  static std::string HostTrace() {
    return testutil::Sh("ipset list -n 2>/dev/null | grep -xE 'ketctl|doh'; "
                        "iptables -t mangle -S 2>/dev/null | grep KETCTL; "
                        "ip rule show | grep 51820")
        .out;
  }

  std::string Run(const std::string& line) const {
    const testutil::CmdResult r = ns_->Exec(line);
    EXPECT_EQ(r.status, 0) << line;
    return r.out;
  }

  // A WAN link with a default route via a gateway on it.
  void MakeWan(const Tun& wan) {
    ASSERT_TRUE(wan.ok());
    Run("ip addr add 10.9.0.1/24 dev wan0 && ip link set wan0 up && "
        "ip route add default via 10.9.0.254 dev wan0");
  }

  Snapshot Take() const {
    Snapshot s;
    s.sets = Lines(Run("ipset list -n"));
    s.mangle = Lines(Run("iptables -t mangle -S"));
    s.rules = Lines(Run("ip rule show"));
    s.table = Lines(Run("ip route show table 51820 2>/dev/null || true"));
    s.main_routes = Lines(Run("ip route show table main"));
    return s;
  }

  std::vector<std::string> SetMembers(const std::string& set) const {
    std::vector<std::string> members;
    for (const std::string& l : Lines(Run("ipset save " + set))) {
      if (base::HasPrefix(l, "add " + set + " ")) members.push_back(l.substr(5 + set.size()));
    }
    std::sort(members.begin(), members.end());
    return members;
  }

  void ExpectApplied() const {
    EXPECT_EQ(SetMembers("ketctl"), (std::vector<std::string>{"10.77.0.0/16", "198.18.5.0/24"}));
    EXPECT_EQ(SetMembers("doh"), (std::vector<std::string>{"10.77.0.53", "203.0.113.53"}));
    const std::string save = Run("ipset save");
    EXPECT_NE(save.find("create ketctl hash:net family inet"), std::string::npos) << save;
    EXPECT_NE(save.find("create doh hash:ip family inet"), std::string::npos) << save;

    EXPECT_EQ(Lines(Run("iptables -t mangle -S KETCTL_MARK")),
              (std::vector<std::string>{
                  "-N KETCTL_MARK",
                  "-A KETCTL_MARK -m set --match-set doh dst -j RETURN",
                  "-A KETCTL_MARK -m set --match-set ketctl dst -j MARK --set-xmark 0x1/0xffffffff",
              }));
    const std::vector<std::string> mangle = Lines(Run("iptables -t mangle -S"));
    EXPECT_EQ(Grep(mangle, "-j KETCTL_MARK"),
              (std::vector<std::string>{"-A PREROUTING -j KETCTL_MARK", "-A OUTPUT -j KETCTL_MARK"}));

    EXPECT_EQ(Grep(Lines(Run("ip rule show")), "lookup 51820"),
              (std::vector<std::string>{"101:\tfrom all fwmark 0x1 lookup 51820"}));
    const std::vector<std::string> main_routes = Lines(Run("ip route show table main"));
    EXPECT_EQ(Grep(main_routes, ".53 "),
              (std::vector<std::string>{"10.77.0.53 via 10.9.0.254 dev wan0",
                                        "203.0.113.53 via 10.9.0.254 dev wan0"}));
    EXPECT_TRUE(Lines(Run("ip route show table 51820 2>/dev/null || true")).empty());
  }

  std::optional<NetNs> ns_;
  std::string host_before_;
};

const std::vector<std::string> kRoutes = {"10.77.0.0/16", " 198.18.5.0/24 ", ""};
const std::vector<std::string> kDoH = {"10.77.0.53", "203.0.113.53", "dns.example", "10.77.0.54/32"};

// The host routes of these set-ups, as the teardown removes them.
HostRoutes Saved() { return {.Gateway = "10.9.0.254", .Dev = "wan0", .IPs = kDoH}; }

TEST_F(NetcfgNetns, DefaultRouteReadsTheWan) {
  NetNs::Enter inside(*ns_);
  const base::Result<WANRoute> none = DefaultRoute();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no default route: \"\"");

  Tun wan("wan0");
  MakeWan(wan);
  const base::Result<WANRoute> r = DefaultRoute();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Gateway, "10.9.0.254");
  EXPECT_EQ(r->Dev, "wan0");
}

TEST_F(NetcfgNetns, ApplyInstallsOneCopyOfEverything) {
  NetNs::Enter inside(*ns_);
  Tun wan("wan0");
  MakeWan(wan);
  ASSERT_TRUE(Apply(kRoutes, kDoH, "10.9.0.254", "wan0"));
  ExpectApplied();
  ASSERT_TRUE(Apply(kRoutes, kDoH, "10.9.0.254", "wan0"));
  ExpectApplied();
}

// Hosts 10.1.0.0 onwards, one /32 each: n networks for the set.
std::vector<std::string> Hosts(int n) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const int v = (1 << 16) + i;
    out.push_back(fmt::format("10.{}.{}.{}/32", v >> 16, (v >> 8) & 255, v & 255));
  }
  return out;
}

// Entries ipset would refuse (or look up through the router's resolver)
// are left out, the whole space goes in as two halves, and every valid
// entry is installed: in a short list one command each, in a list beyond
// ipset's default size limit in one load.
TEST_F(NetcfgNetns, InvalidEntriesSkippedEveryValidOneInstalled) {
  NetNs::Enter inside(*ns_);
  // An IPv6 network is not among them: it goes into the IPv6 set.
  const std::vector<std::string> bad = {"not-a-net", "localhost", "-exist", "10.0.0.0/33"};
  const auto texts = [](const SkippedRoutes& skipped) {
    std::vector<std::string> out;
    for (const SkippedRoutes::Entry& e : skipped.Named) out.push_back(e.Text);
    return out;
  };
  {
    SkippedRoutes skipped;
    ASSERT_TRUE(Apply({"10.77.0.0/16", "not-a-net", "localhost", "2001:db8::/32", " 0.0.0.0/0",
                       "-exist", "10.78.0.0/16", "10.0.0.0/33"},
                      kDoH, "", "", {}, skipped));
    EXPECT_EQ(texts(skipped), bad);
    EXPECT_EQ(skipped.Count, bad.size());
    EXPECT_EQ(SetMembers("ketctl"), (std::vector<std::string>{"0.0.0.0/1", "10.77.0.0/16",
                                                              "10.78.0.0/16", "128.0.0.0/1"}));
  }
  constexpr int kNetworks = 70000;
  std::vector<std::string> routes = Hosts(kNetworks);
  for (std::size_t i = 0; i < bad.size(); ++i) routes.insert(routes.begin() + 1 + 9000 * i, bad[i]);
  SkippedRoutes skipped;
  ASSERT_TRUE(Apply(routes, kDoH, "", "", {}, skipped));
  EXPECT_EQ(texts(skipped), bad);
  EXPECT_EQ(skipped.Count, bad.size());
  const std::string header = Run("ipset list -t ketctl");
  EXPECT_NE(header.find(fmt::format("Number of entries: {}\n", kNetworks)), std::string::npos)
      << header;
  const std::vector<std::string> members = SetMembers("ketctl");
  ASSERT_EQ(members.size(), static_cast<std::size_t>(kNetworks));
  EXPECT_TRUE(std::binary_search(members.begin(), members.end(), "10.1.0.0"));
  EXPECT_TRUE(std::binary_search(members.begin(), members.end(), "10.2.17.111"));  // the last
  EXPECT_EQ(Sorted(Lines(Run("ipset list -n"))), (std::vector<std::string>{"doh", "ketctl"}));
  Teardown();
}

// Ranges load as the networks that cover them, into a set sized for those:
// 3,000 ranges of 14 networks each, and one range of every address but the
// first and the last, alone (one command a network) and in a long list.
TEST_F(NetcfgNetns, RangesOfAnySizeLoad) {
  NetNs::Enter inside(*ns_);
  std::vector<std::string> ranges;
  for (int i = 0; i < 3000; ++i) {
    ranges.push_back(fmt::format("10.{0}.{1}.1-10.{0}.{1}.254", i / 256, i % 256));
  }
  std::vector<std::string> huge_in_long = Hosts(100);
  huge_in_long.push_back("0.0.0.1-255.255.255.254");
  const std::pair<std::vector<std::string>, std::size_t> cases[] = {
      {ranges, 3000 * 14},
      {{"0.0.0.1-255.255.255.254"}, 62},
      {huge_in_long, 100 + 62},
  };
  for (const auto& [routes, networks] : cases) {
    ASSERT_TRUE(Apply(routes, kDoH, "", ""));
    const std::string header = Run("ipset list -t ketctl");
    EXPECT_NE(header.find(fmt::format("Number of entries: {}\n", networks)), std::string::npos)
        << header;
    // Inside every case's networks, and outside all of them.
    EXPECT_EQ(Run("for a in 10.1.2.3 10.11.183.254 255.255.255.255; do "
                  "ipset test ketctl $a >/dev/null 2>&1 && echo $a; done; true"),
              "10.1.2.3\n10.11.183.254\n");
    Teardown();
  }
  EXPECT_TRUE(Lines(Run("ipset list -n")).empty());
}

// Sends one datagram and reports which of the two links carried it out.
std::string LinkFor(const char* dst, const Tun& tunnel, const Tun& wan) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "no socket";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, dst, &to.sin_addr);
  const char payload[] = "probe";
  const ssize_t sent = ::sendto(s, payload, sizeof payload, 0,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(s);
  if (sent < 0) return "sendto: " + base::ErrnoText(errno);
  // The timeout only keeps a broken setup from hanging the test.
  for (;;) {
    pollfd pfds[2] = {{tunnel.fd(), POLLIN, 0}, {wan.fd(), POLLIN, 0}};
    if (::poll(pfds, 2, 20000) <= 0) return "nothing";
    for (int i = 0; i < 2; ++i) {
      if ((pfds[i].revents & POLLIN) == 0) continue;
      unsigned char pkt[2048];
      const ssize_t n = ::read(pfds[i].fd, pkt, sizeof pkt);
      // Only our IPv4 probe counts; anything else the kernel sends is skipped.
      if (n < 20 || (pkt[0] >> 4) != 4) continue;
      in_addr got{};
      std::memcpy(&got, pkt + 16, 4);
      if (got.s_addr == to.sin_addr.s_addr) return i == 0 ? "kettun" : "wan0";
    }
  }
}

TEST_F(NetcfgNetns, ListedTrafficTakesTheTunnel) {
  NetNs::Enter inside(*ns_);
  Tun wan("wan0");
  MakeWan(wan);
  ASSERT_TRUE(Apply(kRoutes, kDoH, "10.9.0.254", "wan0"));
  Tun tunnel("kettun");
  ASSERT_TRUE(tunnel.ok());
  EXPECT_TRUE(ConfigureTUN(" 10.200.0.2/32, fd00:77::2/128,"));
  ASSERT_TRUE(ApplyPostUp());

  const std::string addrs = Run("ip addr show dev kettun");
  EXPECT_NE(addrs.find("inet 10.200.0.2/32"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("inet6 fd00:77::2/128"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find(",UP"), std::string::npos) << addrs;
  const std::vector<std::string> table = Lines(Run("ip route show table 51820 2>/dev/null || true"));
  ASSERT_EQ(table.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(table[0], "default dev kettun")) << table[0];

  EXPECT_NE(Run("ip route get 10.77.1.1 mark 1").find("dev kettun"), std::string::npos);
  EXPECT_NE(Run("ip route get 10.77.0.53").find("via 10.9.0.254 dev wan0"), std::string::npos);
  EXPECT_NE(Run("ip route get 192.0.2.99").find("via 10.9.0.254 dev wan0"), std::string::npos);

  // Real packets: the mangle chain marks listed destinations only, and the
  // resolver's address is exempt even though it lies in a listed network.
  EXPECT_EQ(LinkFor("10.77.1.1", tunnel, wan), "kettun");
  EXPECT_EQ(LinkFor("198.18.5.20", tunnel, wan), "kettun");
  EXPECT_EQ(LinkFor("10.77.0.53", tunnel, wan), "wan0");
  EXPECT_EQ(LinkFor("192.0.2.99", tunnel, wan), "wan0");

  // A second ApplyPostUp replaces the route rather than failing on it.
  ASSERT_TRUE(ApplyPostUp());
  EXPECT_EQ(Lines(Run("ip route show table 51820 2>/dev/null || true")).size(), 1u);
}

// A provider's list that covers the router's LAN: the router and its LAN
// host still reach each other both ways (ping, TCP to the router, DNS to
// the router's dnsmasq), while the LAN host's packets to a listed network
// beyond the router, the covering one included, go into the tunnel.
TEST_F(NetcfgNetns, ListCoveringTheLanLeavesTheRouterReachable) {
  if (testutil::Sh("command -v dnsmasq && command -v dig && command -v ping").status != 0) {
    KETCTL_SKIP_MISSING("needs dnsmasq, dig and ping");
  }
  NetNs lan;
  Run("ip link add lan0 type veth peer name host0 netns " + lan.name() +
      " && ip addr add 192.168.50.1/24 dev lan0 && ip link set lan0 up && "
      "sysctl -qw net.ipv4.ip_forward=1");
  ASSERT_EQ(lan.Exec("ip addr add 192.168.50.2/24 dev host0 && ip link set host0 up && "
                     "ip route add default via 192.168.50.1")
                .status,
            0);
  NetNs::Enter inside(*ns_);
  Tun wan("wan0");
  MakeWan(wan);
  ASSERT_TRUE(Apply({"10.77.0.0/24", "192.168.0.0/16"}, kDoH, "10.9.0.254", "wan0"));
  Tun tunnel("kettun");
  ASSERT_TRUE(tunnel.ok());
  ASSERT_TRUE(ConfigureTUN("10.200.0.2/32"));
  ASSERT_TRUE(ApplyPostUp());

  // The router's answers to its LAN, and its own packets there, stay on the LAN.
  EXPECT_NE(Run("ip route get 192.168.50.2 mark 1").find("dev lan0"), std::string::npos);
  EXPECT_EQ(lan.Exec("ping -c 1 -W 10 192.168.50.1").status, 0);
  EXPECT_EQ(Run("ping -c 1 -W 10 192.168.50.2 >/dev/null && echo ok"), "ok\n");

  // TCP to a port of the router: the handshake's answer is the router's own.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, "192.168.50.1", &at.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  EXPECT_EQ(lan.Exec(fmt::format("timeout 20 bash -c 'echo hello >/dev/tcp/192.168.50.1/{}'",
                                 ntohs(at.sin_port)))
                .status,
            0);
  pollfd pfd{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 20000), 1);
  ::close(listener);

  // DNS to the router's resolver, Debian's dnsmasq answering from local data.
  const std::string pid(base::TrimSpace(
      Run("dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts "
          "--bind-interfaces --listen-address=192.168.50.1 --port=53 --user=root "
          "--pid-file= --address=/router.lan/192.168.50.1 >/dev/null 2>&1 & echo $!")));
  Run("for i in $(seq 200); do ss -Hlun 'sport = :53' | grep -q . && break; sleep 0.1; done");
  const std::string answer = lan.Exec("dig +short +time=5 +tries=2 @192.168.50.1 router.lan").out;
  EXPECT_NE(answer.find("192.168.50.1"), std::string::npos) << answer;
  testutil::Sh("kill " + pid);

  // From the LAN host to listed networks beyond the router: the tunnel.
  const auto through_tunnel = [&](const char* dst) {
    lan.Exec(fmt::format("bash -c 'echo probe >/dev/udp/{}/9'", dst));
    for (;;) {
      pollfd p{tunnel.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return false;
      unsigned char pkt[2048];
      const ssize_t n = ::read(tunnel.fd(), pkt, sizeof pkt);
      if (n < 20 || (pkt[0] >> 4) != 4) continue;
      char got[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, pkt + 16, got, sizeof got);
      if (std::string_view(got) == dst) return true;
    }
  };
  EXPECT_TRUE(through_tunnel("10.77.0.1"));
  EXPECT_TRUE(through_tunnel("192.168.99.9"));
  EXPECT_EQ(LinkFor("10.77.0.1", tunnel, wan), "kettun");
  EXPECT_EQ(LinkFor("192.0.2.99", tunnel, wan), "wan0");

  Teardown(Saved());
  EXPECT_TRUE(Grep(Lines(Run("ip rule show")), "fwmark").empty());
}

// A load into the swap set that a stop cut short leaves it with what it
// had loaded; the teardown removes it with the rest.
TEST_F(NetcfgNetns, TeardownRemovesALeftSwapSet) {
  NetNs::Enter inside(*ns_);
  Tun wan("wan0");
  MakeWan(wan);
  const Snapshot before = Take();
  ASSERT_TRUE(Apply(Hosts(100), kDoH, "10.9.0.254", "wan0"));
  Run("ipset create ketctl-swap hash:net family inet && ipset add ketctl-swap 10.1.0.1");
  Teardown(Saved());
  EXPECT_EQ(Take(), before);
}

TEST_F(NetcfgNetns, TeardownLeavesNothing) {
  NetNs::Enter inside(*ns_);
  Tun wan("wan0");
  MakeWan(wan);
  const Snapshot before = Take();
  ASSERT_TRUE(Apply(kRoutes, kDoH, "10.9.0.254", "wan0"));
  Tun tunnel("kettun");
  ASSERT_TRUE(tunnel.ok());
  ASSERT_TRUE(ConfigureTUN("10.200.0.2/32"));
  ASSERT_TRUE(ApplyPostUp());

  const HostRoutes s = Saved();
  Teardown(s);
  EXPECT_EQ(Take(), before);
  Teardown(s);
  EXPECT_EQ(Take(), before);
}

TEST_F(NetcfgNetns, ApplyAfterTeardownAndDoubledJumps) {
  NetNs::Enter inside(*ns_);
  Tun wan("wan0");
  MakeWan(wan);
  ASSERT_TRUE(Apply(kRoutes, kDoH, "10.9.0.254", "wan0"));
  Teardown();
  ASSERT_TRUE(Apply(kRoutes, kDoH, "10.9.0.254", "wan0"));
  ExpectApplied();

  // A jump added twice by someone else: one removal per call, so one jump
  // stays, the chain cannot be deleted and is left empty; nothing fails.
  Run("iptables -t mangle -A OUTPUT -j KETCTL_MARK");
  Teardown();
  const std::vector<std::string> mangle = Lines(Run("iptables -t mangle -S"));
  EXPECT_EQ(Grep(mangle, "KETCTL_MARK"),
            (std::vector<std::string>{"-N KETCTL_MARK", "-A OUTPUT -j KETCTL_MARK"}));
  Teardown();
  EXPECT_TRUE(Grep(Lines(Run("iptables -t mangle -S")), "KETCTL_MARK").empty());
  EXPECT_TRUE(Lines(Run("ipset list -n")).empty());
}

TEST_F(NetcfgNetns, TeardownWithoutSessionKeepsHostRoutes) {
  NetNs::Enter inside(*ns_);
  Tun wan("wan0");
  MakeWan(wan);
  ASSERT_TRUE(Apply(kRoutes, kDoH, "10.9.0.254", "wan0"));
  Teardown();
  const Snapshot after = Take();
  EXPECT_TRUE(after.sets.empty());
  EXPECT_TRUE(Grep(after.mangle, "KETCTL").empty());
  EXPECT_TRUE(Grep(after.rules, "51820").empty());
  EXPECT_TRUE(after.table.empty());
  EXPECT_EQ(Grep(after.main_routes, ".53 ").size(), 2u);
}

TEST_F(NetcfgNetns, TeardownOnACleanRouter) {
  NetNs::Enter inside(*ns_);
  Tun wan("wan0");
  MakeWan(wan);
  const Snapshot before = Take();
  const HostRoutes s = Saved();
  Teardown(s);
  Teardown();
  EXPECT_EQ(Take(), before);
}

// The teardown that disconnect runs from a second process, with the saved
// session, after a whole set-up: the router is as it was, and stays so when
// it runs again.
TEST_F(NetcfgNetns, TeardownUndoesARunningSetup) {
  NetNs::Enter inside(*ns_);
  Tun wan("wan0");
  MakeWan(wan);
  const Snapshot before = Take();
  const HostRoutes s = Saved();
  ASSERT_TRUE(Apply(kRoutes, s.IPs, s.Gateway, s.Dev));
  Tun tunnel("kettun");
  ASSERT_TRUE(ConfigureTUN("10.200.0.2/32"));
  ASSERT_TRUE(ApplyPostUp());

  Teardown(s);
  EXPECT_EQ(Take(), before);
  Teardown(s);
  EXPECT_EQ(Take(), before);
}

// A second Apply of a long list over a running set-up (a reload, a start
// after a crash) fills a new set beside the old one and swaps it in, and
// leaves the chain, the rule and the tunnel's route as they are: a listed
// host is routed into the tunnel by every probe sent while it runs.
TEST_F(NetcfgNetns, ReapplyKeepsListedTrafficInTheTunnel) {
  NetNs::Enter inside(*ns_);
  Tun wan("wan0");
  MakeWan(wan);
  const std::vector<std::string> routes = Hosts(5000);
  ASSERT_TRUE(Apply(routes, kDoH, "10.9.0.254", "wan0"));
  Tun tunnel("kettun");
  ASSERT_TRUE(tunnel.ok());
  ASSERT_TRUE(ConfigureTUN("10.200.0.2/32"));
  ASSERT_TRUE(ApplyPostUp());
  ASSERT_EQ(LinkFor("10.1.0.7", tunnel, wan), "kettun");

  std::future<base::Status> again = std::async(std::launch::async, [&] {
    NetNs::Enter enter(*ns_);
    return Apply(routes, kDoH, "10.9.0.254", "wan0");
  });
  int probes = 0;
  do {
    ASSERT_EQ(LinkFor("10.1.0.7", tunnel, wan), "kettun") << "probe " << probes;
    ++probes;
  } while (again.wait_for(std::chrono::seconds(0)) != std::future_status::ready);
  ASSERT_TRUE(again.get());
  EXPECT_EQ(LinkFor("10.1.19.135", tunnel, wan), "kettun");  // the last listed host
  EXPECT_EQ(LinkFor("10.77.0.53", tunnel, wan), "wan0");
  EXPECT_EQ(SetMembers("ketctl").size(), routes.size());
  EXPECT_EQ(Sorted(Lines(Run("ipset list -n"))), (std::vector<std::string>{"doh", "ketctl"}));
  Teardown();
}

}  // namespace
}  // namespace ketctl::netcfg
