// Our device against the two wireguard-go peers a router meets: Debian's
// (2022, before any offload) and today's release with its offloads (batched
// I/O, TCP/UDP GSO/GRO on its TUN, UDP GSO/GRO on its socket), each with
// either side making the first handshake. Over each pair: TCP streams both
// ways, UDP super-packets both ways (sent with UDP_SEGMENT, read with and
// without UDP_GRO), a rekey from either side while streams run, and each
// side's port and address changing while streams run. Every byte is checked
// where it arrives.
//
// Today's wireguard-go is the one $KETCTL_WIREGUARD_GO_2025 names
// (scripts/wireguard-go.sh builds it); Debian's is $KETCTL_WIREGUARD_GO or
// the one on PATH.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/text.h"
#include "internal/wg/device/device.h"
#include "internal/wg/device/messages.h"
#include "internal/wg/device/testing/wglab.h"
#include "tests/support/require.h"
#include "tests/support/testutil.h"

namespace ketctl::wg {
namespace {

using namespace std::chrono_literals;
using testing::WgLab;
using testutil::NetNs;

// Polls cond until it holds or the deadline passes: generous, for a loaded
// machine running a sanitized build.
template <class F>
bool WaitFor(F cond, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool ParseAddr(const std::string& addr, std::uint16_t port, sockaddr_storage* ss, socklen_t* len) {
  *ss = {};
  if (addr.find(':') != std::string::npos) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    *len = sizeof *s6;
    return ::inet_pton(AF_INET6, addr.c_str(), &s6->sin6_addr) == 1;
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(ss);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(port);
  *len = sizeof *s4;
  return ::inet_pton(AF_INET, addr.c_str(), &s4->sin_addr) == 1;
}

std::uint16_t PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

void SetTimeouts(int fd, std::chrono::seconds s) {
  timeval tv{static_cast<time_t>(s.count()), 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // best effort: the deadlines only bound a hang
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The stream's bytes: each group of eight a mix of its position, so a lost,
// repeated or moved segment shows wherever it lands.
std::uint64_t PatternWord(std::uint64_t word) {
  std::uint64_t z = (word + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
std::uint8_t PatternByte(std::uint64_t pos) {
  return static_cast<std::uint8_t>(PatternWord(pos >> 3) >> ((pos & 7) * 8));
}

// One TCP connection through the tunnel, from a client in one namespace to
// a listener in the other. A writer thread sends the pattern until Finish;
// a reader thread checks every byte it reads against it.
class Stream {
 public:
  Stream(const NetNs& from, const NetNs& to, const std::string& to_addr) : name_(to_addr) {
    sockaddr_storage ss;
    socklen_t len;
    if (!ParseAddr(to_addr, 0, &ss, &len)) {
      error_ = "bad address " + to_addr;
      return;
    }
    base::UniqueFd listener;
    {
      NetNs::Enter in(to);
      listener = base::UniqueFd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }
    if (!listener.ok() || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(listener.get(), 1) != 0 || !ParseAddr(to_addr, PortOf(listener.get()), &ss, &len)) {
      error_ = "listen on " + to_addr + ": " + std::strerror(errno);
      return;
    }
    {
      NetNs::Enter in(from);
      client_ = base::UniqueFd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }
    if (!client_.ok()) {
      error_ = "socket";
      return;
    }
    SetTimeouts(client_.get(), 60s);  // connect's too
    if (::connect(client_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      error_ = "connect to " + to_addr + ": " + std::strerror(errno);
      return;
    }
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) {
      error_ = "no connection at " + to_addr;
      return;
    }
    server_ = base::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!server_.ok()) {
      error_ = "accept";
      return;
    }
    SetTimeouts(server_.get(), 60s);
    writer_ = std::jthread([this](std::stop_token st) { Write(st); });
    reader_ = std::jthread([this] { Read(); });
  }
  ~Stream() {
    // Wakes a writer or reader still waiting in the kernel; they then end.
    writer_.request_stop();
    if (client_.ok()) ::shutdown(client_.get(), SHUT_RDWR);
    if (server_.ok()) ::shutdown(server_.get(), SHUT_RDWR);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::uint64_t received() const { return received_.load(); }

  // Stops the writer and lets the reader read to the end: "" when every
  // byte written arrived, intact and in order; else what went wrong.
  std::string Finish() {
    if (!error_.empty()) return name_ + ": " + error_;
    writer_.request_stop();
    writer_.join();
    reader_.join();
    if (!write_error_.empty()) return name_ + ": " + write_error_;
    if (!read_error_.empty()) return name_ + ": " + read_error_;
    if (received_.load() != sent_.load()) {
      return name_ + ": sent " + std::to_string(sent_.load()) + " bytes, received " +
             std::to_string(received_.load());
    }
    return "";
  }

 private:
  void Write(std::stop_token st) {
    std::vector<std::uint8_t> block(1 << 16);
    std::uint64_t next = 0;  // the stream position of the next block
    std::size_t off = block.size();
    while (!st.stop_requested()) {
      if (off == block.size()) {
        const std::uint64_t base = next;
        next += block.size();
        for (std::size_t w = 0; w < block.size() / 8; ++w) {
          const std::uint64_t v = PatternWord((base >> 3) + w);
          std::memcpy(&block[w * 8], &v, 8);  // little-endian, as PatternByte reads it
        }
        off = 0;
      }
      const ssize_t n = ::send(client_.get(), block.data() + off, block.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error_ = std::string("send: ") + std::strerror(errno);
        break;
      }
      off += static_cast<std::size_t>(n);
      sent_ += static_cast<std::uint64_t>(n);
    }
    ::shutdown(client_.get(), SHUT_WR);
  }

  void Read() {
    std::vector<std::uint8_t> buf(1 << 16);
    std::uint64_t pos = 0;
    for (;;) {
      const ssize_t n = ::recv(server_.get(), buf.data(), buf.size(), 0);
      if (n == 0) return;
      if (n < 0) {
        if (errno == EINTR) continue;
        read_error_ = std::string("recv: ") + std::strerror(errno) + " after " + std::to_string(pos) + " bytes";
        return;
      }
      for (ssize_t i = 0; i < n; ++i, ++pos) {
        if (buf[static_cast<std::size_t>(i)] != PatternByte(pos)) {
          read_error_ = "byte " + std::to_string(pos) + " is not the one sent";
          return;
        }
      }
      received_.store(pos);
    }
  }

  std::string name_;
  std::string error_;
  base::UniqueFd client_, server_;
  std::atomic<std::uint64_t> sent_{0}, received_{0};
  std::string write_error_, read_error_;  // each its thread's, read after the join
  std::jthread writer_, reader_;
};

// Super-packets of equal datagrams, maybe with a shorter last one, as an
// application hands them to the kernel with UDP_SEGMENT; the receiving
// socket reads with UDP_GRO (joined datagrams, cut apart here) or without.
struct SuperPacketCase {
  const char* name;
  bool v6;
  std::size_t segment;  // bytes of UDP payload per datagram
  std::size_t count;    // datagrams of that size
  std::size_t tail;     // a last, shorter datagram (0: none)
  bool gro;             // the receiver reads with UDP_GRO
};

// Within the tunnel's MTU of 1420: 1392 bytes over IPv4, 1372 over IPv6.
constexpr SuperPacketCase kSuperPackets[] = {
    {"v4_full_mtu_gro", false, 1392, 40, 0, true},
    {"v4_short_tail_gro", false, 1200, 20, 700, true},
    {"v4_short_tail", false, 1000, 44, 333, false},
    {"v6_full_mtu_one_byte_tail_gro", true, 1372, 30, 1, true},
    {"v6_64_datagrams", true, 600, 63, 17, false},
};

std::uint8_t DatagramByte(std::uint32_t seq, std::size_t i) {
  return static_cast<std::uint8_t>(PatternWord(seq) >> ((i % 8) * 8)) ^ static_cast<std::uint8_t>(i);
}

struct SuperPacketResult {
  std::string error;      // "" when every datagram that arrived was intact, in size and in order
  int joined_reads = 0;   // reads that carried more than one datagram
  int lost = 0;           // datagrams that never arrived
};

// Sends three super-packets of case c from one namespace to a socket in the
// other, each only once the one before has arrived (or, after the first of
// it, nothing more came for a while), so that no datagram is lost to a full
// buffer of ours. UDP may still lose one on a loaded machine (the peer's own
// queues drop under load, as a network would): a datagram missing is
// counted; one out of order, cut wrongly or with other bytes fails.
SuperPacketResult SendSuperPackets(const NetNs& from, const NetNs& to, const std::string& to_addr,
                                   const SuperPacketCase& c) {
  SuperPacketResult r;
  sockaddr_storage ss;
  socklen_t len;
  if (!ParseAddr(to_addr, 0, &ss, &len)) return {"bad address " + to_addr};
  base::UniqueFd rx, tx;
  {
    NetNs::Enter in(to);
    rx = base::UniqueFd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  }
  const int one = 1, buf_size = 4 << 20;
  if (!rx.ok() || ::bind(rx.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return {"bind " + to_addr};
  (void)::setsockopt(rx.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buf_size, sizeof buf_size);  // root's; lockstep needs little
  if (c.gro && ::setsockopt(rx.get(), SOL_UDP, UDP_GRO, &one, sizeof one) != 0) return {"UDP_GRO refused"};
  if (!ParseAddr(to_addr, PortOf(rx.get()), &ss, &len)) return {"port"};
  {
    NetNs::Enter in(from);
    tx = base::UniqueFd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  }
  if (!tx.ok() || ::connect(tx.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return {"connect " + to_addr};

  const std::size_t per_packet = c.count + (c.tail ? 1 : 0);
  auto size_of = [&](std::uint32_t seq) { return seq % per_packet < c.count ? c.segment : c.tail; };
  std::uint32_t next_expected = 0;
  std::vector<std::uint8_t> in(1 << 16);
  for (std::uint32_t round = 0; round < 3; ++round) {
    // One send: every datagram's payload back to back, cut by the kernel
    // (or the TUN's reader) at each segment.
    std::vector<std::uint8_t> out;
    for (std::uint32_t k = 0; k < per_packet; ++k) {
      const std::uint32_t seq = round * static_cast<std::uint32_t>(per_packet) + k;
      const std::size_t size = size_of(seq);
      const std::size_t at = out.size();
      out.resize(at + size);
      for (std::size_t i = 0; i < size; ++i) out[at + i] = DatagramByte(seq, i);
      if (size >= 4) {
        const std::uint32_t be = htonl(seq);
        std::memcpy(&out[at], &be, 4);
      }
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    iovec iov{out.data(), out.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto gso = static_cast<std::uint16_t>(c.segment);
    std::memcpy(CMSG_DATA(cm), &gso, sizeof gso);
    if (::sendmsg(tx.get(), &m, 0) != static_cast<ssize_t>(out.size())) {
      return {std::string("sendmsg with UDP_SEGMENT: ") + std::strerror(errno), r.joined_reads};
    }
    const std::uint32_t round_start = round * static_cast<std::uint32_t>(per_packet);
    const std::uint32_t round_end = (round + 1) * static_cast<std::uint32_t>(per_packet);
    while (next_expected < round_end) {
      pollfd p{rx.get(), POLLIN, 0};
      // The round's first datagram may take its time (a handshake, a loaded
      // machine); once the round flows, a silence means the rest was lost.
      if (::poll(&p, 1, next_expected == round_start ? 30000 : 3000) != 1) {
        if (next_expected == round_start) {
          r.error = "datagram " + std::to_string(next_expected) + " never arrived";
          return r;
        }
        r.lost += static_cast<int>(round_end - next_expected);
        next_expected = round_end;
        break;
      }
      alignas(cmsghdr) char rcontrol[CMSG_SPACE(sizeof(int))] = {};
      iovec riov{in.data(), in.size()};
      msghdr rm{};
      rm.msg_iov = &riov;
      rm.msg_iovlen = 1;
      rm.msg_control = rcontrol;
      rm.msg_controllen = sizeof rcontrol;
      const ssize_t n = ::recvmsg(rx.get(), &rm, 0);
      if (n < 0) return {std::string("recvmsg: ") + std::strerror(errno), r.joined_reads};
      if (rm.msg_flags & MSG_TRUNC) return {"a read was cut short", r.joined_reads};
      std::size_t seg = static_cast<std::size_t>(n);
      for (cmsghdr* rc = CMSG_FIRSTHDR(&rm); rc != nullptr; rc = CMSG_NXTHDR(&rm, rc)) {
        if (rc->cmsg_level == SOL_UDP && rc->cmsg_type == UDP_GRO) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(rc), sizeof v);
          if (v > 0) seg = static_cast<std::size_t>(v);
        }
      }
      if (!c.gro && seg != static_cast<std::size_t>(n)) return {"joined datagrams without UDP_GRO", r.joined_reads};
      if (seg < static_cast<std::size_t>(n)) ++r.joined_reads;
      for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += seg) {
        const std::size_t size = std::min(seg, static_cast<std::size_t>(n) - at);
        // Which datagram it is: its first bytes say so (a short tail is the
        // round's last); one later than expected means those between were lost.
        std::uint32_t said = next_expected;
        if (size >= 4) {
          std::memcpy(&said, &in[at], 4);
          said = ntohl(said);
        } else if (c.tail != 0 && size == c.tail) {
          said = round_end - 1;
        }
        if (said > next_expected && said < round_end) {
          r.lost += static_cast<int>(said - next_expected);
          next_expected = said;
        }
        const std::uint32_t seq = next_expected++;
        const std::string which = "datagram " + std::to_string(seq);
        if (size != size_of(seq)) {
          return {which + " has " + std::to_string(size) + " bytes, not " + std::to_string(size_of(seq)),
                  r.joined_reads};
        }
        std::vector<std::uint8_t> want(size);
        for (std::size_t i = 0; i < size; ++i) want[i] = DatagramByte(seq, i);
        if (size >= 4) {
          const std::uint32_t be = htonl(seq);
          std::memcpy(want.data(), &be, 4);
        }
        if (std::memcmp(want.data(), &in[at], size) != 0) {
          std::uint32_t got = 0;
          if (size >= 4) std::memcpy(&got, &in[at], 4);
          return {which + " is not the one sent (it says " + std::to_string(ntohl(got)) + ")", r.joined_reads};
        }
      }
    }
  }
  return r;
}

enum class Role { kOursInitiates, kPeerInitiates };

struct PairCase {
  std::string name;
  std::string peer;  // "debian" or "go2025"
  Role role;
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint16_t kOurPort = 51820;  // in our namespace, when the peer is to find us

class PeerInterop : public ::testing::TestWithParam<PairCase> {
 protected:
  void SetUp() override {
    if (!testutil::IsRoot()) KETCTL_SKIP_MISSING("needs root");
    std::string program;
    if (GetParam().peer == "go2025") {
      const char* v = std::getenv("KETCTL_WIREGUARD_GO_2025");
      if (v == nullptr || *v == '\0') {
        KETCTL_SKIP_MISSING(
            "no wireguard-go of 2025 (scripts/wireguard-go.sh builds it; KETCTL_WIREGUARD_GO_2025 names it)");
      }
      program = v;
      if (::access(program.c_str(), X_OK) != 0) KETCTL_SKIP_MISSING("no wireguard-go at " + program);
      if (testutil::Sh("command -v wg >/dev/null").status != 0) KETCTL_SKIP_MISSING("wg missing");
    } else {
      if (const std::string why = testutil::WireguardGoMissing(); !why.empty()) KETCTL_SKIP_MISSING(why);
      program = testutil::WireguardGo();
    }
    const std::string version_out = testutil::Sh(program + " --version").out;
    const std::string version(base::Split(version_out, "\n")[0]);
    RecordProperty("peer", version);
    std::printf("peer: %s\n", version.c_str());
    if (GetParam().peer == "go2025") {
      // The offloads came in 2023: an older build would test nothing new.
      const auto at = version.find("v0.0.");
      ASSERT_NE(at, std::string::npos) << version;
      ASSERT_GE(std::atol(version.c_str() + at + 5), 20230000L) << version;
    }

    lab_ = std::make_unique<WgLab>();
    lab_->peer_program = program;
    for (std::size_t i = 0; i < peer_key_.size(); ++i) {
      peer_key_[i] = static_cast<std::uint8_t>(std::stoi(lab_->peer_keys.pub_hex.substr(2 * i, 2), nullptr, 16));
    }
    ifname_ = "wgo" + std::to_string(::getpid() % 100000);
    if (GetParam().role == Role::kOursInitiates) {
      // The peer knows no endpoint of ours: only we can start.
      ASSERT_TRUE(lab_->StartPeer(0)) << PeerLog();
      ASSERT_EQ(StartOurs(lab_->OurUAPI(0, true)), "");
      ASSERT_TRUE(WgLab::Ping(lab_->ours, lab_->tun_theirs_v4)) << PeerLog();
    } else {
      // We know no endpoint of the peer's: only it can start.
      ASSERT_EQ(StartOurs(lab_->OurUAPI(kOurPort, false)), "");
      ASSERT_TRUE(lab_->StartPeer(kOurPort)) << PeerLog();
      ASSERT_TRUE(WgLab::Ping(lab_->theirs, lab_->tun_ours_v4)) << PeerLog();
    }
  }

  std::string StartOurs(const std::string& uapi) {
    return ours_.Start(lab_->ours, ifname_, uapi, OffloadSwitches{}, lab_->tun_ours_v4, lab_->tun_ours_v6);
  }

  std::string PeerLog() { return lab_ ? lab_->tmp.Read("wireguard-go.log") : ""; }

  Device::PeerTraffic Ours() {
    auto t = ours_.dev->Traffic();
    return t.empty() ? Device::PeerTraffic{} : t[0];
  }
  std::shared_ptr<Keypair> OurCurrentKeypair() {
    NoiseHandshake* hs = ours_.dev->LookupHandshakeByKey(peer_key_);
    return hs ? hs->peer()->keypairs.Current() : nullptr;
  }
  // The peer's endpoint for us, from `wg show`.
  std::string PeerEndpoint() {
    const auto out = lab_->theirs.Exec("wg show " + lab_->peer_if + " endpoints").out;
    const auto tab = out.find('\t');
    return tab == std::string::npos ? "" : std::string(base::TrimSpace(out.substr(tab + 1)));
  }
  // The peer's last handshake with us, in nanoseconds, from its get operation.
  std::int64_t PeerLastHandshake() {
    std::int64_t sec = 0, nsec = 0;
    const std::string get = lab_->PeerUapi("get=1\n\n");
    for (const auto& line : base::Split(get, "\n")) {
      if (line.starts_with("last_handshake_time_sec=")) sec = std::stoll(std::string(line.substr(24)));
      if (line.starts_with("last_handshake_time_nsec=")) nsec = std::stoll(std::string(line.substr(25)));
    }
    return sec * 1'000'000'000 + nsec;
  }

  // A stream each way: ours to the peer over IPv4, the peer to us over IPv6.
  std::vector<std::unique_ptr<Stream>> StartStreams() {
    std::vector<std::unique_ptr<Stream>> s;
    s.push_back(std::make_unique<Stream>(lab_->ours, lab_->theirs, lab_->tun_theirs_v4));
    s.push_back(std::make_unique<Stream>(lab_->theirs, lab_->ours, lab_->tun_ours_v6));
    return s;
  }
  // Waits until every stream has moved on by at least bytes.
  static bool Advance(const std::vector<std::unique_ptr<Stream>>& streams, std::uint64_t bytes) {
    std::vector<std::uint64_t> from;
    for (const auto& s : streams) from.push_back(s->received());
    return WaitFor([&] {
      for (std::size_t i = 0; i < streams.size(); ++i) {
        if (streams[i]->received() < from[i] + bytes) return false;
      }
      return true;
    });
  }
  static void Finish(std::vector<std::unique_ptr<Stream>>& streams) {
    for (auto& s : streams) EXPECT_EQ(s->Finish(), "");
  }

  std::unique_ptr<WgLab> lab_;
  testing::OurDevice ours_;
  std::string ifname_;
  Key peer_key_{};
};

TEST_P(PeerInterop, HandshakeAndTcpBothWays) {
  // Each side holds the other's endpoint and a handshake time.
  const auto ours = Ours();
  EXPECT_EQ(ours.endpoint, lab_->theirs_v4 + ":" + std::to_string(lab_->peer_port));
  EXPECT_GT(ours.last_handshake_unix_nano, 0);
  EXPECT_EQ(PeerEndpoint(), lab_->ours_v4 + ":" + std::to_string(ours_.dev->ListenPort()));
  EXPECT_GT(PeerLastHandshake(), 0);
  // Both families both ways, at once.
  std::vector<std::unique_ptr<Stream>> streams;
  streams.push_back(std::make_unique<Stream>(lab_->ours, lab_->theirs, lab_->tun_theirs_v4));
  streams.push_back(std::make_unique<Stream>(lab_->theirs, lab_->ours, lab_->tun_ours_v4));
  streams.push_back(std::make_unique<Stream>(lab_->ours, lab_->theirs, lab_->tun_theirs_v6));
  streams.push_back(std::make_unique<Stream>(lab_->theirs, lab_->ours, lab_->tun_ours_v6));
  EXPECT_TRUE(Advance(streams, 4 << 20)) << PeerLog();
  Finish(streams);
}

TEST_P(PeerInterop, UdpSuperPacketsBothWays) {
  for (const SuperPacketCase& c : kSuperPackets) {
    SCOPED_TRACE(c.name);
    const auto ours_to_theirs =
        SendSuperPackets(lab_->ours, lab_->theirs, c.v6 ? lab_->tun_theirs_v6 : lab_->tun_theirs_v4, c);
    EXPECT_EQ(ours_to_theirs.error, "") << "ours to the peer";
    const auto theirs_to_ours =
        SendSuperPackets(lab_->theirs, lab_->ours, c.v6 ? lab_->tun_ours_v6 : lab_->tun_ours_v4, c);
    EXPECT_EQ(theirs_to_ours.error, "") << "the peer to ours";
    // A loss now and then is the network's right; most must arrive.
    const std::size_t sent = 3 * (c.count + (c.tail ? 1 : 0));
    EXPECT_LE(static_cast<std::size_t>(ours_to_theirs.lost) * 4, sent) << "ours to the peer";
    EXPECT_LE(static_cast<std::size_t>(theirs_to_ours.lost) * 4, sent) << "the peer to ours";
    // How often the receiving side's TUN write came joined: for the record,
    // since it depends on how the datagrams were batched on the way.
    std::printf("%s: joined reads %d (at the peer), %d (at ours); lost %d, %d of %zu each way\n", c.name,
                ours_to_theirs.joined_reads, theirs_to_ours.joined_reads, ours_to_theirs.lost,
                theirs_to_ours.lost, sent);
  }
}

// A new handshake while both streams run: the old session carries the
// streams until the new one is confirmed, and no byte is lost. The peer is
// made to rekey over its control socket: a private key set and set back
// expires its current session for sending, as a rekey timer would; ours by
// its sending counter passing REKEY_AFTER_MESSAGES, the same path as after
// REKEY_AFTER_TIME (nothing here waits two minutes).
TEST_P(PeerInterop, RekeyWithStreamsRunning) {
  auto streams = StartStreams();
  ASSERT_TRUE(Advance(streams, 256 << 10)) << PeerLog();
  const struct {
    const char* name;
    bool by_peer;
  } cases[] = {{"the peer rekeys", true}, {"we rekey", false}, {"the peer rekeys again", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kp = OurCurrentKeypair();
    ASSERT_NE(kp, nullptr);
    const std::uint32_t old_index = kp->local_index;
    const std::int64_t ours_before = Ours().last_handshake_unix_nano;
    const std::int64_t peer_before = PeerLastHandshake();
    if (c.by_peer) {
      const std::string other = testing::GenerateKeyPair().priv_hex;
      ASSERT_EQ(lab_->PeerUapi("set=1\nprivate_key=" + other + "\nprivate_key=" + lab_->peer_keys.priv_hex + "\n\n"),
                "errno=0\n\n");
    } else {
      kp->sending_counter.store(kRekeyAfterMessages + 1);
    }
    EXPECT_TRUE(WaitFor([&] {
      const auto now = OurCurrentKeypair();
      return now != nullptr && now->local_index != old_index && Ours().last_handshake_unix_nano > ours_before &&
             PeerLastHandshake() > peer_before;
    })) << PeerLog();
    EXPECT_TRUE(Advance(streams, 1 << 20)) << "the streams stalled after the rekey\n" << PeerLog();
  }
  Finish(streams);
}

// Either side's port or address changes while both streams run; the other
// side learns the new endpoint from the first authenticated packet from it
// and the streams go on.
TEST_P(PeerInterop, RoamingWithStreamsRunning) {
  auto streams = StartStreams();
  ASSERT_TRUE(Advance(streams, 256 << 10)) << PeerLog();
  const struct {
    const char* name;
    std::function<bool()> move;  // changes the side's address or port
    std::function<std::string()> seen;  // its endpoint as the other side sees it
    std::string want;
  } steps[] = {
      {"the peer's port changes", [&] { return lab_->PeerUapi("set=1\nlisten_port=51999\n\n") == "errno=0\n\n"; },
       [&] { return Ours().endpoint; }, lab_->theirs_v4 + ":51999"},
      // The peer's own address stays: it answers from where our packets
      // arrived, so a NAT in front of it, taking a new address and port, is
      // what moves it as we see it. The NAT maps the port for any sender,
      // so that our own moves below still reach the peer through it.
      {"a NAT gives the peer a new address and port",
       [&] {
         const std::string& dev = lab_->veth_theirs;
         return lab_->theirs
                    .Exec("ip addr add 10.77.0.3/24 dev " + dev + " && iptables -t nat -A POSTROUTING -o " + dev +
                          " -p udp --sport 52000 -j SNAT --to-source 10.77.0.3:42000 && iptables -t nat -A PREROUTING -i " +
                          dev + " -p udp -d 10.77.0.3 --dport 42000 -j DNAT --to-destination " + lab_->theirs_v4 +
                          ":52000")
                    .status == 0 &&
                lab_->PeerUapi("set=1\nlisten_port=52000\n\n") == "errno=0\n\n";
       },
       [&] { return Ours().endpoint; }, "10.77.0.3:42000"},
      // The new sockets are made in the namespace of the thread that asks.
      {"our port changes",
       [&] {
         NetNs::Enter in(lab_->ours);
         return ours_.dev->IpcSet("listen_port=51821\n").has_value();
       },
       [&] { return PeerEndpoint(); }, lab_->ours_v4 + ":51821"},
      // The old address goes first (deleting a primary address takes its
      // secondaries with it). Our socket is not tied to an address: its
      // packets leave from the new one.
      {"our address changes",
       [&] {
         return lab_->ours
                    .Exec("ip addr del " + lab_->ours_v4 + "/24 dev " + lab_->veth_ours +
                          " && ip addr add 10.77.0.5/24 dev " + lab_->veth_ours)
                    .status == 0;
       },
       [&] { return PeerEndpoint(); }, "10.77.0.5:51821"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(step.move());
    ASSERT_TRUE(WaitFor([&] { return step.seen() == step.want; })) << step.seen() << "\n" << PeerLog();
    ASSERT_TRUE(Advance(streams, 1 << 20)) << "the streams stalled after the move\n" << PeerLog();
  }
  Finish(streams);
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerInterop,
                         ::testing::Values(PairCase{"debian_ours_initiates", "debian", Role::kOursInitiates},
                                           PairCase{"debian_peer_initiates", "debian", Role::kPeerInitiates},
                                           PairCase{"go2025_ours_initiates", "go2025", Role::kOursInitiates},
                                           PairCase{"go2025_peer_initiates", "go2025", Role::kPeerInitiates}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace ketctl::wg
