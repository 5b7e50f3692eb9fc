// Batched UDP I/O as one system call on every C library. musl's 64-bit
// struct msghdr declares msg_iovlen and msg_controllen (and cmsghdr its
// cmsg_len) as 32-bit fields beside padding where the kernel has size_t,
// so its sendmmsg sends one sendmsg per message; these call the kernel's
// sendmmsg and recvmmsg directly, in the kernel's layout.
#pragma once

#include <sys/socket.h>

namespace ketctl::base {

// As sendmmsg(2) and recvmmsg(2) without a timeout: the number of
// messages done, or -1 with errno set. At most kMaxMmsg messages go in one
// call; a caller with more goes on from the count returned. SendMmsg puts
// the control messages of msgs into the kernel's form in place.
inline constexpr unsigned kMaxMmsg = 64;
int SendMmsg(int fd, mmsghdr* msgs, unsigned n, int flags);
int RecvMmsg(int fd, mmsghdr* msgs, unsigned n, int flags);

// True when the C library's mmsghdr is the kernel's and goes to it as it
// is; false where it is copied into the kernel's layout around each call.
bool MmsgLayoutIsKernels();

}  // namespace ketctl::base
