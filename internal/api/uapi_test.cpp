/*
 * Checks how BuildUAPI turns a GetInfoResponse into configuration text. A WireGuardConfig that is
 * not blank is returned trimmed; otherwise the text is built from the keys, the endpoint and the
 * allowed addresses. Keys() supplies a complete response for the tests to alter, and Head() the
 * lines expected before the allowed_ip lines. Results are compared whole, so line order and the
 * final newline count.
 */
#include <gtest/gtest.h>

#include "internal/api/client.h"

namespace ketctl::api {
namespace {

// The base64 form of the bytes in kPrivHex, so the expected text appears only if the key was
// converted.
constexpr const char* kPrivB64 = "++//AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kPrivHex = "fbefff030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kPubHex = "0101010101010101010101010101010101010101010101010101010101010101";

// Each field needs normalising: the private key is base64, the public key carries "0x" and the
// endpoint has blanks around it. Passing the keys or endpoint through unchanged would not match
// Head().
GetInfoResponse Keys() {
  GetInfoResponse r;
  r.PrivateKey = kPrivB64;
  r.PublicKey = std::string("0x") + kPubHex;
  r.Endpoint = " 198.51.100.7:51820\n";
  return r;
}

std::string Head(const std::string& endpoint = "198.51.100.7:51820") {
  return std::string("private_key=") + kPrivHex + "\nlisten_port=0\nreplace_peers=true\npublic_key=" +
         kPubHex + "\nendpoint=" + endpoint + "\npersistent_keepalive_interval=25\n";
}

TEST(BuildUAPI, ServiceConfigWinsTrimmed) {
  GetInfoResponse r;
  r.WireGuardConfig = "\n private_key=abc\npublic_key=def\n\t";
  // Neither text is a valid key, so converting them would make the call fail; success shows that
  // the ready configuration took precedence.
  r.PrivateKey = "not a key";
  r.PublicKey = "neither";
  const auto got = BuildUAPI(r);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "private_key=abc\npublic_key=def");
}

TEST(BuildUAPI, BuiltText) {
  struct Case {
    std::string allowed;
    std::string tail;
  };
  // An empty or blank list yields the two default routes, but a list of bare commas is not blank
  // and yields no allowed_ip line at all. Entries keep their order, and duplicates and text that
  // is no address pass through.
  const Case cases[] = {
      {"", "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"},
      {" \n", "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"},
      {"10.0.0.0/8, 192.168.0.0/16", "allowed_ip=10.0.0.0/8\nallowed_ip=192.168.0.0/16\n"},
      {" , ,, ", ""},
      {"10.0.0.0/8,,10.0.0.0/8 ,bogus", "allowed_ip=10.0.0.0/8\nallowed_ip=10.0.0.0/8\nallowed_ip=bogus\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed);
    GetInfoResponse r = Keys();
    r.WireGuardConfig = " \r\n ";  // blanks only: absent
    r.AllowedIPs = c.allowed;
    const auto got = BuildUAPI(r);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, Head() + c.tail);
  }
}

TEST(BuildUAPI, BlankEndpointPassesThePresenceTest) {
  GetInfoResponse r = Keys();
  // Not empty, so it counts as present; trimming then leaves an "endpoint=" line without a value.
  r.Endpoint = "  ";
  r.AllowedIPs = "10.1.0.0/16";
  const auto got = BuildUAPI(r);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, Head("") + "allowed_ip=10.1.0.0/16\n");
}

TEST(BuildUAPI, Failures) {
  const std::string missing =
      "getinfo: missing wireguard fields (need wireguard_config or private_key/public_key/endpoint)";
  struct Case {
    const char* name;
    void (*edit)(GetInfoResponse&);
    std::string err;
  };
  // A blank key such as " \t" passes the presence test and fails later, in conversion, with a
  // prefixed message. When both keys are bad the private key's error is the one reported.
  const Case cases[] = {
      {"no private key", [](GetInfoResponse& r) { r.PrivateKey.clear(); }, missing},
      {"no public key", [](GetInfoResponse& r) { r.PublicKey.clear(); }, missing},
      {"no endpoint", [](GetInfoResponse& r) { r.Endpoint.clear(); }, missing},
      {"blank private key", [](GetInfoResponse& r) { r.PrivateKey = " \t"; }, "private_key: empty key"},
      {"bad private key", [](GetInfoResponse& r) { r.PrivateKey = "abc"; },
       "private_key: invalid wireguard key encoding"},
      {"bad public key", [](GetInfoResponse& r) { r.PublicKey = "0x"; }, "public_key: empty key"},
      {"both bad", [](GetInfoResponse& r) { r.PrivateKey = "x"; r.PublicKey = "0x"; },
       "private_key: invalid wireguard key encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh response for each case, so one edit does not carry over into the next.
    GetInfoResponse r = Keys();
    c.edit(r);
    const auto got = BuildUAPI(r);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message(), c.err);
    // Conversion failures keep the inner error as their cause, and the outer text ends with it:
    // "public_key: empty key" ends with "empty key".
    if (c.err != missing) {
      ASSERT_NE(got.error().cause(), nullptr);
      EXPECT_TRUE(c.err.ends_with(got.error().cause()->message()));
    }
  }
}

}  // namespace
}  // namespace ketctl::api
