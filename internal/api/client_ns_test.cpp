// The client with the program's own settings (no test CA, the system's
// resolver): a child process gets a private mount namespace in which a
// hosts file names the service and the test CA is bind-mounted over the
// system's CA bundle. The machine's own files are never touched.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/api/client.h"
#include "internal/httpc/testing/provision_server.h"
#include "tests/support/testutil.h"

namespace ketctl::api {
namespace {

using httpc::testing::ProvisionServer;
using nlohmann::json;

// Where Debian's libcurl looks for the system's trusted roots.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

TEST(APIClientNamespace, DefaultSettingsAgainstNamedService) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "needs root for a mount namespace";
  struct stat st;
  if (::stat(kSystemBundle, &st) != 0) GTEST_SKIP() << "no system CA bundle to stand in for";

  auto server = ProvisionServer::Start(
      json{{"rules",
            {{{"path", "/cpe/getinfo"}, {"json", {{"token", "tok"}, {"private_key", "k"}}}},
             {{"path", "/cpe/getroutes"}, {"json", {{"routes", {"10.9.0.0/16"}}}}}}}},
      {"api.prov.test"});
  ASSERT_TRUE(server);
  testutil::TempDir dir;
  dir.Write("hosts", "127.0.0.1 localhost\n127.0.0.1 api.prov.test\n");
  dir.Write("nsswitch.conf", "hosts: files\n");
  dir.Write("resolv.conf", "nameserver 127.0.0.1\n");
  const std::string server_text = "prov.test:" + std::to_string(server->port());

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto bind = [&](const std::string& from, const char* to) {
      return ::mount(from.c_str(), to, nullptr, MS_BIND, nullptr) == 0;
    };
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !bind(dir.File("hosts"), "/etc/hosts") ||
        !bind(dir.File("nsswitch.conf"), "/etc/nsswitch.conf") ||
        !bind(dir.File("resolv.conf"), "/etc/resolv.conf") ||
        !bind(server->ca_file(), kSystemBundle)) {
      ::_exit(2);
    }
    ::setenv("KETCTL_RUN_DIR", dir.File("run").c_str(), 1);
    std::string out;
    Client c = NewClient(server_text, "u", "p");
    auto info = c.FetchLogin();
    out += info ? "login " + info->Token : "error " + info.error().message();
    out += "\n";
    auto routes = c.FetchRoutes("tok");
    out += routes && *routes ? "routes " + (*routes)->at(0)
                             : "error " + (routes ? std::string("none") : routes.error().message());
    out += "\n";
    const ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(out, "login tok\nroutes 10.9.0.0/16\n");
  const auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["proto"], "HTTP/2");
  EXPECT_EQ(reqs[0]["authority"], "api." + server_text);
  EXPECT_EQ(reqs[1]["conn"], reqs[0]["conn"]);  // one connection for both
}

}  // namespace
}  // namespace ketctl::api
