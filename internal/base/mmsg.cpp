#include "internal/base/mmsg.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace ketctl::base {
namespace {

// The kernel's struct user_msghdr, mmsghdr and cmsghdr (linux/socket.h).
struct KernelMsghdr {
  void* name;
  int namelen;
  iovec* iov;
  std::size_t iovlen;
  void* control;
  std::size_t controllen;
  unsigned flags;
};
struct KernelMmsghdr {
  KernelMsghdr hdr;
  unsigned len;
};

template <typename T>
constexpr std::size_t kSizeOf = sizeof(T);

constexpr bool kSameLayout =
    sizeof(mmsghdr) == sizeof(KernelMmsghdr) && offsetof(mmsghdr, msg_len) == offsetof(KernelMmsghdr, len) &&
    offsetof(msghdr, msg_namelen) == offsetof(KernelMsghdr, namelen) &&
    offsetof(msghdr, msg_iov) == offsetof(KernelMsghdr, iov) &&
    offsetof(msghdr, msg_iovlen) == offsetof(KernelMsghdr, iovlen) &&
    kSizeOf<decltype(msghdr::msg_iovlen)> == sizeof(std::size_t) &&
    offsetof(msghdr, msg_control) == offsetof(KernelMsghdr, control) &&
    offsetof(msghdr, msg_controllen) == offsetof(KernelMsghdr, controllen) &&
    kSizeOf<decltype(msghdr::msg_controllen)> == sizeof(std::size_t) &&
    offsetof(msghdr, msg_flags) == offsetof(KernelMsghdr, flags) &&
    kSizeOf<decltype(cmsghdr::cmsg_len)> == sizeof(std::size_t);

// Where they differ, the C library's fields must still be the low part of
// the kernel's (a 32-bit field beside 32 bits of padding, in either byte
// order) so that a header can be rewritten in place and read back.
static_assert(kSameLayout || (sizeof(msghdr) == sizeof(KernelMsghdr) &&
                              offsetof(cmsghdr, cmsg_level) == sizeof(std::size_t) &&
                              CMSG_LEN(0) >= sizeof(std::size_t) + 2 * sizeof(int)),
              "a C library whose msghdr is neither the kernel's nor musl's");

long RawSendMmsg(int fd, void* msgs, unsigned n, int flags) {
  return ::syscall(SYS_sendmmsg, fd, msgs, n, flags);
}
long RawRecvMmsg(int fd, void* msgs, unsigned n, int flags) {
  return ::syscall(SYS_recvmmsg, fd, msgs, n, flags, nullptr);
}

// These two serve only where the layouts differ (musl on 64 bits).
// Each control message's length as the kernel's size_t, over the 32-bit
// field and its padding. Idempotent: the field reads the same afterwards.
[[maybe_unused]] void KernelControl(msghdr& h) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    const std::size_t len = c->cmsg_len;
    std::memcpy(static_cast<void*>(c), &len, sizeof len);
  }
}

[[maybe_unused]] KernelMsghdr ToKernel(const msghdr& h) {
  return KernelMsghdr{h.msg_name,    static_cast<int>(h.msg_namelen), h.msg_iov,
                      static_cast<std::size_t>(h.msg_iovlen), h.msg_control,
                      static_cast<std::size_t>(h.msg_controllen), static_cast<unsigned>(h.msg_flags)};
}

}  // namespace

bool MmsgLayoutIsKernels() { return kSameLayout; }

int SendMmsg(int fd, mmsghdr* msgs, unsigned n, int flags) {
  n = std::min(n, kMaxMmsg);
  if constexpr (kSameLayout) {
    return static_cast<int>(RawSendMmsg(fd, msgs, n, flags));
  } else {
    KernelMmsghdr k[kMaxMmsg];
    for (unsigned i = 0; i < n; ++i) {
      if (msgs[i].msg_hdr.msg_control != nullptr) KernelControl(msgs[i].msg_hdr);
      k[i] = {ToKernel(msgs[i].msg_hdr), 0};
    }
    const long r = RawSendMmsg(fd, k, n, flags);
    for (long i = 0; i < r; ++i) msgs[i].msg_len = k[i].len;
    return static_cast<int>(r);
  }
}

int RecvMmsg(int fd, mmsghdr* msgs, unsigned n, int flags) {
  n = std::min(n, kMaxMmsg);
  if constexpr (kSameLayout) {
    return static_cast<int>(RawRecvMmsg(fd, msgs, n, flags));
  } else {
    KernelMmsghdr k[kMaxMmsg];
    for (unsigned i = 0; i < n; ++i) k[i] = {ToKernel(msgs[i].msg_hdr), 0};
    const long r = RawRecvMmsg(fd, k, n, flags);
    // Received control messages carry a size_t length, whose low part the
    // C library's cmsg_len reads as it is.
    for (long i = 0; i < r; ++i) {
      msghdr& h = msgs[i].msg_hdr;
      h.msg_namelen = static_cast<socklen_t>(k[i].hdr.namelen);
      h.msg_controllen = static_cast<decltype(h.msg_controllen)>(k[i].hdr.controllen);
      h.msg_flags = static_cast<int>(k[i].hdr.flags);
      msgs[i].msg_len = k[i].len;
    }
    return static_cast<int>(r);
  }
}

}  // namespace ketctl::base
