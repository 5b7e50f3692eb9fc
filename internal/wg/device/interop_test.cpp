// Our handshake and data messages against a real wireguard-go in a network
// namespace made for the test, in both roles: we initiate and it answers,
// then it initiates and we answer. Inner traffic is ICMP echo to and from
// the peer's tunnel address.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/wg/conn/addr.h"
#include "internal/wg/device/cookie.h"
#include "internal/wg/device/keypair.h"
#include "internal/wg/device/noise.h"
#include "internal/base/text.h"
#include "tests/support/testutil.h"
#include "tests/support/require.h"

// Drives the handshake and keypair functions directly over one loopback UDP socket, with no device
// of ours in between. The fixture starts the peer process and binds the socket; each test must
// call Configure first, because it finds the peer port that SendTo and the MAC checks use. Both
// tests then finish a handshake on a NoiseHandshake, take a Keypair from BeginSession, and pass
// packets built by Icmp through SendPacket and RecvPacket. Keys, index table, ports and the peer
// process are fixture state shared by these steps.
extern char** environ;

namespace ketctl::wg {
namespace {

using namespace std::chrono_literals;
using testutil::NetNs;
using testutil::Sh;

std::string B64(const Key& k) {
  auto s = CryptoKeyToBase64(k);
  return {s.data(), s.size()};
}

// Sums the bytes as big-endian 16-bit words, folds the carries back in and inverts the result. The
// checksum field inside b must still be zero. An odd last byte counts as the high half of a word:
// 01 02 03 gives 0x0102 + 0x0300 = 0x0402, so the result is 0xfbfd.
uint16_t Checksum(std::span<const uint8_t> b) {
  uint32_t sum = 0;
  // Written as i + 1 < size so that an empty span ends the loop at once; size - 1 would wrap
  // around.
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) sum += uint32_t{b[i]} << 8 | b[i + 1];
  if (b.size() % 2) sum += uint32_t{b.back()} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 ICMP echo (type 8) or echo reply (type 0).
std::vector<uint8_t> Icmp(const std::array<uint8_t, 4>& src, const std::array<uint8_t, 4>& dst,
                          uint8_t type, uint16_t id, uint16_t seq, std::span<const uint8_t> data) {
  // 20 bytes of IP header plus 8 of ICMP header come before the data. The zero fill matters, since
  // both checksums are computed while their own fields are still zero.
  std::vector<uint8_t> p(28 + data.size(), 0);
  p[0] = 0x45;
  // The total length goes out high byte first: 23 bytes of data make 51, stored as 0x00 0x33.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;  // TTL
  p[9] = 1;   // ICMP
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[16], dst.data(), 4);
  const uint16_t hc = Checksum(std::span<const uint8_t>(p).first(20));
  p[10] = static_cast<uint8_t>(hc >> 8);
  p[11] = static_cast<uint8_t>(hc);
  p[20] = type;
  p[24] = static_cast<uint8_t>(id >> 8);
  p[25] = static_cast<uint8_t>(id);
  p[26] = static_cast<uint8_t>(seq >> 8);
  p[27] = static_cast<uint8_t>(seq);
  std::memcpy(&p[28], data.data(), data.size());
  // Covers the ICMP header and the data, so it has to come after every other write from byte 20
  // on.
  const uint16_t ic = Checksum(std::span<const uint8_t>(p).subspan(20));
  p[22] = static_cast<uint8_t>(ic >> 8);
  p[23] = static_cast<uint8_t>(ic);
  return p;
}

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice; a negative value means there is nothing to close.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// wireguard-go in the foreground inside the namespace, stopped by its PID.
class WireguardGo {
 public:
  WireguardGo(const NetNs& ns, const std::string& ifname, const std::string& log) : ifname_(ifname) {
    NetNs::Enter in(ns);  // the child inherits the namespace
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The order of the two actions counts: descriptor 1 is opened on the log first, then 2 is
    // duplicated from it, so both streams end up in the file SetUp and the tests print on failure.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // This replaces the inherited environment. envp and argv hold bare pointers into these
    // strings, so the strings must stay alive and unresized until the spawn call returns.
    std::vector<std::string> env_store = {"WG_PROCESS_FOREGROUND=1", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = testutil::WireguardGo(), fg = "-f";
    std::vector<char*> argv = {prog.data(), fg.data(), ifname_.data(), nullptr};
    // A failed spawn leaves -1, which the destructor skips; kill with -1 would signal every
    // process we may signal.
    if (posix_spawnp(&pid_, prog.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~WireguardGo() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  WireguardGo(const WireguardGo&) = delete;
  WireguardGo& operator=(const WireguardGo&) = delete;

  pid_t pid() const { return pid_; }
  std::string socket() const { return "/var/run/wireguard/" + ifname_ + ".sock"; }
  // Waits (bounded) until the control socket appears.
  bool WaitReady() const {
    // 200 tries of 25 ms make about 5 s.
    for (int i = 0; i < 200; ++i) {
      struct stat st;
      if (::stat(socket().c_str(), &st) == 0) return true;
      int status = 0;
      // With WNOHANG this yields 0 while the child runs and its PID once it has exited, so a
      // failed start is reported at once instead of after the full wait.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

 private:
  std::string ifname_;
  pid_t pid_ = -1;
};

// Receives one datagram, waiting at most 5 s.
std::optional<std::vector<uint8_t>> Recv(int fd, sockaddr_storage* from = nullptr) {
  pollfd p{fd, POLLIN, 0};
  // 0 is a timeout and -1 an error; both give an empty result, so callers can't tell them apart.
  if (::poll(&p, 1, 5000) != 1) return std::nullopt;
  // A datagram longer than this would be cut without notice; the resize below makes the vector's
  // size the message length.
  std::vector<uint8_t> buf(2048);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  if (from) *from = ss;
  return buf;
}

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::IsRoot()) KETCTL_SKIP_MISSING("needs root");
    if (const std::string why = testutil::WireguardGoMissing(); !why.empty()) KETCTL_SKIP_MISSING(why);
    ns_ = std::make_unique<NetNs>();
    // At most 8 characters, within the 15 an interface name may have: PID 1234567 gives wgc34567.
    ifname_ = "wgc" + std::to_string(::getpid() % 100000);
    // A new network namespace starts with its loopback down, and both sides talk over 127.0.0.1.
    ASSERT_EQ(ns_->Exec("ip link set lo up").status, 0);

    their_priv_ = CryptoGeneratePrivateKey();
    ASSERT_TRUE(CryptoPublicKey(their_pub_, their_priv_));
    identity_.Set(CryptoGeneratePrivateKey());
    our_pub_ = *identity_.PublicKey();
    checker_.Init(our_pub_);

    wg_ = std::make_unique<WireguardGo>(*ns_, ifname_, tmp_.File("wg.log"));
    ASSERT_GT(wg_->pid(), 0);
    ASSERT_TRUE(wg_->WaitReady()) << tmp_.Read("wg.log");

    // Our UDP socket lives in the namespace too.
    {
      // A socket stays in the namespace it was created in, so only this call needs the switch; the
      // later bind and sends work from outside.
      NetNs::Enter in(*ns_);
      sock_ = std::make_unique<Fd>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    }
    ASSERT_GE(sock_->get(), 0);
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sock_->get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    ASSERT_EQ(::getsockname(sock_->get(), reinterpret_cast<sockaddr*>(&sin), &len), 0);
    our_port_ = ntohs(sin.sin_port);
  }

  // Also runs when SetUp skipped or failed halfway; resetting a null pointer does nothing. The
  // process goes first, so that it has ended before we let go of its namespace.
  void TearDown() override {
    wg_.reset();  // SIGTERM by PID, then reaped
    sock_.reset();
    ns_.reset();
  }

  // Configures the peer: its key, us as its peer with 10.9.0.2/32, and its
  // tunnel address 10.9.0.1/24; with_endpoint tells it where we are.
  void Configure(bool with_endpoint) {
    // wg takes a private key from a file, not as an argument.
    tmp_.Write("key", B64(their_priv_) + "\n", 0600);
    std::string cmd = "wg set " + ifname_ + " private-key " + tmp_.File("key") + " peer " +
                      B64(our_pub_) + " allowed-ips 10.9.0.2/32";
    // Without an endpoint the peer can't start a handshake and learns our address from our
    // initiation.
    if (with_endpoint) cmd += " endpoint 127.0.0.1:" + std::to_string(our_port_);
    ASSERT_EQ(ns_->Exec(cmd).status, 0);
    ASSERT_EQ(ns_->Exec("ip addr add 10.9.0.1/24 dev " + ifname_ + " && ip link set " + ifname_ + " up").status, 0);
    // The port was not set above, so it is read back, and only once the link is up.
    auto port = ns_->Exec("wg show " + ifname_ + " listen-port");
    ASSERT_EQ(port.status, 0);
    their_port_ = static_cast<uint16_t>(std::stoi(port.out));
    ASSERT_GT(their_port_, 0);
  }

  void SendTo(std::span<const uint8_t> msg) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(their_port_);
    ASSERT_EQ(::sendto(sock_->get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(msg.size()));
  }

  // Receives data messages until one decrypts on kp to an IP packet.
  std::optional<std::vector<uint8_t>> RecvPacket(Keypair& kp) {
    // Skips handshake messages and keepalives, up to ten datagrams. A timeout, a failed decryption
    // or a replayed counter ends it at once.
    for (int tries = 0; tries < 10; ++tries) {
      auto msg = Recv(sock_->get());
      if (!msg) return std::nullopt;
      if (MessageDetermineType(msg->data(), msg->size()) != MessageType::kData) continue;
      std::vector<uint8_t> plain(msg->size());
      uint64_t counter = 0;
      auto n = KeypairOpen(kp, *msg, plain, &counter, Clock::now());
      // The counter is recorded only after decryption has authenticated it; otherwise a forged
      // message could move the replay window.
      if (!n || !KeypairValidateCounter(kp, counter)) return std::nullopt;
      auto len = KeypairInnerPacketLength(std::span<const uint8_t>(plain.data(), *n));
      if (!len || *len == 0) continue;  // keepalive
      // Cuts the padding: a 51-byte packet arrives as 64 bytes of plaintext.
      plain.resize(*len);
      return plain;
    }
    return std::nullopt;
  }

  void SendPacket(Keypair& kp, std::span<const uint8_t> packet) {
    auto nonce = KeypairNextNonce(kp, Clock::now());
    ASSERT_TRUE(nonce);
    // The size must be computed with the same MTU as the seal below. 51 bytes are padded to 64 and
    // gain 32 of header and tag, 96 in all. KeypairSeal returns 0 on failure, which the comparison
    // catches.
    std::vector<uint8_t> out(MessageDataLength(packet.size(), 1420));
    ASSERT_EQ(KeypairSeal(kp, *nonce, packet, 1420, out), out.size());
    SendTo(out);
  }

  // The peer's transfer-rx for us, from "wg show dump".
  uint64_t RxBytes() {
    const std::string dump = Show();
    for (const auto& line : base::Split(dump, "\n")) {
      auto f = base::Split(line, "\t");
      // The interface's own line has fewer fields and is skipped by the size check. With no line
      // for our key the result is 0.
      if (f.size() >= 8 && f[0] == B64(our_pub_)) return std::stoull(std::string(f[5]));
    }
    return 0;
  }

  std::string Show() { return ns_->Exec("wg show " + ifname_ + " dump").out; }

  testutil::TempDir tmp_;
  std::unique_ptr<NetNs> ns_;
  std::unique_ptr<WireguardGo> wg_;
  std::unique_ptr<Fd> sock_;
  std::string ifname_;
  uint16_t our_port_ = 0, their_port_ = 0;
  Key their_priv_{}, their_pub_{}, our_pub_{};
  NoiseStaticIdentity identity_;
  // Must outlive the keypairs, whose destructors give their index back to it; the tests hold those
  // as locals, which go before the fixture does.
  IndexTable table_;
  CookieChecker checker_;
  // Only its address is used, as a distinct non-null Peer pointer. There is no Peer behind it, so
  // nothing may dereference it.
  int peer_tag_ = 0;
  Peer* peer() { return reinterpret_cast<Peer*>(&peer_tag_); }
};

// Must match the allowed-ips and tunnel address in Configure, or the peer drops our packets after
// decrypting them.
const std::array<uint8_t, 4> kUs{10, 9, 0, 2};
const std::array<uint8_t, 4> kThem{10, 9, 0, 1};

TEST_F(InteropTest, WeInitiateAndPingThrough) {
  Configure(false);
  NoiseHandshake hs(identity_, table_, peer(), their_pub_, Key{});
  CookieMaker maker(their_pub_);

  MessageHandshakeInitiation init;
  ASSERT_TRUE(hs.CreateInitiation(init));
  // The MACs cover the message bytes before them, so they are added once the message is complete.
  maker.AddMacs(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&init), sizeof init), Clock::now());
  SendTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&init), sizeof init));

  auto reply = Recv(sock_->get());
  ASSERT_TRUE(reply) << "no handshake response; log:\n" << tmp_.Read("wg.log");
  ASSERT_EQ(MessageDetermineType(reply->data(), reply->size()), MessageType::kHandshakeResponse);
  ASSERT_NE(checker_.Validate(*reply, std::array<uint8_t, 4>{127, 0, 0, 1}, their_port_, false, Clock::now()),
            CookieMacState::kInvalidMac);
  MessageHandshakeResponse resp;
  std::memcpy(&resp, reply->data(), sizeof resp);
  ASSERT_EQ(NoiseConsumeResponse(resp, identity_, table_, Clock::now()), &hs);
  auto kp = hs.BeginSession(Clock::now());
  ASSERT_TRUE(kp);

  const std::string payload = "ping through our tunnel";
  const auto echo = Icmp(kUs, kThem, 8, 0x4242, 1,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  // As initiator we may send at once, and this first data message confirms the session to the
  // peer.
  SendPacket(*kp, echo);
  auto back = RecvPacket(*kp);
  ASSERT_TRUE(back) << Show();
  // Guards the fixed offsets read below.
  ASSERT_GE(back->size(), 28u);
  EXPECT_EQ((*back)[9], 1);  // ICMP
  EXPECT_EQ((*back)[20], 0);  // echo reply
  EXPECT_TRUE(std::equal(kThem.begin(), kThem.end(), back->begin() + 12));
  EXPECT_TRUE(std::equal(kUs.begin(), kUs.end(), back->begin() + 16));
  EXPECT_EQ(std::string(back->begin() + 28, back->end()), payload);

  // The peer counts a handshake and traffic from us.
  const std::string dump = Show();
  // Configure gave no endpoint here, so the peer can only have learned this one from our messages.
  EXPECT_NE(dump.find("127.0.0.1:" + std::to_string(our_port_)), std::string::npos) << dump;
}

TEST_F(InteropTest, TheyInitiateAndWeAnswer) {
  Configure(true);
  NoiseHandshake hs(identity_, table_, peer(), their_pub_, Key{});
  CookieMaker maker(their_pub_);

  // A ping from inside the namespace to our tunnel address makes the peer
  // start a handshake towards our endpoint.
  ns_->Exec("ping -c 1 -W 1 10.9.0.2 >/dev/null 2>&1 &");
  std::optional<std::vector<uint8_t>> msg;
  for (int i = 0; i < 5; ++i) {
    msg = Recv(sock_->get());
    if (msg && MessageDetermineType(msg->data(), msg->size()) == MessageType::kHandshakeInitiation) break;
  }
  ASSERT_TRUE(msg) << tmp_.Read("wg.log");
  ASSERT_EQ(MessageDetermineType(msg->data(), msg->size()), MessageType::kHandshakeInitiation);
  ASSERT_EQ(checker_.Validate(*msg, std::array<uint8_t, 4>{127, 0, 0, 1}, their_port_, false, Clock::now()),
            CookieMacState::kValidMacButNoCookie);
  MessageHandshakeInitiation init;
  std::memcpy(&init, msg->data(), sizeof init);
  // Stands in for a peer table: the initiation carries the sender's static key, and only the
  // expected one maps to a handshake.
  auto lookup = [&](const Key& k) { return k == their_pub_ ? &hs : nullptr; };
  ASSERT_EQ(NoiseConsumeInitiation(init, identity_, lookup, Clock::now()), &hs);

  MessageHandshakeResponse resp;
  ASSERT_TRUE(hs.CreateResponse(resp));
  maker.AddMacs(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&resp), sizeof resp), Clock::now());
  // We are the responder now, so the test waits for the peer's first data message before it sends
  // any.
  auto kp = hs.BeginSession(Clock::now());
  ASSERT_TRUE(kp);
  SendTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&resp), sizeof resp));

  // Its queued or next ping arrives on the new session; we answer it.
  std::optional<std::vector<uint8_t>> req;
  for (int i = 0; i < 3 && !req; ++i) {
    ns_->Exec("ping -c 1 -W 1 10.9.0.2 >/dev/null 2>&1 &");
    req = RecvPacket(*kp);
  }
  ASSERT_TRUE(req) << Show();
  ASSERT_GE(req->size(), 28u);
  EXPECT_EQ((*req)[20], 8);  // echo request
  EXPECT_TRUE(std::equal(kThem.begin(), kThem.end(), req->begin() + 12));

  // The reply must carry the request's identifier and sequence number, both stored high byte
  // first: 0x12 0x34 reads as 0x1234.
  const uint16_t id = static_cast<uint16_t>((*req)[24] << 8 | (*req)[25]);
  const uint16_t seq = static_cast<uint16_t>((*req)[26] << 8 | (*req)[27]);
  std::vector<uint8_t> data(req->begin() + 28, req->end());
  // Read before sending, so that the growth checked below can come from our reply.
  const uint64_t rx_before = RxBytes();
  SendPacket(*kp, Icmp(kUs, kThem, 0, id, seq, data));

  // The peer took our reply: its receive counter for us grows (bounded wait).
  bool grew = false;
  for (int i = 0; i < 100 && !grew; ++i) {
    grew = RxBytes() > rx_before;
    if (!grew) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(grew) << Show();
}

}  // namespace
}  // namespace ketctl::wg
