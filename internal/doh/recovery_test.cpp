// The forwarder after a network change: the WAN link goes away while a
// connection to the resolver is open, and comes back with a new address. The
// old HTTP/2 connection is dead for good (its address is gone); resolution
// must come back over a fresh connection without restarting the forwarder.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "internal/dns/message.h"
#include "internal/doh/server.h"
#include "internal/doh/testing/doh_lab.h"
#include "tests/support/require.h"

namespace ketctl::doh {
namespace {

using namespace std::chrono_literals;

// In a namespace of its own, so that the real 127.0.0.1:15353 of the machine
// (a lab or another test may use it) is never touched.
TEST(Listen, EmptyAddressMeans127001Port15353) {
  if (!testutil::IsRoot()) KETCTL_SKIP_MISSING("needs root for network namespaces");
  testutil::NetNs ns;
  base::Status first, second;
  std::thread([&] {
    testutil::NetNs::Enter in(ns);
    std::stop_source stop;
    stop.request_stop();
    first = NewServer("", *URL::Parse("https://doh.example/dns-query")).Run(stop.get_token());
  }).join();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().same(base::Canceled()));
  // With the port taken inside the namespace, the same call fails on it.
  std::thread([&] {
    testutil::NetNs::Enter in(ns);
    testing::Child taken({"/usr/bin/python3", "-c",
                          "import socket, sys, time\n"
                          "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                          "s.bind(('127.0.0.1', 15353))\n"
                          "print('bound', flush=True)\n"
                          "time.sleep(60)\n"});
    if (!taken.ReadLine(std::chrono::seconds(20))) return;
    std::stop_source stop;
    second = NewServer("", *URL::Parse("https://doh.example/dns-query")).Run(stop.get_token());
  }).join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "listen udp 127.0.0.1:15353: bind: address already in use");
}

TEST(Recovery, NewConnectionAfterTheWANComesBackWithANewAddress) {
  if (!testutil::IsRoot()) KETCTL_SKIP_MISSING("needs root for network namespaces");
  if (std::system("command -v unbound >/dev/null && command -v dig >/dev/null") != 0) {
    KETCTL_SKIP_MISSING("unbound or dig missing");
  }
  testutil::NetNs router, wan;
  ASSERT_EQ(router.Exec("ip link add wan0 type veth peer name lan0 netns " + wan.name()).status, 0);
  router.Exec("ip addr add 10.77.0.1/24 dev wan0 && ip link set wan0 up");
  wan.Exec("ip addr add 10.77.0.2/24 dev lan0 && ip link set lan0 up");

  testing::Resolver resolver("10.77.0.2", wan.Prefix(), 8443, 5353);
  ASSERT_TRUE(resolver.ready());

  Server s = NewServer("127.0.0.1:15353", *URL::Parse(resolver.url()));
  s.HTTP.ca_file = resolver.ca();
  testing::Running running(s, &router);

  std::optional<testing::Asker> asker;
  {
    testutil::NetNs::Enter in(router);
    asker.emplace();  // its socket stays in the router namespace
  }
  std::uint16_t id = 0;
  auto ask = [&](std::chrono::milliseconds wait) {
    ++id;
    asker->Send(15353, testing::MakeQuery("www.example.lab", dns::kTypeA, id));
    for (;;) {
      auto a = asker->Receive(wait);
      if (!a) return false;
      auto m = dns::Parse(*a);
      if (m && m->id == id) return true;  // later answers to earlier tries are skipped
    }
  };
  bool up = false;
  for (int i = 0; i < 20 && !up; ++i) up = ask(1000ms);
  ASSERT_TRUE(up) << "no answer before the change";

  // The WAN drops; queries asked meanwhile go to the open connection.
  router.Exec("ip link set wan0 down");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ask(1000ms));
  // It comes back with another address: the old connection cannot recover.
  router.Exec("ip addr flush dev wan0 && ip addr add 10.77.0.3/24 dev wan0 && ip link set wan0 up");

  const auto back = std::chrono::steady_clock::now();
  bool again = false;
  for (int i = 0; i < 60 && !again; ++i) again = ask(1000ms);
  EXPECT_TRUE(again) << "resolution did not come back";
  const auto secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  // Reported, not asserted: the time depends on the machine's load.
  std::cout << "resolution back " << secs << " s after the link\n";
  RecordProperty("recovery_seconds", std::to_string(secs));

  auto st = running.Stop();
  EXPECT_TRUE(!st && st.error().same(base::Canceled()));
}

}  // namespace
}  // namespace ketctl::doh
