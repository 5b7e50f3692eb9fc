#include "internal/state/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/testutil.h"

namespace ketctl::state {
namespace {

// Points KETCTL_RUN_DIR somewhere for one test and restores it after.
class RunDirEnv {
 public:
  explicit RunDirEnv(const char* value) {
    if (const char* old = std::getenv("KETCTL_RUN_DIR")) old_ = old;
    if (value == nullptr) {
      ::unsetenv("KETCTL_RUN_DIR");
    } else {
      ::setenv("KETCTL_RUN_DIR", value, 1);
    }
  }
  explicit RunDirEnv(const std::string& value) : RunDirEnv(value.c_str()) {}
  ~RunDirEnv() {
    if (old_) {
      ::setenv("KETCTL_RUN_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("KETCTL_RUN_DIR");
    }
  }
  RunDirEnv(const RunDirEnv&) = delete;
  RunDirEnv& operator=(const RunDirEnv&) = delete;

 private:
  std::optional<std::string> old_;
};

Session Typical() {
  Session s;
  s.Server = "example.net";
  s.APIHost = "api.example.net";
  s.Username = "alice";
  s.Token = "tok";
  s.WgUAPI = "private_key=aa\nlistener_port=0\n";
  s.Address = "10.8.0.2/32";
  s.DoHURL = "https://doh.example.net/dns-query?a=1&b=2";
  s.DoHHostIPs = std::vector<std::string>{"192.0.2.53"};
  s.Routes = std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12"};
  s.WANGateway = "192.168.1.1";
  s.WANDev = "eth0";
  s.MTU = 1420;
  return s;
}

constexpr const char* kTypicalFile =
    "{\n"
    "  \"server\": \"example.net\",\n"
    "  \"api_host\": \"api.example.net\",\n"
    "  \"username\": \"alice\",\n"
    "  \"token\": \"tok\",\n"
    "  \"wg_uapi\": \"private_key=aa\\nlistener_port=0\\n\",\n"
    "  \"address\": \"10.8.0.2/32\",\n"
    "  \"doh_url\": \"https://doh.example.net/dns-query?a=1\\u0026b=2\",\n"
    "  \"doh_host_ips\": [\n"
    "    \"192.0.2.53\"\n"
    "  ],\n"
    "  \"routes\": [\n"
    "    \"10.0.0.0/8\",\n"
    "    \"172.16.0.0/12\"\n"
    "  ],\n"
    "  \"wan_gateway\": \"192.168.1.1\",\n"
    "  \"wan_dev\": \"eth0\",\n"
    "  \"mtu\": 1420\n"
    "}";

TEST(SessionFile, TypicalSessionIsByteExact) {
  testutil::TempDir dir;
  RunDirEnv env(dir.path());
  ASSERT_TRUE(SaveSession(Typical()).has_value());
  const std::string text = dir.Read("session.json");
  EXPECT_EQ(text, kTypicalFile);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 18);  // 19 lines, no final line feed
  auto back = LoadSession();
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, Typical());
}

TEST(SessionFile, TokenFileIsFiveLines) {
  testutil::TempDir dir;
  RunDirEnv env(dir.path());
  ASSERT_TRUE(SaveToken("example.net", "alice", "t<&>k").has_value());
  EXPECT_EQ(dir.Read("token.json"),
            "{\n"
            "  \"server\": \"example.net\",\n"
            "  \"username\": \"alice\",\n"
            "  \"token\": \"t\\u003c\\u0026\\u003ek\"\n"
            "}");
  EXPECT_EQ(LoadToken("example.net", "alice"), "t<&>k");
}

}  // namespace
}  // namespace ketctl::state
