/*
 * Checks the configuration text both ways: text goes through UapiParseSet and the resulting
 * UapiSet or error is compared field by field or word for word, and a filled snapshot goes through
 * UapiFormatGet and is compared with the whole reply. Parsed sets are also fed to UapiCheckLimits
 * with a small made-up device, and errors are read back through UapiErrorCode. Two further tests
 * guard secrets: one looks for key text in error messages, the other for key bytes left in memory
 * after a destructor ran. The tests share constant keys and small helpers but no mutable state, so
 * they can run in any order.
 */
#include "internal/wg/device/uapi.h"

#include "internal/wg/device/crypto.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <typeinfo>

namespace ketctl::wg {
namespace {

// Exactly 64 digits, which the error cases rely on: dropping one gives the odd length error,
// adding two gives an even length that is still not a key's. Lower case matters as well, because
// FormatGet compares the printed hex with this text directly.
const std::string kKeyA = "e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a";
const std::string kKeyB = "b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33";

// Decodes two digits at a time with std::stoi instead of the parser under test, so a mistake in
// the parser cannot hide in the expected value. For kKeyA the first pair "e8" becomes byte 0xE8.
// Needs at least 64 digits: on a shorter string stoi or substr throws.
Key KeyOf(const std::string& hex) {
  Key k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return k;
}

// The message of a refused text, or "<ok>" when it parses. The marker cannot be mistaken for an
// error, since each failure of UapiParseSet starts with "IPC error ".
std::string ErrorOf(std::string_view text) {
  auto r = UapiParseSet(text);
  return r ? std::string("<ok>") : r.error().message();
}

TEST(UapiTest, ParsesTheTextTheClientBuilds) {
  // The order of the lines counts: device keys must come before the first public_key, because
  // after it the parser looks up names among the peer keys only.
  const std::string text = "private_key=" + kKeyA + "\nlisten_port=0\nreplace_peers=true\npublic_key=" + kKeyB +
                           "\nendpoint=203.0.113.5:51820\npersistent_keepalive_interval=25\n"
                           "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n";
  auto r = UapiParseSet(text);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->private_key, KeyOf(kKeyA));
  // Compares an optional with 0, so this holds only if the line was seen; a missing listen_port
  // would be nullopt and differ from 0. The fwmark check that follows covers the missing case.
  EXPECT_EQ(r->listen_port, 0);
  EXPECT_FALSE(r->fwmark);
  EXPECT_TRUE(r->replace_peers);
  ASSERT_EQ(r->peers.size(), 1u);
  const auto& p = r->peers[0];
  EXPECT_EQ(p.public_key, KeyOf(kKeyB));
  ASSERT_TRUE(p.endpoint);
  EXPECT_EQ(p.endpoint->ToString(), "203.0.113.5:51820");
  EXPECT_EQ(p.persistent_keepalive_interval, 25);
  ASSERT_EQ(p.allowed_ips.size(), 2u);
  EXPECT_EQ(p.allowed_ips[0].ToString(), "0.0.0.0/0");
  EXPECT_EQ(p.allowed_ips[1].ToString(), "::/0");
  EXPECT_FALSE(p.remove || p.update_only || p.replace_allowed_ips || p.preshared_key);
}

// Each text has one fault, and the parser stops there. The key cases follow the order of checks in
// ParseHexKey: 63 digits plus "g" reports the digit, 63 digits alone the odd length, 66 digits or
// none the wrong size. Lines are split at the line feed only, so the "\r" of a "\r\n" ending stays
// in the value and is refused as U+000D.
TEST(UapiTest, ErrorsNameTheLineOrKey) {
  struct Case {
    std::string text;
    int code;
    std::string message;
  } cases[] = {
      {"private_key=" + kKeyA + "\nnonsense\n", -71, "IPC error -71: failed to parse line \"nonsense\""},
      {"tab\there\n", -71, "IPC error -71: failed to parse line 1, starting \"tab\""},
      {"bogus=1\n", -22, "IPC error -22: invalid UAPI device key: bogus"},
      {"=1\n", -22, "IPC error -22: invalid UAPI device key: "},
      {"public_key=" + kKeyB + "\nbogus=1\n", -22, "IPC error -22: invalid UAPI peer key: bogus"},
      {"public_key=" + kKeyB + "\nlisten_port=1\n", -22, "IPC error -22: invalid UAPI peer key: listen_port"},
      {"public_key=" + kKeyB + "\nprivate_key=" + kKeyA + "\n", -22,
       "IPC error -22: invalid UAPI peer key: private_key"},
      {"private_key=" + kKeyA.substr(1) + "\n", -22,
       "IPC error -22: failed to set private_key: encoding/hex: odd length hex string"},
      {"private_key=" + kKeyA.substr(0, 63) + "g\n", -22,
       "IPC error -22: failed to set private_key: encoding/hex: invalid byte: U+0067 'g'"},
      {"private_key=" + kKeyA + "\r\n", -22,
       "IPC error -22: failed to set private_key: encoding/hex: invalid byte: U+000D"},
      {"listen_port=65536\n", -22, "IPC error -22: failed to parse listen_port: strconv.ParseUint: parsing \"65536\": value out of range"},
      {"listen_port=-1\n", -22, "IPC error -22: failed to parse listen_port: strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"private_key=" + kKeyA + "00\n", -22, "IPC error -22: failed to set private_key: hex string does not fit the slice"},
      {"private_key=\n", -22, "IPC error -22: failed to set private_key: hex string does not fit the slice"},
      {"private_key=\xe9\n", -22, "IPC error -22: failed to set private_key: encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
      {"public_key=" + kKeyB + "\nallowed_ip=10.0.0.1\n", -22,
       "IPC error -22: failed to set allowed ip: netip.ParsePrefix(\"10.0.0.1\"): no '/'"},
      {"fwmark=x\n", -22, "IPC error -22: invalid fwmark: strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"replace_peers=false\n", -22, "IPC error -22: failed to set replace_peers, invalid value: false"},
      {"public_key=zz\n", -22,
       "IPC error -22: failed to get peer by public key: encoding/hex: invalid byte: U+007A 'z'"},
      {"public_key=" + kKeyB + "\nendpoint=::1:51820\n", -22,
       "IPC error -22: failed to set endpoint ::1:51820: invalid ip:port \"::1:51820\", IPv6 addresses must be "
       "surrounded by square brackets"},
      {"public_key=" + kKeyB + "\nendpoint=[1.2.3.4]:5\n", -22,
       "IPC error -22: failed to set endpoint [1.2.3.4]:5: invalid ip:port \"[1.2.3.4]:5\", square brackets can only "
       "be used with IPv6 addresses"},
      {"public_key=" + kKeyB + "\nendpoint=1.2.3.4:99999\n", -22,
       "IPC error -22: failed to set endpoint 1.2.3.4:99999: invalid port \"99999\" parsing \"1.2.3.4:99999\""},
      {"public_key=" + kKeyB + "\nendpoint=1.2.3.4\n", -22, "IPC error -22: failed to set endpoint 1.2.3.4: not an ip:port"},
      {"public_key=" + kKeyB + "\nendpoint=example.invalid:5\n", -22,
       "IPC error -22: failed to set endpoint example.invalid:5: ParseAddr(\"example.invalid\"): unable to parse IP"},
      {"public_key=" + kKeyB + "\nallowed_ip=10.0.0.0/33\n", -22,
       "IPC error -22: failed to set allowed ip: netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range"},
      {"public_key=" + kKeyB + "\nprotocol_version=2\n", -22, "IPC error -22: invalid protocol version: 2"},
      {"public_key=" + kKeyB + "\nremove=yes\n", -22, "IPC error -22: failed to set remove, invalid value: yes"},
      {"public_key=" + kKeyB + "\nupdate_only=1\n", -22,
       "IPC error -22: failed to set update only, invalid value: 1"},
      {"public_key=" + kKeyB + "\nreplace_allowed_ips=false\n", -22,
       "IPC error -22: failed to replace allowedips, invalid value: false"},
      {"public_key=" + kKeyB + "\npersistent_keepalive_interval=70000\n", -22,
       "IPC error -22: failed to set persistent keepalive interval: strconv.ParseUint: parsing \"70000\": value out of range"},
      {"public_key=" + kKeyB + "\npreshared_key=" + kKeyA + "0\n", -22,
       "IPC error -22: failed to set preshared key: encoding/hex: odd length hex string"},
  };
  for (const auto& c : cases) {
    auto r = UapiParseSet(c.text);
    // Must stop the test here, as the checks below read r.error(), which exists only for a failed
    // result.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    EXPECT_EQ(UapiErrorCode(r.error()), c.code) << c.text;
    // The description is kept as the cause.
    ASSERT_NE(r.error().cause(), nullptr);
    // Rebuilds the full message from the code and the cause, so the cause must hold the bare
    // reason without the "IPC error" prefix.
    EXPECT_EQ("IPC error " + std::to_string(c.code) + ": " + r.error().cause()->message(), c.message);
  }
}

// A line or key refused whole may be a key pasted in the wrong form: the
// error names where it stood, never its text.
TEST(UapiTest, RefusedTextNeverShowsAKey) {
  // 32 bytes make 44 Base64 characters, the last being "=" padding. That "=" is why a bare Base64
  // key on a line is split into a 43-character key and an empty value, giving -22 for an unknown
  // key, while a bare hex key has no "=" and gives -71. 43 is also just long enough for
  // MayCarryKey to hold the text back.
  const std::string b64(CryptoKeyToBase64(KeyOf(kKeyA)).data(), 44);
  const std::string pub = "public_key=" + kKeyB + "\n";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"private_key " + kKeyA + "\n", "IPC error -71: failed to parse line 1, starting \"private_key\""},
      {"listen_port=0\nprivate_key\t" + kKeyA + "\n", "IPC error -71: failed to parse line 2, starting \"private_key\""},
      {"listen_port=0\nprivate_key\t" + b64 + "\n", "IPC error -22: invalid UAPI device key on line 2"},
      {"PrivateKey = " + b64 + "\n", "IPC error -22: invalid UAPI device key on line 1"},
      {kKeyA + "\n", "IPC error -71: failed to parse line 1"},
      {" " + kKeyA + "\n", "IPC error -71: failed to parse line 1"},
      {b64 + "\n", "IPC error -22: invalid UAPI device key on line 1"},
      {pub + b64 + "\n", "IPC error -22: invalid UAPI peer key on line 2"},
      {"private_key =" + kKeyA + "\n", "IPC error -22: invalid UAPI device key on line 1"},
      {"listen_port=" + b64 + "\n", "IPC error -22: failed to parse listen_port: strconv.ParseUint: parsing 44 bytes: invalid syntax"},
      {"replace_peers=" + kKeyA + "\n", "IPC error -22: failed to set replace_peers, invalid value: (line 1)"},
      {pub + "protocol_version=" + kKeyA + "\n", "IPC error -22: invalid protocol version: (line 2)"},
      {pub + "remove=" + b64 + "\n", "IPC error -22: failed to set remove, invalid value: (line 2)"},
  };
  for (const auto& c : cases) {
    const std::string message = ErrorOf(c.text);
    EXPECT_EQ(message, c.message) << c.text;
    // Repeats the point of the test apart from the exact wording: if the expected messages are
    // ever edited, a message that shows the first 16 characters of the key still fails.
    EXPECT_EQ(message.find(kKeyA.substr(0, 16)), std::string::npos) << message;
    EXPECT_EQ(message.find(b64.substr(0, 16)), std::string::npos) << message;
  }
}

TEST(UapiTest, BlankLineEndsTheText) {
  // Either line after the blank one would be refused if it were read, so success proves that
  // parsing stopped there.
  auto r = UapiParseSet("listen_port=1\n\nnonsense\nbogus=1\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->listen_port, 1);
  // Both give an empty set and no error: the first never enters the loop, the second leaves it at
  // its first, empty line.
  EXPECT_TRUE(UapiParseSet(""));
  EXPECT_TRUE(UapiParseSet("\n"));
  // No final line feed: the last line still counts.
  r = UapiParseSet("listen_port=1\nfwmark=7");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fwmark, 7u);
  EXPECT_EQ(ErrorOf("listen_port=1\nnonsense"), "IPC error -71: failed to parse line \"nonsense\"");
}

TEST(UapiTest, LongLineIsAnIoError) {
  std::string ok = "public_key=" + kKeyB + "\nallowed_ip=10.0.0.0/8\n";
  // 6 characters of "bogus=" plus 65529 of filler plus the line feed make 65536, the limit itself.
  // The line is read and then refused for its key; the message can show "bogus" because only the
  // key, not the long value, is tested for its length.
  std::string line = "bogus=" + std::string(kUapiMaxLineLength - 7, 'x') + "\n";  // exactly fits
  EXPECT_EQ(ErrorOf(line), "IPC error -22: invalid UAPI device key: bogus");
  // One more character makes 65537 with the line feed, so the length check fails before the key is
  // even looked at.
  line = "bogus=" + std::string(kUapiMaxLineLength - 6, 'x') + "\n";
  auto r = UapiParseSet(line);
  ASSERT_FALSE(r);
  EXPECT_EQ(UapiErrorCode(r.error()), -5);
  EXPECT_EQ(r.error().message(), "IPC error -5: failed to read line: line too long");
}

TEST(UapiTest, HexKeysAnyCaseAndZeroKey) {
  std::string upper = kKeyA;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, which a plain char may hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = UapiParseSet("private_key=" + upper + "\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->private_key, KeyOf(kKeyA));
  r = UapiParseSet("private_key=" + std::string(64, '0') + "\n");
  ASSERT_TRUE(r);
  // The optional is set and holds zeros. This must stay distinct from nullopt, which means that no
  // private_key line came.
  EXPECT_EQ(r->private_key, Key{});
}

TEST(UapiTest, EndpointForms) {
  // Written in the form ToString gives back, IPv6 in square brackets, so the same text serves as
  // input and expected output.
  for (const char* ep : {"1.2.3.4:51820", "[::1]:51820", "[2001:db8::7]:1"}) {
    auto r = UapiParseSet("public_key=" + kKeyB + "\nendpoint=" + ep + "\n");
    ASSERT_TRUE(r) << ep;
    EXPECT_EQ(r->peers[0].endpoint->ToString(), ep);
  }
}

TEST(UapiTest, PeerOperations) {
  const std::string text = "public_key=" + kKeyA +
                           "\nremove=true\n"
                           "public_key=" + kKeyB +
                           "\nupdate_only=true\nprotocol_version=1\npreshared_key=" + kKeyA +
                           "\nallowed_ip=10.0.0.0/8\nreplace_allowed_ips=true\nallowed_ip=10.1.2.3/32\n"
                           "allowed_ip=fd00::/64\npersistent_keepalive_interval=0\n"
                           "public_key=" + kKeyA + "\n";
  auto r = UapiParseSet(text);
  ASSERT_TRUE(r) << r.error().message();
  // Each public_key line opens its own section, even for a key seen before; sections are never
  // merged, so kKeyA yields both the first and the third.
  ASSERT_EQ(r->peers.size(), 3u);
  EXPECT_TRUE(r->peers[0].remove);
  const auto& p = r->peers[1];
  EXPECT_TRUE(p.update_only);
  EXPECT_FALSE(p.remove);
  EXPECT_EQ(p.preshared_key, KeyOf(kKeyA));
  EXPECT_TRUE(p.replace_allowed_ips);
  ASSERT_EQ(p.allowed_ips.size(), 2u) << "lines before the replacement are dropped";
  EXPECT_EQ(p.allowed_ips[0].ToString(), "10.1.2.3/32");
  EXPECT_EQ(p.allowed_ips[1].ToString(), "fd00::/64");
  // Set to 0, not absent: an explicit 0 has to reach the device as a value of its own.
  EXPECT_EQ(p.persistent_keepalive_interval, 0);
  EXPECT_EQ(r->peers[2].public_key, KeyOf(kKeyA));
  EXPECT_FALSE(r->peers[2].remove) << "a repeated key opens a fresh section";
}

TEST(UapiTest, LimitsHoldForTheWholeOperation) {
  // Limits of 2 peers and 3 allowed IPs; the device already has peer A with
  // one allowed IP.
  const std::string kKeyC(64, 'c');
  UapiDeviceCounts now;
  now.peers = 1;
  now.allowed_ips = 1;
  // UapiCheckLimits asks this only the first time a key is named, and not at all under
  // replace_peers; after that it tracks the key's existence itself.
  now.has_peer = [&](const Key& k) { return k == KeyOf(kKeyA); };
  const UapiLimits limits{2, 3};
  struct Case {
    std::string what;
    std::string text;
    std::string err;  // empty: within the limits
  };
  // The count starts at 1 peer and 1 allowed IP. Naming B and C gives 1 + 2 = 3 peers, over the
  // limit; removing A first gives 0, then 2, which fits. Three allowed IPs for B make 1 + 3 = 4,
  // but under replace_peers the count starts at 0 and ends at 3. C with update_only does not
  // exist, so it is skipped and the total stays 2.
  const Case cases[] = {
      {"a second peer", "public_key=" + kKeyB + "\nallowed_ip=10.0.0.2/32\n", ""},
      {"a third peer", "public_key=" + kKeyB + "\npublic_key=" + kKeyC + "\n",
       "IPC error -22: too many peers: 3 would exceed the limit of 2"},
      {"the existing one named again", "public_key=" + kKeyA + "\npublic_key=" + kKeyB + "\n", ""},
      {"removed before another is added",
       "public_key=" + kKeyA + "\nremove=true\npublic_key=" + kKeyB + "\npublic_key=" + kKeyC + "\n", ""},
      {"replace_peers starts from none",
       "replace_peers=true\npublic_key=" + kKeyB + "\npublic_key=" + kKeyC + "\n", ""},
      {"update_only adds nobody",
       "public_key=" + kKeyB + "\npublic_key=" + kKeyC + "\nupdate_only=true\n", ""},
      {"allowed IPs over the limit",
       "public_key=" + kKeyB + "\nallowed_ip=10.0.0.2/32\nallowed_ip=10.0.0.3/32\nallowed_ip=10.0.0.4/32\n",
       "IPC error -22: too many allowed IPs: 4 would exceed the limit of 3"},
      {"allowed IPs after replace_peers",
       "replace_peers=true\npublic_key=" + kKeyB + "\nallowed_ip=10.0.0.2/32\nallowed_ip=10.0.0.3/32\n"
       "allowed_ip=10.0.0.4/32\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto set = UapiParseSet(c.text);
    ASSERT_TRUE(set) << set.error().message();
    auto st = UapiCheckLimits(*set, now, limits);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
      EXPECT_EQ(UapiErrorCode(st.error()), kUapiErrorInvalid);
    }
  }
}

// Whether the 32 bytes of a 0xA5-filled key still stand anywhere in mem.
bool HoldsKey(const unsigned char* mem, std::size_t size) {
  // Tries each offset, as the key's place inside the object is not known. Written as i + 32 <=
  // size because size - 32 would wrap around for a buffer shorter than a key.
  for (std::size_t i = 0; i + 32 <= size; ++i) {
    std::size_t run = 0;
    while (run < 32 && mem[i + run] == 0xA5) ++run;
    if (run == 32) return true;
  }
  return false;
}

TEST(UapiTest, KeysAreWipedWhenTheirValuesGo) {
  // Each value is built in storage of our own and destroyed there, so what
  // its destructor left behind can be read.
  Key secret;
  // A non-zero pattern, so that wiped bytes can be told from the key.
  secret.fill(0xA5);
  // The tag serves only to name the type; its value is not used. The fill callback puts the secret
  // into the member that the type's destructor has to wipe.
  auto check = [&](auto tag, auto fill) {
    using T = decltype(tag);
    // Placement new needs storage aligned for T, which a plain byte array does not promise.
    alignas(T) unsigned char mem[sizeof(T)];
    T* v = new (mem) T;
    fill(*v);
    // Shows first that the search finds the key in a live object; without this the check after the
    // destructor could pass for having looked in the wrong place.
    EXPECT_TRUE(HoldsKey(mem, sizeof mem));
    // Called by hand because the array, not a T variable, owns the storage: no destructor runs by
    // itself, and the bytes remain to be read.
    v->~T();
    EXPECT_FALSE(HoldsKey(mem, sizeof mem)) << typeid(T).name();
  };
  // Only private and preshared keys are tried. The destructors leave public_key as it is, so a
  // secret stored there would still be found.
  check(UapiSet{}, [&](UapiSet& v) { v.private_key = secret; });
  check(UapiPeer{}, [&](UapiPeer& v) { v.preshared_key = secret; });
  check(UapiDeviceSnapshot{}, [&](UapiDeviceSnapshot& v) { v.private_key = secret; });
  check(UapiPeerSnapshot{}, [&](UapiPeerSnapshot& v) { v.preshared_key = secret; });
}

TEST(UapiTest, FormatGet) {
  UapiDeviceSnapshot snap;
  snap.private_key = KeyOf(kKeyA);
  snap.listen_port = 51820;
  // Zero means the line is left out, so the expected text goes from listen_port straight to
  // public_key.
  snap.fwmark = 0;
  UapiPeerSnapshot p;
  p.public_key = KeyOf(kKeyB);
  p.endpoint = IpEndpoint::Parse("[::1]:7").value();
  p.last_handshake_time_sec = 1700000000;
  p.last_handshake_time_nsec = 5;
  p.tx_bytes = 100;
  p.rx_bytes = 200;
  p.persistent_keepalive_interval = 25;
  p.allowed_ips = {IpPrefix::Parse("10.0.0.0/8").value(), IpPrefix::Parse("::/0").value()};
  snap.peers.push_back(p);
  // A default peer shows what is printed regardless: the zero preshared key, the zero counters and
  // the keepalive all get a line, while the unset endpoint and the empty allowed IPs get none.
  snap.peers.push_back(UapiPeerSnapshot{});
  const std::string want = "private_key=" + kKeyA + "\nlisten_port=51820\npublic_key=" + kKeyB +
                           "\npreshared_key=" + std::string(64, '0') +
                           "\nprotocol_version=1\nendpoint=[::1]:7\nlast_handshake_time_sec=1700000000\n"
                           "last_handshake_time_nsec=5\ntx_bytes=100\nrx_bytes=200\n"
                           "persistent_keepalive_interval=25\nallowed_ip=10.0.0.0/8\nallowed_ip=::/0\n"
                           "public_key=" + std::string(64, '0') + "\npreshared_key=" + std::string(64, '0') +
                           "\nprotocol_version=1\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                           "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n";
  EXPECT_EQ(UapiFormatGet(snap), want);
  // No key, no peers, and a zero port and fwmark leave no line to print, so the reply is empty.
  EXPECT_EQ(UapiFormatGet(UapiDeviceSnapshot{}), "");

  // What we print, we parse back (the set-able part).
  auto r = UapiParseSet("public_key=" + kKeyB + "\nendpoint=[::1]:7\nallowed_ip=10.0.0.0/8\n");
  // The handshake and traffic lines are not in this text because UapiParseSet does not know those
  // keys and would refuse them as invalid peer keys.
  ASSERT_TRUE(r);
}

TEST(UapiTest, ErrorCodeOnlyFromUapiErrors) {
  // A message without the prefix, and no cause that has it, gives 0, which is not one of the
  // interface's codes.
  EXPECT_EQ(UapiErrorCode(base::Error("plain")), 0);
  const auto e = UapiError(kUapiErrorPortInUse, base::Error("listen udp: bind: address already in use"));
  EXPECT_EQ(e.message(), "IPC error -98: listen udp: bind: address already in use");
  EXPECT_EQ(UapiErrorCode(e), -98);
  // The outer message starts with "wg ipc", so the code is not found there; UapiErrorCode has to
  // follow the cause to reach -98.
  EXPECT_EQ(UapiErrorCode(base::Wrap("wg ipc", e)), -98);
}

}  // namespace
}  // namespace ketctl::wg
