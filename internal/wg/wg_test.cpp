/*
 * Runs configuration texts through Config::Parse and compares either the exact error message or,
 * for a text that parses, the addresses EndpointIPv4s draws from it. Nothing is started, so these
 * cases need neither root nor an interface.
 */
#include "internal/wg/wg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ketctl::wg {
namespace {

// The device's own reader decides, once, before anything starts: what it
// refuses fails here with the error Start would give, and a text it takes
// must set the private key.
TEST(Config, ParsedByTheDevicesReader) {
  const std::string key = std::string(64, 'a');
  const std::string peer = "public_key=" + std::string(64, 'b') + "\n";
  struct Case {
    std::string text;
    const char* error;  // nullptr: it parses
    std::vector<std::string> endpoints = {};
  };
  const Case cases[] = {
      {"", "uapi missing private_key"},
      {"listen_port=0\n", "uapi missing private_key"},
      {"[Interface]\nPrivateKey = abc\n", "uapi missing private_key"},
      {"[Interface]\nprivate_key=abc\n", "wg ipc: IPC error -71: failed to parse line \"[Interface]\""},
      {"private_key=0123\n", "wg ipc: IPC error -22: failed to set private_key: hex string does not fit the slice"},
      {"private_key=" + key + "\nbogus=1\n", "wg ipc: IPC error -22: invalid UAPI device key: bogus"},
      {"private_key=" + key + "\n" + peer + "endpoint=not-an-endpoint\n",
       "wg ipc: IPC error -22: failed to set endpoint not-an-endpoint: not an ip:port"},
      {"private_key=" + key + "\n", nullptr},
      {"private_key=" + key + "\nlisten_port=0\nreplace_peers=true\n" + peer +
           "endpoint=10.9.9.9:1\nallowed_ip=0.0.0.0/0\n" + "public_key=" + std::string(64, 'c') +
           "\nendpoint=[2001:db8::1]:51820\n" + "public_key=" + std::string(64, 'd') +
           "\nendpoint=10.9.9.9:3\npersistent_keepalive_interval=25\n" + "public_key=" +
           std::string(64, 'e') + "\nendpoint=203.0.113.1:2\n",
       nullptr,
       {"10.9.9.9", "203.0.113.1"}},
  };
  for (const Case& c : cases) {
    const base::Result<Config> got = Config::Parse(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
      // A failed result holds no Config, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_TRUE(got->set().private_key.has_value());
    EXPECT_EQ(got->EndpointIPv4s(), c.endpoints) << c.text;
  }
}

}  // namespace
}  // namespace ketctl::wg
