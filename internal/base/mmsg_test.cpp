#include "internal/base/mmsg.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/syscall.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/fd.h"
#include "tests/support/require.h"
#include "tests/support/testutil.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace ketctl::base {
namespace {

// A UDP socket on 127.0.0.1 with a port of its own; receives give up after
// a generous time rather than hang a broken test.
struct Loopback {
  UniqueFd fd;
  sockaddr_in addr{};
  Loopback() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const timeval tv{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int buf = 1 << 20;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  }
};

// Datagram i is i+1 bytes of the letter 'a' + i % 26.
std::vector<std::string> Payloads(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(i + 1, static_cast<char>('a' + i % 26));
  return out;
}

int SendAll(const Loopback& from, const Loopback& to, const std::vector<std::string>& payloads) {
  std::vector<mmsghdr> msgs(payloads.size());
  std::vector<iovec> iov(payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    iov[i] = {const_cast<char*>(payloads[i].data()), payloads[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to.addr);
    msgs[i].msg_hdr.msg_namelen = sizeof to.addr;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int r = SendMmsg(from.fd.get(), msgs.data(), static_cast<unsigned>(msgs.size()), 0);
  for (int i = 0; i < r; ++i) {
    if (msgs[i].msg_len != payloads[i].size()) return -2;
  }
  return r;
}

// Receives until want datagrams came (or a receive failed), in batches.
std::vector<std::string> ReceiveAll(const Loopback& at, std::size_t want, const Loopback& from) {
  std::vector<std::string> got;
  while (got.size() < want) {
    char bufs[16][128];
    mmsghdr msgs[16];
    iovec iov[16];
    sockaddr_in peers[16];
    for (int i = 0; i < 16; ++i) {
      iov[i] = {bufs[i], sizeof bufs[i]};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &peers[i];
      msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int r = RecvMmsg(at.fd.get(), msgs, 16, MSG_WAITFORONE);
    if (r <= 0) {
      ADD_FAILURE() << "recvmmsg: " << r << " " << ErrnoText(errno);
      break;
    }
    for (int i = 0; i < r; ++i) {
      EXPECT_EQ(msgs[i].msg_hdr.msg_namelen, sizeof(sockaddr_in));
      EXPECT_EQ(peers[i].sin_port, from.addr.sin_port);
      EXPECT_EQ(msgs[i].msg_hdr.msg_flags, 0);
      got.emplace_back(bufs[i], msgs[i].msg_len);
    }
  }
  return got;
}

TEST(Mmsg, BatchOverLoopback) {
  Loopback a, b;
  const auto payloads = Payloads(kMaxMmsg);
  ASSERT_EQ(SendAll(a, b, payloads), static_cast<int>(kMaxMmsg));
  EXPECT_EQ(ReceiveAll(b, payloads.size(), a), payloads);
  // More than one call takes: the first kMaxMmsg go, the caller goes on.
  const auto more = Payloads(kMaxMmsg + 3);
  ASSERT_EQ(SendAll(a, b, more), static_cast<int>(kMaxMmsg));
  EXPECT_EQ(ReceiveAll(b, kMaxMmsg, a).size(), kMaxMmsg);
}

// The whole batch is one sendmmsg: with sendmsg and sendto denied (as a C
// library that loops over sendmsg would need them), every datagram still
// goes. Receiving needs neither recvmsg nor recvfrom.
TEST(Mmsg, OneSystemCallPerBatch) {
  Loopback a, b;
  const auto payloads = Payloads(40);
  const auto sent = testutil::RunDenying({SYS_sendmsg, SYS_sendto, SYS_recvmsg, SYS_recvfrom}, [&] {
    if (SendAll(a, b, payloads) != 40) return 1;
    return ReceiveAll(b, payloads.size(), a) == payloads ? 0 : 2;
  });
  // qemu-user has no seccomp (and makes a sendmsg per message itself).
  if (!sent) KETCTL_SKIP_MISSING("no seccomp filter here");
  EXPECT_EQ(*sent, 0);
}

// A control message as the engine builds it, in a buffer whose padding is
// not cleared: the kernel must see the length the C library's field holds.
TEST(Mmsg, ControlMessagesReachTheKernel) {
  Loopback a, b;
  const std::string payload(300, 'x');
  iovec iov{const_cast<char*>(payload.data()), payload.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))];
  std::memset(control, 0xff, sizeof control);
  mmsghdr m{};
  m.msg_hdr.msg_name = &b.addr;
  m.msg_hdr.msg_namelen = sizeof b.addr;
  m.msg_hdr.msg_iov = &iov;
  m.msg_hdr.msg_iovlen = 1;
  m.msg_hdr.msg_control = control;
  m.msg_hdr.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const std::uint16_t seg = 100;
  std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  const int r = SendMmsg(a.fd.get(), &m, 1, 0);
  if (r < 0 && (errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
    GTEST_SKIP() << "no UDP segmentation here: " << ErrnoText(errno);
  }
  ASSERT_EQ(r, 1) << ErrnoText(errno);
  EXPECT_EQ(m.msg_len, payload.size());
  EXPECT_EQ(c->cmsg_len, CMSG_LEN(sizeof(std::uint16_t)));  // still reads the same
  const auto got = ReceiveAll(b, 3, a);
  EXPECT_EQ(got, (std::vector<std::string>(3, std::string(100, 'x'))));
}

TEST(Mmsg, ErrorsAsTheSystemCall) {
  char byte = 0;
  iovec iov{&byte, 1};
  mmsghdr m{};
  m.msg_hdr.msg_iov = &iov;
  m.msg_hdr.msg_iovlen = 1;
  errno = 0;
  EXPECT_EQ(SendMmsg(-1, &m, 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(RecvMmsg(-1, &m, 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace ketctl::base
