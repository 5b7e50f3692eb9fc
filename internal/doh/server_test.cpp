#include "internal/doh/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/dns/message.h"
#include "internal/doh/testing/doh_lab.h"
#include "tests/support/require.h"
#include "tests/support/testutil.h"

namespace ketctl::doh {
namespace {

// A server its test stopped ends with the cancellation and nothing else.
void ExpectCanceled(const base::Status& st) {
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().same(base::Canceled())) << st.error().message();
}

using namespace std::chrono_literals;
using testing::Asker;
using testing::MakeQuery;

using testing::Running;

Server Make(int port, const std::string& url, const std::string& ca) {
  Server s = NewServer("127.0.0.1:" + std::to_string(port), *URL::Parse(url));
  s.HTTP.ca_file = ca;
  return s;
}

// Asks until answered; the forwarder may still be binding, or connecting.
std::optional<std::string> AskRetry(int port, const std::string& q, int tries = 20) {
  for (int i = 0; i < tries; ++i) {
    if (auto a = testing::Ask(port, q, 1000ms)) return a;
  }
  return std::nullopt;
}

std::uint16_t IdOf(const std::string& wire) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(wire[0]) << 8) |
                                    static_cast<unsigned char>(wire[1]));
}

bool PortBindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether a UDP socket is bound to 127.0.0.1:port, read from
// /proc/net/udp: looking must not take the port, as a probing bind would
// while the server is about to bind it.
bool UdpBound(int port) {
  std::ifstream f("/proc/net/udp");
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", static_cast<unsigned>(port));
  std::string line;
  std::getline(f, line);  // the header
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local;
    if (in >> slot >> local && local == want) return true;
  }
  return false;
}

// A datagram of `pointers` questions that each point to one 255-byte
// name, plus, when extra is not empty, one more question with that name.
std::string PointerFlood(int pointers, const std::string& extra = "") {
  std::string name;
  for (int i = 0; i < 4; ++i) name += std::string(1, 50) + std::string(50, static_cast<char>('a' + i));
  name += std::string(1, 49) + std::string(49, 'z') + std::string(1, '\0');
  const int count = pointers + 1 + (extra.empty() ? 0 : 1);
  std::string p = {0x12, 0x34, 0x01, 0x00, static_cast<char>(count >> 8), static_cast<char>(count & 255),
                   0, 0, 0, 0, 0, 0};
  p += name + std::string("\0\x01\0\x01", 4);
  for (int i = 0; i < pointers; ++i) p += std::string("\xc0\x0c\0\x01\0\x01", 6);
  if (!extra.empty()) p += extra + std::string("\0\x01\0\x01", 4);
  return p;
}

TEST(RelayedQuery, BoundedByTheDNSMessageLimit) {
  dns::Message scratch;
  std::string out;
  std::uint16_t id = 0;

  ASSERT_TRUE(RelayedQuery(MakeQuery("www.example.lab", 1, 4660), scratch, out, &id));
  EXPECT_EQ(id, 4660);
  auto relayed = dns::Parse(out);
  ASSERT_TRUE(relayed);
  EXPECT_NE(dns::FindOPT(*relayed), nullptr);

  // The largest relayed form that fits: 251 pointers to the long name.
  ASSERT_TRUE(RelayedQuery(PointerFlood(251), scratch, out, &id));
  EXPECT_LE(out.size(), dns::kMaxMessageLen);

  // Past the limit only once the client-subnet option is added: 65,525
  // bytes as parsed, 19 more with the option. Dropped, never built.
  const std::string name241 = dns::NameFromText(std::string(63, 'x') + "." + std::string(63, 'y') + "." +
                                                std::string(63, 'z') + "." + std::string(47, 'w'))
                                  .value();
  ASSERT_EQ(name241.size(), 241u);
  out = "untouched";
  EXPECT_FALSE(RelayedQuery(PointerFlood(251, name241), scratch, out, &id));
  EXPECT_LE(out.size(), dns::kMaxMessageLen);

  // The datagram of the report: 10,873 pointer questions in 65,507 bytes
  // would have been relayed as 2.8 MB.
  const std::string flood = PointerFlood(10872);
  ASSERT_LE(flood.size(), 65507u);
  EXPECT_FALSE(RelayedQuery(flood, scratch, out, &id));
}

TEST(Run, StoppedBeforeStartStillOpensTheSocketThenCancels) {
  // Capital scheme letters pass.
  for (const char* url : {"HTTPS://doh.example/dns-query"}) {
    const int port = testing::FreePort(SOCK_DGRAM);
    std::stop_source stop;
    stop.request_stop();
    auto st = Make(port, url, "").Run(stop.get_token());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().same(base::Canceled())) << st.error().message();
    EXPECT_TRUE(PortBindable(port));
  }
}

TEST(Run, PortInUseIsTheSocketError) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  std::stop_source stop;
  auto st = Make(port, "https://doh.example/dns-query", "").Run(stop.get_token());
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "listen udp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  EXPECT_EQ(base::Errno(st.error()), EADDRINUSE);
}

TEST(Run, CancelWithoutTrafficClosesTheSocket) {
  const int port = testing::FreePort(SOCK_DGRAM);
  Running r(Make(port, "https://127.0.0.1:1/dns-query", ""));
  // Listening: the port is taken until Run returns.
  for (int i = 0; i < 500 && !UdpBound(port); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(UdpBound(port));
  auto st = r.Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().same(base::Canceled()));
  EXPECT_TRUE(PortBindable(port));
}

class RealResolver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v unbound >/dev/null && command -v dig >/dev/null") != 0) return;
    resolver_ = new testing::Resolver();
  }
  static void TearDownTestSuite() {
    delete resolver_;
    resolver_ = nullptr;
  }
  void SetUp() override {
    if (resolver_ == nullptr) KETCTL_SKIP_MISSING("unbound or dig missing");
    ASSERT_TRUE(resolver_->ready());
  }
  static testing::Resolver* resolver_;
};
testing::Resolver* RealResolver::resolver_ = nullptr;

// Our relayed answer and unbound's own plain-UDP answer, as dnspython reads
// them, are the same message apart from the ID.
TEST_F(RealResolver, RelaysAnswersWithTheAskersID) {
  const int port = testing::FreePort(SOCK_DGRAM);
  Running r(Make(port, resolver_->url(), resolver_->ca()));
  testutil::TempDir dir;
  struct Case {
    const char* name;
    std::uint16_t type;
  } cases[] = {{"www.example.lab", dns::kTypeA},       {"www.example.lab", dns::kTypeAAAA},
               {"alias.example.lab", dns::kTypeA},     {"example.lab", dns::kTypeMX},
               {"example.lab", dns::kTypeSOA},         {"txt.example.lab", dns::kTypeTXT},
               {"missing.example.lab", dns::kTypeA}};
  for (const auto& c : cases) {
    const std::string q = MakeQuery(c.name, c.type, 4660, 1232);
    auto relayed = AskRetry(port, q);
    ASSERT_TRUE(relayed) << c.name;
    EXPECT_EQ(IdOf(*relayed), 4660);
    auto direct = testing::Ask(resolver_->udp_port(), q, 2000ms);
    ASSERT_TRUE(direct);
    auto a = dns::Parse(*relayed);
    auto b = dns::Parse(*direct);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b) << c.name;
    dir.Write("a.bin", *relayed);
    dir.Write("b.bin", *direct);
    auto py = testutil::Sh(
        "/usr/bin/python3 -c 'import sys, dns.message as m; "
        "a, b = (m.from_wire(open(p, \"rb\").read()) for p in sys.argv[1:]); "
        "print(a.to_text() == b.to_text() and a.answer == b.answer and a.authority == b.authority)' " +
        dir.File("a.bin") + " " + dir.File("b.bin"));
    EXPECT_EQ(py.out, "True\n") << c.name;
  }
  auto st = r.Stop();
  EXPECT_TRUE(!st && st.error().same(base::Canceled()));
}

TEST_F(RealResolver, ManyQueriesInFlightAllAnswered) {
  const int port = testing::FreePort(SOCK_DGRAM);
  Running r(Make(port, resolver_->url(), resolver_->ca()));
  ASSERT_TRUE(AskRetry(port, MakeQuery("www.example.lab", 1, 1)));
  Asker asker;
  constexpr int kCount = 300;
  auto query = [](int i) {
    return MakeQuery("h" + std::to_string(i % 50 + 1) + ".example.lab", 1,
                     static_cast<std::uint16_t>(1000 + i));
  };
  std::vector<bool> seen(kCount, false);
  int got = 0;
  // Like a stub resolver, ask again for what stayed unanswered: a burst can
  // overrun a socket buffer on a loaded machine. What must not happen is a
  // forwarder that stops answering.
  for (int round = 0; round < 3 && got < kCount; ++round) {
    for (int i = 0; i < kCount; ++i) {
      if (!seen[static_cast<std::size_t>(i)]) asker.Send(port, query(i));
    }
    while (got < kCount) {
      auto a = asker.Receive(5000ms);
      if (!a) break;
      const int i = IdOf(*a) - 1000;
      ASSERT_TRUE(i >= 0 && i < kCount);
      auto m = dns::Parse(*a);
      ASSERT_TRUE(m);
      ASSERT_EQ(m->answer.size(), 1u);
      EXPECT_EQ(static_cast<unsigned char>(m->answer[0].data[3]), 100 + i % 50 + 1);
      if (!seen[static_cast<std::size_t>(i)]) ++got;
      seen[static_cast<std::size_t>(i)] = true;
    }
    if (round == 0 && got < kCount) std::cout << kCount - got << " asked again\n";
  }
  EXPECT_EQ(got, kCount);
  auto st = r.Stop();
  EXPECT_TRUE(!st && st.error().same(base::Canceled()));
}

class ScriptedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("/usr/bin/python3 -c 'import h2, dns.message' 2>/dev/null") != 0) {
      KETCTL_SKIP_MISSING("python3-h2 or python3-dnspython missing");
    }
  }
};

std::vector<nlohmann::json> Requests(const testing::Scripted& s) {
  std::vector<nlohmann::json> out;
  for (const auto& line : s.Log()) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::string Unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The question name of a logged request ("" when it has none).
std::string QuestionOf(const nlohmann::json& req) {
  auto q = dns::Parse(Unhex(req["body"]));
  return q && !q->question.empty() ? dns::NameToText(q->question[0].name) : "";
}

TEST_F(ScriptedServer, RequestCarriesNewIDAndClientSubnet) {
  testing::Scripted srv;
  ASSERT_GT(srv.port(), 0);
  const int port = testing::FreePort(SOCK_DGRAM);
  const std::string url = "https://localhost:" + std::to_string(srv.port()) + "/dns-query";
  Running r(Make(port, url, srv.ca()));
  constexpr int kAsked = 8;
  for (int i = 0; i < kAsked; ++i) {
    auto a = AskRetry(port, MakeQuery("www.example.lab", 1, 4660));
    ASSERT_TRUE(a);
    EXPECT_EQ(IdOf(*a), 4660);
  }
  auto reqs = Requests(srv);
  ASSERT_GE(reqs.size(), static_cast<std::size_t>(kAsked));
  std::set<std::uint16_t> ids;
  int same_id = 0;
  for (const auto& j : reqs) {
    EXPECT_EQ(j["method"], "POST");
    EXPECT_EQ(j["path"], "/dns-query");
    EXPECT_EQ(j["authority"], "localhost");  // no port
    EXPECT_EQ(j["content_type"], "application/dns-message");
    EXPECT_EQ(j["accept"], "application/dns-message");
    auto q = dns::Parse(Unhex(j["body"]));
    ASSERT_TRUE(q);
    ids.insert(q->id);
    if (q->id == 4660) ++same_id;
    const dns::Record* opt = dns::FindOPT(*q);
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(opt->cls, 4096);
    ASSERT_EQ(opt->options.size(), 1u);
    EXPECT_EQ(opt->options[0].code, dns::kOptionClientSubnet);
    EXPECT_EQ(opt->options[0].data, std::string("\x00\x01\x00\x00", 4));
  }
  // A fresh random ID each time: a constant, a counter stuck on the
  // asker's ID or a repeating one fails; two random draws of eight may
  // meet (about one run in 2,000), more may not.
  EXPECT_GE(ids.size(), static_cast<std::size_t>(kAsked - 1));
  EXPECT_LE(same_id, 1);
  ExpectCanceled(r.Stop());
}

// With FilterAAAA an AAAA question is answered here, with the asker's ID
// and no address, and never reaches the resolver; other types are relayed.
TEST_F(ScriptedServer, FilteredAAAAAnsweredWithNoAddress) {
  testing::Scripted srv;
  ASSERT_GT(srv.port(), 0);
  const int port = testing::FreePort(SOCK_DGRAM);
  const std::string url = "https://localhost:" + std::to_string(srv.port()) + "/dns-query";
  Server server = Make(port, url, srv.ca());
  server.FilterAAAA = true;
  Running r(std::move(server));
  auto a = AskRetry(port, MakeQuery("www.example.lab", 1, 4660));  // A: relayed
  ASSERT_TRUE(a);
  const std::size_t relayed = Requests(srv).size();
  auto six = AskRetry(port, MakeQuery("www.example.lab", dns::kTypeAAAA, 4661));
  ASSERT_TRUE(six);
  auto m = dns::Parse(*six);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 4661);
  EXPECT_EQ(m->flags & dns::kFlagQR, dns::kFlagQR);
  EXPECT_EQ(m->rcode(), 0);
  ASSERT_EQ(m->question.size(), 1u);
  EXPECT_EQ(dns::NameToText(m->question[0].name), "www.example.lab.");
  EXPECT_EQ(m->question[0].type, dns::kTypeAAAA);
  EXPECT_TRUE(m->answer.empty());
  EXPECT_EQ(Requests(srv).size(), relayed);
  ExpectCanceled(r.Stop());
}

struct RelayCase {
  const char* name;
  bool answered;
};

// Asks each case and checks whether it was answered. Every drop leaves the
// asker without an answer; a well-formed query sent right after is still
// answered, so the forwarder carries on.
void CheckRelays(const testing::Scripted& srv, int port, const std::vector<RelayCase>& cases) {
  ASSERT_TRUE(AskRetry(port, MakeQuery("warmup.t", 1, 1)));
  // The server logs a request before its answer goes out, so once the line
  // is there the answer is the forwarder's to relay or drop.
  auto logged = [&](const std::string& name) {
    return srv.WaitForLine(
        [&](const std::string& line) {
          auto q = dns::Parse(Unhex(nlohmann::json::parse(line)["body"]));
          return q && !q->question.empty() && dns::NameToText(q->question[0].name) == name + ".";
        },
        10s);
  };
  Asker asker;
  std::uint16_t id = 100;
  for (const auto& c : cases) {
    ++id;
    asker.Send(port, MakeQuery(c.name, 1, id));
    ASSERT_TRUE(logged(c.name)) << c.name;
    // On one HTTP/2 connection the sentinel's answer comes after any answer
    // to the case itself. HTTP/1.1 may carry the sentinel on another
    // connection, ahead of a long answer: an answer expected is waited for.
    asker.Send(port, MakeQuery("sentinel.t", 1, 9999));
    bool answered = false, sentinel = false;
    while (!sentinel || (c.answered && !answered)) {
      auto a = asker.Receive(5000ms);
      ASSERT_TRUE(a) << c.name;
      if (IdOf(*a) == 9999) sentinel = true;
      if (IdOf(*a) == id) {
        answered = true;
        auto m = dns::Parse(*a);
        ASSERT_TRUE(m) << c.name;
        ASSERT_EQ(m->question.size(), 1u) << c.name << " " << a->size();
        EXPECT_EQ(dns::NameToText(m->question[0].name), std::string(c.name) + ".");
      }
    }
    EXPECT_EQ(answered, c.answered) << c.name;
  }
}

TEST_F(ScriptedServer, DropsAndRelaysByStatusAndBody) {
  testing::Scripted srv;
  ASSERT_GT(srv.port(), 0);
  const int port = testing::FreePort(SOCK_DGRAM);
  Running r(Make(port, "https://127.0.0.1:" + std::to_string(srv.port()) + "/dns-query", srv.ca()));
  CheckRelays(srv, port,
              {{"s404.t", false}, {"s500.t", false}, {"empty.t", false},
               {"big.t", false}, {"s203.t", true}, {"fit.t", true}});

  // Datagrams that are no query never reach the resolver.
  Asker asker;
  const std::size_t logged = srv.Log().size();
  const std::string no_question("\x00\x07\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12);
  for (const std::string& d : {std::string(), std::string("garbage"), no_question}) {
    asker.Send(port, d);
  }
  asker.Send(port, MakeQuery("sentinel.t", 1, 9998));
  auto a = asker.Receive(5000ms);
  ASSERT_TRUE(a);
  EXPECT_EQ(IdOf(*a), 9998);
  EXPECT_EQ(srv.Log().size(), logged + 1);
  ExpectCanceled(r.Stop());
}

// Polls cond every 10 ms for at most 10 s.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The counters another thread reads: every answer, failure and time-out
// counted once, and the open connection's protocol and address; none left
// open once the forwarder has stopped.
TEST_F(ScriptedServer, CountsWhatItRelays) {
  testing::Scripted srv;
  ASSERT_GT(srv.port(), 0);
  const int port = testing::FreePort(SOCK_DGRAM);
  ForwarderStats stats;
  Server s = Make(port, "https://127.0.0.1:" + std::to_string(srv.port()) + "/dns-query", srv.ca());
  s.HTTP.timeout_ms = 1000;
  s.Stats = &stats;
  Running r(std::move(s));
  ASSERT_TRUE(AskRetry(port, MakeQuery("warmup.t", 1, 1)));
  const ForwarderStats::Snapshot before = stats.Read();
  EXPECT_GE(before.answered, 1u);
  EXPECT_TRUE(before.connected);
  EXPECT_TRUE(before.http2);
  EXPECT_EQ(before.address, "127.0.0.1");
  EXPECT_GT(before.last_answer_at, 0);

  for (std::uint16_t id = 2; id < 5; ++id) {
    ASSERT_TRUE(testing::Ask(port, MakeQuery("a.t", 1, id), 5000ms)) << id;
  }
  // Counted before the answer is sent.
  EXPECT_EQ(stats.Read().answered, before.answered + 3);
  EXPECT_GT(stats.Read().mean_latency_ms, 0.0);

  Asker asker;
  asker.Send(port, MakeQuery("s404.t", 1, 5));
  ASSERT_TRUE(Eventually([&] { return stats.Read().failed == before.failed + 1; }));
  asker.Send(port, MakeQuery("slow.t", 1, 6));
  ASSERT_TRUE(Eventually([&] { return stats.Read().timed_out == before.timed_out + 1; }));
  const ForwarderStats::Snapshot after = stats.Read();
  EXPECT_EQ(after.answered, before.answered + 3);
  EXPECT_EQ(after.failed, before.failed + 1);

  ExpectCanceled(r.Stop());
  EXPECT_FALSE(stats.Read().connected);
  EXPECT_EQ(stats.Read().address, "");
}

// A resolver whose certificate does not verify is named as such, not as
// out of reach: one signed by no root of the system's bundle (the default
// trust), and one that does not name the URL's host.
TEST_F(ScriptedServer, CertificateThatDoesNotVerifyIsNamed) {
  if (::access(kSystemCABundle.data(), R_OK) != 0) KETCTL_SKIP_MISSING("no system CA bundle");
  testing::Scripted srv;
  ASSERT_GT(srv.port(), 0);
  const std::string port_text = std::to_string(srv.port());
  struct Case {
    std::string url;
    std::string ca;
    std::string error;
  } cases[] = {
      {"https://127.0.0.1:" + port_text + "/dns-query", "",
       "doh: certificate of the resolver 127.0.0.1 does not verify: unable to get local issuer certificate"},
      {"https://wrong.test:" + port_text + "/dns-query", srv.ca(),
       "doh: certificate of the resolver wrong.test does not verify: hostname mismatch"},
  };
  // The environment names no other trust: the bundle is read by its path.
  struct Env {
    explicit Env(const std::string& ca) { ::setenv("SSL_CERT_FILE", ca.c_str(), 1); }
    ~Env() { ::unsetenv("SSL_CERT_FILE"); }
  } env(srv.ca());
  for (const Case& c : cases) {
    const int port = testing::FreePort(SOCK_DGRAM);
    ForwarderStats stats;
    Server s = Make(port, c.url, c.ca);
    s.HTTP.addrs = {"127.0.0.1"};
    s.Stats = &stats;
    Running r(std::move(s));
    Asker asker;
    ASSERT_TRUE(Eventually([&] {
      asker.Send(port, MakeQuery("a.t", 1, 1));
      return !stats.Read().last_error.empty();
    })) << c.url;
    const ForwarderStats::Snapshot got = stats.Read();
    EXPECT_EQ(got.last_error, c.error);
    EXPECT_TRUE(got.last_error_certificate);
    EXPECT_EQ(got.answered, 0u);
    ExpectCanceled(r.Stop());
  }
  // Nothing was ever sent to the resolver over a connection it did not
  // prove its name for.
  EXPECT_TRUE(srv.Log().empty());
}

// The default trust is the system's bundle at its path, as on the router:
// with the test's CA in its place (a mount namespace of its own), the
// resolver's certificate verifies.
TEST_F(ScriptedServer, DefaultTrustIsTheSystemBundle) {
  if (!testutil::IsRoot()) KETCTL_SKIP_MISSING("needs root for a mount namespace");
  if (::access(kSystemCABundle.data(), F_OK) != 0) KETCTL_SKIP_MISSING("no system CA bundle to stand in for");
  testing::Scripted srv;
  ASSERT_GT(srv.port(), 0);
  const auto out = testutil::RunWithBinds({{srv.ca(), std::string(kSystemCABundle)}}, [&] {
    const int port = testing::FreePort(SOCK_DGRAM);
    ForwarderStats stats;
    Server s = Make(port, "https://doh.test:" + std::to_string(srv.port()) + "/dns-query", "");
    s.HTTP.addrs = {"127.0.0.1"};
    s.Stats = &stats;
    Running r(std::move(s));
    const bool answered = AskRetry(port, MakeQuery("a.t", 1, 1)).has_value();
    (void)r.Stop();  // the parent judges by the line
    return answered ? std::string("answered") : "no answer: " + stats.Read().last_error;
  });
  ASSERT_TRUE(out.has_value()) << "the child in its mount namespace failed";
  EXPECT_EQ(*out, "answered");
}

// A resolver that offers only HTTP/1.1 gets the same requests, one at a
// time on a kept-alive connection, and its answers in every framing count.
TEST_F(ScriptedServer, HTTP1WhenTheResolverOffersNothingElse) {
  testing::Scripted srv("127.0.0.1", /*http1=*/true);
  ASSERT_GT(srv.port(), 0);
  const int port = testing::FreePort(SOCK_DGRAM);
  ForwarderStats stats;
  Server s = Make(port, "https://localhost:" + std::to_string(srv.port()) + "/dns-query?x=1",
                  srv.ca());
  s.Stats = &stats;
  Running r(std::move(s));
  CheckRelays(srv, port,
              {{"plain.t", true}, {"chunked.t", true}, {"cont.t", true}, {"s203.t", true},
               {"fit.t", true}, {"s404.t", false}, {"empty.t", false}, {"big.t", false},
               {"close.t", true}, {"after.t", true}});
  const auto reqs = Requests(srv);
  ASSERT_FALSE(reqs.empty());
  for (const auto& j : reqs) {
    EXPECT_EQ(j["method"], "POST");
    EXPECT_EQ(j["path"], "/dns-query?x=1");
    EXPECT_EQ(j["authority"], "localhost");  // Host without the port
    EXPECT_EQ(j["content_type"], "application/dns-message");
    EXPECT_EQ(j["accept"], "application/dns-message");
  }
  // Kept alive up to the cut answer, which the forwarder cannot read past.
  auto conn_of = [&](const std::string& label) {
    for (const auto& j : reqs) {
      auto q = dns::Parse(Unhex(j["body"]));
      if (q && dns::NameToText(q->question[0].name) == label + ".t.") return j["conn"].get<int>();
    }
    return -1;
  };
  EXPECT_EQ(conn_of("plain"), conn_of("fit"));
  EXPECT_NE(conn_of("big"), conn_of("close"));
  EXPECT_NE(conn_of("close"), conn_of("after"));
  EXPECT_TRUE(stats.Read().connected);
  EXPECT_FALSE(stats.Read().http2);
  ExpectCanceled(r.Stop());
}

// After GOAWAY the next query goes out on a fresh connection, which resumes
// the TLS session of the first, and is answered. The connection is up
// before the GOAWAY query, which is asked once: asked again after a short
// wait, each attempt would end the connection its answer was coming on.
TEST_F(ScriptedServer, GoawayMovesToAFreshConnection) {
  testing::Scripted srv;
  ASSERT_GT(srv.port(), 0);
  const int port = testing::FreePort(SOCK_DGRAM);
  Running r(Make(port, "https://127.0.0.1:" + std::to_string(srv.port()) + "/dns-query", srv.ca()));
  ASSERT_TRUE(AskRetry(port, MakeQuery("warmup.t", 1, 1)));
  auto goaway = testing::Ask(port, MakeQuery("goaway.t", 1, 2), 10000ms);
  ASSERT_TRUE(goaway);
  EXPECT_EQ(IdOf(*goaway), 2);
  for (std::uint16_t id = 3; id < 6; ++id) {
    auto a = testing::Ask(port, MakeQuery("after.t", 1, id), 5000ms);
    ASSERT_TRUE(a) << id;
    EXPECT_EQ(IdOf(*a), id);
  }
  const auto reqs = Requests(srv);
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_LT(reqs.front()["conn"].get<int>(), reqs.back()["conn"].get<int>());
  EXPECT_FALSE(reqs.front()["resumed"].get<bool>());
  EXPECT_TRUE(reqs.back()["resumed"].get<bool>());  // TLS session resumed
  ExpectCanceled(r.Stop());
}

// A request past its time is dropped, and the connection it waited on is
// not trusted with the next query: that one goes out on a fresh connection.
TEST_F(ScriptedServer, RequestPastItsTimeRetiresItsConnection) {
  testing::Scripted srv;
  ASSERT_GT(srv.port(), 0);
  const int port = testing::FreePort(SOCK_DGRAM);
  Server s = Make(port, "https://127.0.0.1:" + std::to_string(srv.port()) + "/dns-query", srv.ca());
  s.HTTP.timeout_ms = 1000;
  Running r(std::move(s));
  ASSERT_TRUE(AskRetry(port, MakeQuery("warmup.t", 1, 1)));
  Asker asker;
  asker.Send(port, MakeQuery("slow.t", 1, 2));
  EXPECT_FALSE(asker.Receive(2500ms));  // the server never answers it
  auto a = testing::Ask(port, MakeQuery("after.t", 1, 3), 5000ms);
  ASSERT_TRUE(a);
  EXPECT_EQ(IdOf(*a), 3);
  const auto reqs = Requests(srv);
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_LT(reqs.front()["conn"].get<int>(), reqs.back()["conn"].get<int>());
  ExpectCanceled(r.Stop());
}

// A server that stops reading a connection holds every query on it. A
// ping that goes unanswered gives the connection up, and its queries are
// sent again on a new one rather than waiting out the request timeout.
TEST_F(ScriptedServer, ConnectionGoneSilentIsGivenUpForANewOne) {
  testing::Scripted srv;
  ASSERT_GT(srv.port(), 0);
  const int port = testing::FreePort(SOCK_DGRAM);
  Running r(Make(port, "https://127.0.0.1:" + std::to_string(srv.port()) + "/dns-query", srv.ca()));
  ASSERT_TRUE(AskRetry(port, MakeQuery("warmup.t", 1, 1)));
  Asker asker;
  asker.Send(port, MakeQuery("mute.t", 1, 2));
  // Its second attempt comes on another connection (which goes silent
  // too, and the query is dropped). The bound only ends a failing test:
  // the request timeout is 30 s.
  std::vector<int> conns;
  ASSERT_TRUE(srv.WaitForLine(
      [&](const std::string&) {
        conns.clear();
        for (const auto& q : Requests(srv)) {
          if (QuestionOf(q) == "mute.t.") conns.push_back(q["conn"].get<int>());
        }
        return conns.size() >= 2;
      },
      15000ms));
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_NE(conns[0], conns[1]);
  // A later query is answered on a connection of its own.
  auto a = testing::Ask(port, MakeQuery("after.t", 1, 3), 5000ms);
  ASSERT_TRUE(a);
  EXPECT_EQ(IdOf(*a), 3);
  ExpectCanceled(r.Stop());
}

TEST_F(ScriptedServer, HostOfAnIPv6LiteralHasNoBrackets) {
  if (testutil::Sh("ip -6 addr show dev lo 2>/dev/null | grep -q '::1/128'").status != 0) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  testing::Scripted srv("::1");
  ASSERT_GT(srv.port(), 0);
  const int port = testing::FreePort(SOCK_DGRAM);
  Running r(Make(port, "https://[::1]:" + std::to_string(srv.port()) + "/dns-query", srv.ca()));
  ASSERT_TRUE(AskRetry(port, MakeQuery("www.example.lab", 1, 7)));
  auto reqs = Requests(srv);
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0]["authority"], "::1");
  ExpectCanceled(r.Stop());
}

TEST_F(ScriptedServer, CancelWithQueriesInFlight) {
  testing::Scripted srv;
  ASSERT_GT(srv.port(), 0);
  const int port = testing::FreePort(SOCK_DGRAM);
  Running r(Make(port, "https://127.0.0.1:" + std::to_string(srv.port()) + "/dns-query", srv.ca()));
  ASSERT_TRUE(AskRetry(port, MakeQuery("warmup.t", 1, 1)));
  Asker asker;
  for (int i = 0; i < 20; ++i) asker.Send(port, MakeQuery("slow.t", 1, static_cast<std::uint16_t>(i)));
  // Make sure they are on the wire before stopping.
  asker.Send(port, MakeQuery("sentinel.t", 1, 9999));
  auto a = asker.Receive(5000ms);
  ASSERT_TRUE(a);
  auto st = r.Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().same(base::Canceled()));
  EXPECT_TRUE(PortBindable(port));
}

}  // namespace
}  // namespace ketctl::doh
