// Name lookups against a hosts file of the test's own: a child process gets
// a private mount namespace with that file bind-mounted over /etc/hosts, an
// nsswitch.conf that asks only the files, and a resolv.conf that points at
// a nameserver of the child's own in a network namespace of its own, which
// says NXDOMAIN to everything. glibc reads nsswitch.conf and never asks it;
// musl ignores nsswitch.conf and asks it for a name the hosts file lacks,
// so both give the same answer. No query ever leaves the child, and the
// machine's own files are never touched.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>

#include "internal/base/fd.h"

#include "internal/base/text.h"
#include "internal/runner/resolve.h"
#include "tests/support/testutil.h"
#include "tests/support/require.h"

namespace ketctl::runner {
namespace {

constexpr const char* kHosts =
    "127.0.0.1 localhost\n"
    "198.51.100.10 dual.test\n"
    "2001:db8::10 dual.test\n"
    "198.51.100.11 dual.test\n"
    "2001:db8::20 v6only.test\n"
    "::ffff:198.51.100.30 mapped.test\n"
    "198.51.100.40 dup.test\n"
    "198.51.100.40 dup.test\n";

// In the calling process (the child): a network namespace of its own with
// loopback up and a nameserver on 127.0.0.1:53 that answers every query
// with NXDOMAIN, from a thread that lives as long as the process.
bool StartNxdomainServer() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  base::UniqueFd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (ctl.get() < 0 || ::ioctl(ctl.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(ctl.get(), SIOCSIFFLAGS, &ifr) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return false;
  std::thread([fd] {
    for (;;) {
      unsigned char msg[512];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The answer is the header and the question, nothing after it.
      std::size_t end = 12;
      while (end < static_cast<std::size_t>(n) && msg[end] != 0) end += 1 + msg[end];
      end += 5;  // the root label, type and class
      if (n < 12 || end > static_cast<std::size_t>(n)) continue;
      msg[2] = static_cast<unsigned char>(0x80 | (msg[2] & 0x79));  // answer, opcode and RD kept
      msg[3] = 0x83;                                                 // RA, NXDOMAIN
      std::memset(msg + 6, 0, 6);                                    // no answers, authority, additional
      (void)::sendto(fd, msg, end, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }).detach();
  return true;
}

// Runs ResolveDoHHostIPs for each URL in a child inside its own mount and
// network namespaces; one line per URL: "ok a,b,c" or "err MESSAGE" (quoted).
std::vector<std::string> ResolveInPrivateHosts(const std::vector<std::string>& urls) {
  testutil::TempDir dir;
  dir.Write("hosts", kHosts);
  dir.Write("nsswitch.conf", "hosts: files\n");
  dir.Write("resolv.conf", "nameserver 127.0.0.1\n");
  const auto out = testutil::RunWithBinds(
      {{dir.File("hosts"), "/etc/hosts"},
       {dir.File("nsswitch.conf"), "/etc/nsswitch.conf"},
       {dir.File("resolv.conf"), "/etc/resolv.conf"}},
      [&] {
        if (!StartNxdomainServer()) return std::string("err \"no nameserver of our own\"\n");
        std::string lines;
        for (const std::string& url : urls) {
          const auto parsed = doh::URL::Parse(url);
          const auto got = parsed ? ResolveDoHHostIPs(*parsed)
                                  : base::Result<std::vector<std::string>>(base::Fail(parsed.error()));
          lines += got ? "ok " + base::Join(*got, ",") : "err " + base::Quote(got.error().message());
          lines += "\n";
        }
        return lines;
      });
  EXPECT_TRUE(out.has_value()) << "the child in its mount namespace failed";
  if (!out) return {};
  std::vector<std::string> lines;
  for (const std::string_view l : base::Split(*out, "\n")) {
    if (!l.empty()) lines.emplace_back(l);
  }
  return lines;
}

TEST(ResolveDoHHostIPsHosts, NamesFromTheHostsFile) {
  if (!testutil::IsRoot()) KETCTL_SKIP_MISSING("needs root for a mount namespace");
  const std::vector<std::string> got = ResolveInPrivateHosts({
      "https://dual.test/dns-query",
      " https://dual.test:8443/dns-query \n",
      "https://v6only.test/dns-query",
      "https://mapped.test/q",
      "https://dup.test/q",
      "https://missing.test/dns-query",
  });
  const std::vector<std::string> want = {
      "ok 198.51.100.10,198.51.100.11",
      "ok 198.51.100.10,198.51.100.11",
      "err \"no IPv4 for DoH host \\\"v6only.test\\\"\"",
      "ok 198.51.100.30",
      "ok 198.51.100.40,198.51.100.40",
      "err \"lookup missing.test: no such host\"",
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace ketctl::runner
