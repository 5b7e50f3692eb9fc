// Name lookups against a hosts file of the test's own: a child process gets
// a private mount namespace with that file bind-mounted over /etc/hosts (and
// an nsswitch.conf that asks only the files, and a resolv.conf that points at
// loopback, so no query ever leaves the machine). The machine's own files
// are never touched.
#include <gtest/gtest.h>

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

// Runs ResolveDoHHostIPs for each URL in a child inside its own mount
// namespace; one line per URL: "ok a,b,c" or "err MESSAGE" (quoted).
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
