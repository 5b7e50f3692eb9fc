// The guard and the check that puts a flushed firewall's rules back, with
// the real kernel, iptables-nft, nftables and ipset, in three namespaces
// made for each test: a LAN host, the router and the WAN. The WAN counts
// every listed packet that reaches it; a TUN device held by the test stands
// in for the tunnel. The test's thread enters the router's namespace, so
// every program netcfg starts runs there.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/netcfg/fwevents.h"
#include "internal/netcfg/marktable.h"
#include "internal/netcfg/netcfg.h"
#include "tests/support/require.h"
#include "tests/support/testutil.h"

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

// The tunnel's stand-in: packets routed into it are counted as they are
// read. It goes away, as a crashed or stopped tunnel's does, with the fd.
class Tunnel {
 public:
  Tunnel() {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "kettun", IFNAMSIZ - 1);
    if (::ioctl(fd_, TUNSETIFF, &ifr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Tunnel() {
    if (fd_ >= 0) ::close(fd_);
  }
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  bool ok() const { return fd_ >= 0; }
  // IPv4 packets to dst (network order bytes 16..19 as text) read so far.
  int Read(const std::string& dst_prefix) {
    unsigned char pkt[2048];
    for (;;) {
      const ssize_t n = ::read(fd_, pkt, sizeof pkt);
      if (n <= 0) break;
      if (n < 20 || (pkt[0] >> 4) != 4) continue;
      const std::string dst = fmt::format("{}.{}.{}.{}", pkt[16], pkt[17], pkt[18], pkt[19]);
      if (base::HasPrefix(dst, dst_prefix)) ++seen_;
    }
    return seen_;
  }
  // IPv6 packets to 2001:db8:5::/48 read so far.
  int Read6() {
    unsigned char pkt[2048];
    for (;;) {
      const ssize_t n = ::read(fd_, pkt, sizeof pkt);
      if (n <= 0) break;
      const unsigned char want[6] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x05};
      if (n >= 40 && (pkt[0] >> 4) == 6 && std::memcmp(pkt + 24, want, 6) == 0) ++seen6_;
    }
    return seen6_;
  }
  bool WaitFor6() {
    const int before = seen6_;
    for (int i = 0; i < 200; ++i) {
      if (Read6() > before) return true;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    return false;
  }
  // Waits (generously) until a packet to dst_prefix has come in.
  bool WaitFor(const std::string& dst_prefix) {
    const int before = seen_;
    for (int i = 0; i < 200; ++i) {
      if (Read(dst_prefix) > before) return true;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    return false;
  }

 private:
  int fd_ = -1;
  int seen_ = 0;
  int seen6_ = 0;
};

const std::vector<std::string> kRoutes = {"198.18.5.0/24"};
// The resolver lies inside a listed network: it must still reach the WAN.
const std::vector<std::string> kDoH = {"198.18.5.53"};
constexpr const char* kListed = "198.18.5.1";
constexpr const char* kUnlisted = "198.19.5.1";

HostRoutes Hosts() { return {.Gateway = "10.70.2.2", .Dev = "wan0", .IPs = kDoH}; }

class GuardNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::IsRoot()) KETCTL_SKIP_MISSING("needs root for namespaces, TUN, ipset, iptables");
    if (testutil::Sh("command -v nft >/dev/null && command -v ipset >/dev/null && "
                     "iptables -V | grep -q nf_tables")
            .status != 0) {
      KETCTL_SKIP_MISSING("needs nft, ipset and iptables-nft");
    }
    host_before_ = HostTrace();
    lan_.emplace();
    router_.emplace();
    wan_.emplace();
    const std::string r = router_->name(), l = lan_->name(), w = wan_->name();
    Host("ip -n " + r + " link add lan0 type veth peer name eth0 netns " + l);
    Host("ip -n " + r + " link add wan0 type veth peer name eth0 netns " + w);
    In(*router_,
       "ip addr add 10.70.1.1/24 dev lan0 && ip link set lan0 up && "
       "ip addr add 10.70.2.1/24 dev wan0 && ip link set wan0 up && "
       "ip route add default via 10.70.2.2 dev wan0 && sysctl -qw net.ipv4.ip_forward=1 && "
       // The refusals of the floods below must not use up the ICMP errors
       // that the single pings look for.
       "sysctl -qw net.ipv4.icmp_ratelimit=0 && sysctl -qw net.ipv4.icmp_msgs_per_sec=1000000");
    // A second address for the LAN's floods: the kernel limits the ICMP
    // errors of a routing refusal per source address (net.ipv4.route.error_cost,
    // not a namespace's own), and the single pings must get theirs.
    In(*lan_,
       "ip addr add 10.70.1.2/24 dev eth0 && ip addr add 10.70.1.3/24 dev eth0 && "
       "ip link set eth0 up && ip route add default via 10.70.1.1");
    // The WAN answers for every address of the test and counts what reaches
    // it for the listed one.
    In(*wan_,
       "ip addr add 10.70.2.2/24 dev eth0 && ip link set eth0 up && "
       "ip route add 10.70.1.0/24 via 10.70.2.1 && "
       "ip addr add 198.18.5.1/32 dev lo && ip addr add 198.18.5.53/32 dev lo && "
       "ip addr add 198.19.5.1/32 dev lo && "
       "iptables -t raw -A PREROUTING -i eth0 -d 198.18.5.1");
    // IPv6 beside it, without duplicate address detection so that the
    // addresses serve at once.
    In(*router_,
       "ip -6 addr add fd70:1::1/64 dev lan0 nodad && ip -6 addr add fd70:2::1/64 dev wan0 nodad && "
       "ip -6 route add default via fd70:2::2 dev wan0 && "
       "sysctl -qw net.ipv6.conf.all.forwarding=1 && sysctl -qw net.ipv6.icmp.ratelimit=0");
    In(*lan_, "ip -6 addr add fd70:1::2/64 dev eth0 nodad && ip -6 route add default via fd70:1::1");
    In(*wan_,
       "ip -6 addr add fd70:2::2/64 dev eth0 nodad && ip -6 route add fd70:1::/64 via fd70:2::1 && "
       "ip -6 addr add 2001:db8:5::1/128 dev lo && ip -6 addr add 2001:db8:6::1/128 dev lo && "
       "ip6tables -t raw -A PREROUTING -i eth0 -d 2001:db8:5::/48");
  }

  void TearDown() override {
    if (!testutil::IsRoot()) return;
    for (pid_t pid : pings_) {
      ::kill(pid, SIGKILL);
    }
    wan_.reset();
    lan_.reset();
    router_.reset();
    EXPECT_EQ(HostTrace(), host_before_) << "the host's own tables changed";
  }

  static std::string HostTrace() {
    return testutil::Sh("ipset list -n 2>/dev/null | grep -xE 'ketctl|doh'; "
                        "iptables -S 2>/dev/null | grep KETCTL; "
                        "iptables -t mangle -S 2>/dev/null | grep KETCTL; "
                        "ip rule show | grep 51820")
        .out;
  }
  static void Host(const std::string& line) { ASSERT_EQ(testutil::Sh(line).status, 0) << line; }
  static std::string In(const NetNs& ns, const std::string& line) {
    const testutil::CmdResult r = ns.Exec(line);
    EXPECT_EQ(r.status, 0) << line;
    return r.out;
  }
  // Listed packets that reached the WAN.
  int WanCount() const {
    const std::string out = In(*wan_, "iptables -t raw -L PREROUTING -nvx | awk 'NR==3{print $1}'");
    return std::stoi(out.empty() ? "-1" : out);
  }
  int WanCount6() const {
    const std::string out = In(*wan_, "ip6tables -t raw -L PREROUTING -nvx | awk 'NR==3{print $1}'");
    return std::stoi(out.empty() ? "-1" : out);
  }
  // One echo request from ns to dst: its output with standard error. An
  // answer may take up to wait_s; one that is not expected is waited for
  // briefly.
  static std::string Ping(const NetNs& ns, const char* dst, int wait_s = 10) {
    return ns.Exec(fmt::format("ping -n -c 1 -W {} {} 2>&1 || true", wait_s, dst)).out;
  }
  // A flood of echo requests from ns to dst that runs until the test ends.
  void Flood(const NetNs& ns, const char* dst, const char* from = nullptr) {
    const std::string source = from ? fmt::format("-I {} ", from) : std::string();
    const std::string out =
        testutil::Sh(ns.Prefix() + fmt::format("ping -q -n -i 0.002 {}{} >/dev/null 2>&1 & echo $!",
                                               source, dst))
            .out;
    pings_.push_back(static_cast<pid_t>(std::stoi(out)));
  }
  // A session's bring-up with the guard, as the runner makes it.
  static void BringUp(std::optional<Tunnel>& tunnel) {
    SkippedRoutes skipped;
    ASSERT_TRUE(InstallGuard());
    ASSERT_TRUE(ApplyGuarded(kRoutes, kDoH, "10.70.2.2", "wan0", {}, skipped));
    tunnel.emplace();
    ASSERT_TRUE(tunnel->ok());
    ASSERT_TRUE(ConfigureTUN("10.99.0.2/32"));
    ASSERT_TRUE(ApplyPostUp());
  }
  // What of ours is on the router, IPv4 and IPv6.
  std::vector<std::string> Leftovers() const {
    return Lines(In(*router_,
                    "ipset list -n; iptables-save | grep KETCTL || true; "
                    "ip6tables-save | grep KETCTL || true; ip rule show | grep 'fwmark 0x1' || true; "
                    "ip -6 rule show | grep 'fwmark 0x1' || true; "
                    "ip route show table 51820 2>/dev/null || true; "
                    "ip -6 route show table 51820 2>/dev/null || true"));
  }
  std::vector<std::string> Rules() const {
    std::vector<std::string> out = Lines(In(*router_, "iptables -S; iptables -t mangle -S"));
    for (const std::string& l : Lines(In(*router_, "ip rule show; ip route show table 51820 2>/dev/null || true"))) {
      out.push_back(l);
    }
    return out;
  }

  std::optional<NetNs> lan_, router_, wan_;
  std::vector<pid_t> pings_;
  std::string host_before_;
};

// Through restarts and a crash of the session, listed packets from the LAN
// and the router go into the tunnel or are refused, never out by the WAN;
// the resolver inside a listed network and unlisted networks reach the WAN
// throughout. Without the guard the same packets reach the WAN in clear.
TEST_F(GuardNetns, NothingListedLeavesByTheWanWhileTheTunnelIsDown) {
  std::optional<Tunnel> tunnel;
  {
    NetNs::Enter inside(*router_);
    BringUp(tunnel);
  }
  if (HasFatalFailure()) return;
  Flood(*lan_, kListed, "10.70.1.3");
  Flood(*router_, kListed);
  EXPECT_TRUE(tunnel->WaitFor("198.18.5.1"));
  EXPECT_NE(Ping(*lan_, kUnlisted).find(" 0% packet loss"), std::string::npos);

  for (int round = 0; round < 3; ++round) {
    {
      // A stop that keeps the guard, then the tunnel gone: a restart, a
      // WAN change or a silent provider until the next bring-up.
      NetNs::Enter inside(*router_);
      Teardown(Hosts(), Sets::kKeep);
      tunnel.reset();
    }
    const std::string refused = Ping(*lan_, kListed);
    EXPECT_NE(refused.find("Packet filtered"), std::string::npos) << refused;
    // The router's own packet is dropped at its routing (a UDP send would
    // fail with EACCES; a raw ping just gets no answer).
    const std::string own = Ping(*router_, kListed, 2);
    EXPECT_NE(own.find("100% packet loss"), std::string::npos) << own;
    EXPECT_NE(Ping(*router_, "198.18.5.53").find(" 0% packet loss"), std::string::npos);
    EXPECT_NE(Ping(*lan_, kUnlisted).find(" 0% packet loss"), std::string::npos);
    NetNs::Enter inside(*router_);
    BringUp(tunnel);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(tunnel->WaitFor("198.18.5.1"));
  }
  {
    // A crash: the process is gone, the router keeps what it held.
    NetNs::Enter inside(*router_);
    tunnel.reset();
  }
  EXPECT_NE(Ping(*lan_, kListed).find("Packet filtered"), std::string::npos);
  EXPECT_EQ(WanCount(), 0);

  for (pid_t pid : pings_) ::kill(pid, SIGKILL);
  pings_.clear();
  {
    NetNs::Enter inside(*router_);
    Teardown(Hosts());
    RemoveGuard();
  }
  // Without guard and rules the listed network is answered by the WAN: the
  // counter sees what the guard kept away.
  EXPECT_NE(Ping(*lan_, kListed).find(" 0% packet loss"), std::string::npos);
  EXPECT_GT(WanCount(), 0);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// A list that covers the router's LAN and its WAN subnet, beside the
// guard: the router and its LAN host reach each other (ping both ways, TCP
// to a port of the router, DNS to the router's dnsmasq), and the router
// its WAN gateway, with the tunnel up and between sessions alike; a listed
// host beyond the router goes into the tunnel, or is refused while the
// tunnel is down, never sent by the WAN.
TEST_F(GuardNetns, ListCoveringTheLanLeavesTheRouterReachable) {
  if (testutil::Sh("command -v dnsmasq && command -v dig").status != 0) {
    KETCTL_SKIP_MISSING("needs dnsmasq and dig");
  }
  const std::vector<std::string> routes = {"10.70.0.0/16", "198.18.5.0/24"};
  const std::string dns(base::TrimSpace(
      testutil::Sh(router_->Prefix() +
                   "dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts "
                   "--bind-interfaces --listen-address=10.70.1.1 --port=53 --user=root "
                   "--pid-file= --address=/router.lan/10.70.1.1 >/dev/null 2>&1 & echo $!")
          .out));
  pings_.push_back(static_cast<pid_t>(std::stoi(dns)));
  In(*router_, "for i in $(seq 200); do ss -Hlun 'sport = :53' | grep -q . && break; sleep 0.1; done");
  int listener = -1;
  std::optional<Tunnel> tunnel;
  {
    NetNs::Enter inside(*router_);
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SkippedRoutes skipped;
    ASSERT_TRUE(InstallGuard());
    ASSERT_TRUE(ApplyGuarded(routes, kDoH, "10.70.2.2", "wan0", {}, skipped));
    tunnel.emplace();
    ASSERT_TRUE(tunnel->ok());
    ASSERT_TRUE(ConfigureTUN("10.99.0.2/32"));
    ASSERT_TRUE(ApplyPostUp());
  }
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, "10.70.1.1", &at.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);

  const auto reachable = [&] {
    EXPECT_NE(Ping(*lan_, "10.70.1.1").find(" 0% packet loss"), std::string::npos);
    EXPECT_NE(Ping(*router_, "10.70.1.2").find(" 0% packet loss"), std::string::npos);
    EXPECT_NE(Ping(*router_, "10.70.2.2").find(" 0% packet loss"), std::string::npos);
    EXPECT_EQ(lan_->Exec(fmt::format("timeout 20 bash -c 'echo hello >/dev/tcp/10.70.1.1/{}'",
                                     ntohs(at.sin_port)))
                  .status,
              0);
    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 20000), 1);
    if (p.revents & POLLIN) {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) ::close(c);
    }
    const std::string answer = lan_->Exec("dig +short +time=5 +tries=2 @10.70.1.1 router.lan").out;
    EXPECT_NE(answer.find("10.70.1.1"), std::string::npos) << answer;
  };
  {
    SCOPED_TRACE("tunnel up");
    reachable();
    (void)Ping(*lan_, kListed, 1);
    EXPECT_TRUE(tunnel->WaitFor("198.18.5.1"));
  }
  {
    SCOPED_TRACE("between sessions");
    {
      NetNs::Enter inside(*router_);
      Teardown(Hosts(), Sets::kKeep);
      tunnel.reset();
    }
    reachable();
    const std::string refused = Ping(*lan_, kListed);
    EXPECT_NE(refused.find("Packet filtered"), std::string::npos) << refused;
  }
  EXPECT_EQ(WanCount(), 0);
  ::close(listener);
  NetNs::Enter inside(*router_);
  Teardown(Hosts());
  RemoveGuard();
}

// Installing twice doubles nothing; a guard that lost its marking or its
// route is made whole; removing it leaves nothing, twice as well.
TEST_F(GuardNetns, InstallTwiceDoublesNothingRemoveLeavesNothing) {
  NetNs::Enter inside(*router_);
  ASSERT_TRUE(InstallGuard());
  const std::vector<std::string> once = Rules();
  ASSERT_TRUE(InstallGuard());
  EXPECT_EQ(Rules(), once);
  EXPECT_EQ(Lines(In(*router_, "iptables -t mangle -S | grep -- '-j KETCTL_MARK'")),
            (std::vector<std::string>{"-A PREROUTING -j KETCTL_MARK", "-A OUTPUT -j KETCTL_MARK"}));
  EXPECT_EQ(Lines(In(*router_, "ip rule show | grep 'fwmark 0x1'")),
            (std::vector<std::string>{"100:\tfrom all fwmark 0x1 lookup main suppress_prefixlength 0",
                                      "101:\tfrom all fwmark 0x1 lookup 51820"}));
  EXPECT_EQ(Lines(In(*router_, "ip route show table 51820")),
            std::vector<std::string>{"prohibit default metric 65535"});
  EXPECT_EQ(Lines(In(*router_, "ip -6 route show table 51820")).size(), 1u);
  struct Loss {
    const char* command;
    std::vector<std::string> restored;
  };
  const Loss losses[] = {
      {"iptables -t mangle -F KETCTL_MARK", {"mark chain"}},
      {"ip route del prohibit default table 51820 metric 65535", {"guard route"}},
      {"ip -6 rule del pref 100", {"IPv6 exemption rule"}},
  };
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.command);
    In(*router_, loss.command);
    const RulesCheck check = CheckGuard();
    EXPECT_TRUE(check.InForce);
    EXPECT_EQ(check.Restored, loss.restored);
    EXPECT_EQ(Rules(), once);
  }
  RemoveGuard();
  RemoveGuard();
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// After the whole ruleset is flushed (what fw4 flush and a firewall stop do
// to iptables-nft's tables too), the event arrives, the check puts back
// exactly what was there, a second check finds nothing to do, and listed
// traffic is in the tunnel again, never on the WAN.
TEST_F(GuardNetns, FlushedRulesComeBackWhole) {
  std::optional<Tunnel> tunnel;
  NetNs::Enter inside(*router_);
  BringUp(tunnel);
  if (HasFatalFailure()) return;
  const std::vector<std::string> before = Rules();
  auto events = FirewallEvents::Open();
  ASSERT_TRUE(events) << events.error().message();
  (void)events->Drain();

  for (const char* flush : {"nft flush ruleset", "nft delete table ip mangle"}) {
    SCOPED_TRACE(flush);
    In(*router_, flush);
    pollfd p{events->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    EXPECT_TRUE(events->Drain());
    const RulesCheck first = CheckRules(true);
    EXPECT_TRUE(first.InForce);
    EXPECT_FALSE(first.Restored.empty());
    EXPECT_EQ(Rules(), before);
    const RulesCheck second = CheckRules(true);
    EXPECT_TRUE(second.InForce);
    EXPECT_EQ(second.Restored, std::vector<std::string>{});
    EXPECT_NE(Ping(*lan_, kListed, 1).find("100% packet loss"), std::string::npos);
    EXPECT_TRUE(tunnel->WaitFor("198.18.5.1"));
  }
  EXPECT_EQ(WanCount(), 0);
  Teardown(Hosts());
  RemoveGuard();
}

// IPv6 networks of the list go into the tunnel when it has an IPv6 address,
// and are refused by the guard when it has none; unlisted IPv6 reaches the
// WAN either way, and without guard and rules so does the listed one.
TEST_F(GuardNetns, IPv6NetworksThroughTheTunnelOrRefused) {
  const std::vector<std::string> routes = {"198.18.5.0/24", " 2001:db8:5::/48 "};
  const std::vector<std::string> routes6 = IPv6Routes(routes);
  ASSERT_EQ(routes6, std::vector<std::string>{"2001:db8:5::/48"});
  std::optional<Tunnel> tunnel;
  {
    NetNs::Enter inside(*router_);
    SkippedRoutes skipped;
    ASSERT_TRUE(InstallGuard());
    ASSERT_TRUE(ApplyGuarded(routes, kDoH, "10.70.2.2", "wan0", {}, skipped));
    ApplyIPv6(routes6, true);
    tunnel.emplace();
    ASSERT_TRUE(tunnel->ok());
    ASSERT_TRUE(ConfigureTUN("10.99.0.2/32, fd99::2/128"));
    ASSERT_TRUE(ApplyPostUp());
    ASSERT_TRUE(ApplyPostUpIPv6());
    const RulesCheck check = CheckRules(true, true);
    EXPECT_TRUE(check.InForce);
    EXPECT_EQ(check.Restored, std::vector<std::string>{});
  }
  In(*router_, "ip -6 addr show dev kettun");
  EXPECT_NE(Ping(*lan_, "2001:db8:5::1", 1).find("100% packet loss"), std::string::npos);
  EXPECT_TRUE(tunnel->WaitFor6());
  EXPECT_NE(Ping(*router_, "2001:db8:5::1", 1).find("100% packet loss"), std::string::npos);
  EXPECT_NE(Ping(*lan_, "2001:db8:6::1").find(" 0% packet loss"), std::string::npos);
  {
    // A session without an IPv6 address: the tunnel has no IPv6 route,
    // the guard's route refuses the listed networks.
    NetNs::Enter inside(*router_);
    Teardown(Hosts(), Sets::kKeep);
    tunnel.reset();
    SkippedRoutes skipped;
    ASSERT_TRUE(InstallGuard());
    ASSERT_TRUE(ApplyGuarded(routes, kDoH, "10.70.2.2", "wan0", {}, skipped));
    ApplyIPv6(routes6, false);
    tunnel.emplace();
    ASSERT_TRUE(ConfigureTUN("10.99.0.2/32"));
    ASSERT_TRUE(ApplyPostUp());
  }
  const std::string refused = Ping(*lan_, "2001:db8:5::1");
  EXPECT_NE(refused.find("Administratively prohibited"), std::string::npos) << refused;
  const std::string own = Ping(*router_, "2001:db8:5::1", 2);
  EXPECT_NE(own.find("100% packet loss"), std::string::npos) << own;
  EXPECT_EQ(WanCount6(), 0);
  {
    NetNs::Enter inside(*router_);
    Teardown(Hosts());
    RemoveGuard();
  }
  EXPECT_NE(Ping(*lan_, "2001:db8:5::1").find(" 0% packet loss"), std::string::npos);
  EXPECT_GT(WanCount6(), 0);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// The marking held in the process's own nftables tables: a flush of the
// whole ruleset takes iptables-nft's mark chain but not them, so with no
// check run at all the listed flood from the LAN and the router stays in
// the tunnel, none of it on the WAN; no other process can delete them, and
// they go when the holder lets go (then the same flood reaches the WAN).
TEST_F(GuardNetns, MarkTableOutlivesARulesetFlush) {
  std::optional<Tunnel> tunnel;
  std::shared_ptr<MarkTable> table;
  {
    NetNs::Enter inside(*router_);
    BringUp(tunnel);
    if (HasFatalFailure()) return;
    ApplyIPv6({"2001:db8:5::/48"}, true, {});
    ASSERT_TRUE(ConfigureTUN("fd99::2/128"));
    ASSERT_TRUE(ApplyPostUpIPv6());
    auto held = MarkTable::Hold();
    ASSERT_TRUE(held) << held.error().message();
    table = *held;
    auto again = MarkTable::Hold();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), table.get());  // one per process
  }
  EXPECT_TRUE(table->ipv6());
  EXPECT_EQ(Lines(In(*router_, "nft list tables | grep ketctl")),
            (std::vector<std::string>{"table ip ketctl", "table ip6 ketctl"}));
  Flood(*lan_, kListed, "10.70.1.3");
  Flood(*router_, kListed);
  EXPECT_TRUE(tunnel->WaitFor("198.18.5.1"));
  for (const char* flush : {"nft flush ruleset", "nft flush ruleset; nft delete table ip ketctl || true"}) {
    SCOPED_TRACE(flush);
    In(*router_, flush);
    EXPECT_FALSE(router_->Exec("iptables -t mangle -C OUTPUT -j KETCTL_MARK 2>/dev/null").status == 0);
    EXPECT_EQ(Lines(In(*router_, "nft list tables | grep ketctl")),
              (std::vector<std::string>{"table ip ketctl", "table ip6 ketctl"}));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tunnel->WaitFor("198.18.5.1"));
    // The resolver inside the listed network still reaches the WAN.
    EXPECT_NE(Ping(*router_, "198.18.5.53").find(" 0% packet loss"), std::string::npos);
    EXPECT_NE(Ping(*lan_, "2001:db8:5::1", 1).find("100% packet loss"), std::string::npos);
    EXPECT_TRUE(tunnel->WaitFor6());
  }
  EXPECT_EQ(WanCount(), 0);
  EXPECT_EQ(WanCount6(), 0);
  table.reset();
  EXPECT_EQ(In(*router_, "nft list tables | grep -c ketctl || true"), "0\n");
  // Nothing marks now: the counter sees what the table kept away.
  EXPECT_NE(Ping(*lan_, kListed).find(" 0% packet loss"), std::string::npos);
  EXPECT_GT(WanCount(), 0);
  for (pid_t pid : pings_) ::kill(pid, SIGKILL);
  pings_.clear();
  NetNs::Enter inside(*router_);
  Teardown(Hosts());
  RemoveGuard();
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ketctl::netcfg
