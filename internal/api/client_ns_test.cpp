// The client with the program's own settings (no test CA, the system's
// resolver): a child process gets a private mount namespace in which a
// hosts file names the service and the test CA is bind-mounted over the
// system's CA bundle. The machine's own files are never touched.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/api/client.h"
#include "internal/httpc/testing/provision_server.h"
#include "tests/support/testutil.h"
#include "tests/support/require.h"

namespace ketctl::api {
namespace {

using httpc::testing::ProvisionServer;
using nlohmann::json;

// Where Debian's libcurl looks for the system's trusted roots.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

TEST(APIClientNamespace, DefaultSettingsAgainstNamedService) {
  if (!testutil::IsRoot()) KETCTL_SKIP_MISSING("needs root for a mount namespace");
  struct stat st;
  if (::stat(kSystemBundle, &st) != 0) KETCTL_SKIP_MISSING("no system CA bundle to stand in for");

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

  const auto out = testutil::RunWithBinds(
      {{dir.File("hosts"), "/etc/hosts"},
       {dir.File("nsswitch.conf"), "/etc/nsswitch.conf"},
       {dir.File("resolv.conf"), "/etc/resolv.conf"},
       {server->ca_file(), kSystemBundle}},
      [&] {
        std::string lines;
        Client c = NewClient(server_text, "u", "p");
        auto info = c.FetchLogin(TokenStore{});
        lines += info ? "login " + info->Token : "error " + info.error().message();
        lines += "\n";
        auto routes = c.FetchRoutes("tok");
        lines += routes && *routes
                     ? "routes " + std::string(*(*routes)->begin())
                     : "error " + (routes ? std::string("none") : routes.error().message());
        lines += "\n";
        return lines;
      });
  ASSERT_TRUE(out.has_value()) << "the child in its mount namespace failed";
  EXPECT_EQ(*out, "login tok\nroutes 10.9.0.0/16\n");
  const auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["proto"], "HTTP/2");
  EXPECT_EQ(reqs[0]["authority"], "api." + server_text);
  EXPECT_EQ(reqs[1]["conn"], reqs[0]["conn"]);  // one connection for both
}

}  // namespace
}  // namespace ketctl::api
