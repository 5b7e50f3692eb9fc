/*
 * Checks the status text and the choice of forwarder errors to log. Typical supplies a filled-in
 * status: one test compares its text byte for byte, and two others overwrite a few fields, parse
 * the result and look only at the members that depend on them. The byte comparison therefore
 * guards layout and member order, while the parsed ones guard the rules behind the values. The log
 * test instead feeds one object a sequence of snapshots, since each answer depends on those before
 * it.
 */
#include "internal/runner/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ketctl::runner {
namespace {

// The handshake is 10 s older than written_at, so the tunnel reads as up. The engine error is left
// empty, so the forwarder's is the one reported, and saved_session keeps its default, which gives
// the origin "connect".
LiveStatus Typical() {
  LiveStatus s;
  s.pid = 1234;
  s.written_at = 1765950000;
  s.started_at = 1765940000;
  s.tunnel.endpoint = "198.51.100.7:51820";
  s.tunnel.latest_handshake = 1765949990;
  s.tunnel.rx_bytes = 2048;
  s.tunnel.tx_bytes = 1024;
  s.dns_url = "https://doh.example/dns-query?a=1&b=2";
  s.dns.connected = true;
  s.dns.http2 = true;
  s.dns.address = "10.99.0.53";
  s.dns.answered = 7;
  s.dns.failed = 1;
  s.dns.timed_out = 2;
  // More than three decimals, so that the rounding to 12.346 shows.
  s.dns.mean_latency_ms = 12.3456;
  s.dns.last_answer_at = 1765949999;
  s.dns.last_error = "doh: cannot reach the resolver doh.example";
  s.dns.last_error_at = 1765945000;
  s.dns_ready = true;
  // These values differ from the defaults of RoutingStatus, so a member that was not taken from
  // the status would show up in the text.
  s.routing = {.in_force = false,
               .checked_at = 1765949000,
               .restored = 2,
               .restored_at = 1765948000,
               .last_restored = "guard route, mark chain",
               .guard = true};
  return s;
}

// The expected text ends at the closing brace, without a newline. A new, renamed or moved member
// has to be changed here too.
TEST(StatusJSON, TypicalIsByteExact) {
  EXPECT_EQ(StatusJSON(Typical()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"pid\": 1234,\n"
            "  \"written_at\": 1765950000,\n"
            "  \"started_at\": 1765940000,\n"
            "  \"origin\": \"connect\",\n"
            "  \"tunnel\": {\n"
            "    \"state\": \"up\",\n"
            "    \"endpoint\": \"198.51.100.7:51820\",\n"
            "    \"latest_handshake\": 1765949990,\n"
            "    \"rx_bytes\": 2048,\n"
            "    \"tx_bytes\": 1024\n"
            "  },\n"
            "  \"dns\": {\n"
            "    \"url\": \"https://doh.example/dns-query?a=1\\u0026b=2\",\n"
            "    \"address\": \"10.99.0.53\",\n"
            "    \"protocol\": \"HTTP/2\",\n"
            "    \"connected\": true,\n"
            "    \"answered\": 7,\n"
            "    \"failed\": 1,\n"
            "    \"timed_out\": 2,\n"
            "    \"mean_latency_ms\": 12.346,\n"
            "    \"last_answer_at\": 1765949999,\n"
            "    \"ready\": true\n"
            "  },\n"
            "  \"last_error\": {\n"
            "    \"message\": \"doh: cannot reach the resolver doh.example\",\n"
            "    \"at\": 1765945000\n"
            "  },\n"
            "  \"routing\": {\n"
            "    \"in_force\": false,\n"
            "    \"checked_at\": 1765949000,\n"
            "    \"restored\": 2,\n"
            "    \"restored_at\": 1765948000,\n"
            "    \"last_restored\": \"guard route, mark chain\",\n"
            "    \"guard\": true\n"
            "  }\n"
            "}");
}

// The members that follow from others: the origin, the tunnel's state by
// the age of its handshake, and the protocol only while connected.
TEST(StatusJSON, DerivedMembers) {
  struct Case {
    const char* name;
    bool saved_session;
    std::int64_t handshake_age;  // seconds before written_at; -1: none yet
    bool connected;
    bool http2;
    const char* origin;
    const char* state;
    const char* protocol;
  };
  // Ages 179 and 180 sit on either side of the limit for "up". The stale case also sets http2
  // without a connection, which must still give an empty protocol.
  const Case cases[] = {
      {"fresh", false, 0, true, true, "connect", "up", "HTTP/2"},
      {"daemon", true, 179, true, false, "daemon", "up", "HTTP/1.1"},
      {"stale handshake", false, 180, false, true, "connect", "connecting", ""},
      {"no handshake", true, -1, false, false, "daemon", "connecting", ""},
  };
  for (const Case& c : cases) {
    LiveStatus s = Typical();
    s.saved_session = c.saved_session;
    // A negative age has to become 0 here; subtracting -1 would put the handshake one second after
    // written_at, and the tunnel would read as up.
    s.tunnel.latest_handshake = c.handshake_age < 0 ? 0 : s.written_at - c.handshake_age;
    s.dns.connected = c.connected;
    s.dns.http2 = c.http2;
    // Parsing also fails the test if the text is not valid JSON, as the library throws by default.
    const auto j = nlohmann::json::parse(StatusJSON(s));
    EXPECT_EQ(j["origin"], c.origin) << c.name;
    EXPECT_EQ(j["tunnel"]["state"], c.state) << c.name;
    EXPECT_EQ(j["dns"]["protocol"], c.protocol) << c.name;
    EXPECT_EQ(j["dns"]["connected"], c.connected) << c.name;
  }
}

// The last error is whichever of the engine's and the forwarder's came later.
TEST(StatusJSON, LastErrorIsTheLater) {
  struct Case {
    const char* name;
    const char* engine;
    std::int64_t engine_at;
    const char* forwarder;
    std::int64_t forwarder_at;
    const char* message;
    std::int64_t at;
  };
  // With nothing reported on either side, the member is still written, with an empty message and
  // time 0.
  const Case cases[] = {
      {"none", "", 0, "", 0, "", 0},
      {"forwarder only", "", 0, "doh: x", 5, "doh: x", 5},
      {"engine only", "Failed to read packet", 7, "", 0, "Failed to read packet", 7},
      {"engine later", "e", 9, "f", 8, "e", 9},
      {"forwarder later", "e", 8, "f", 9, "f", 9},
  };
  for (const Case& c : cases) {
    LiveStatus s = Typical();
    // Both sides are overwritten in each case, because Typical brings a forwarder error of its own
    // that would otherwise compete.
    s.engine_error = {c.engine, c.engine_at};
    s.dns.last_error = c.forwarder;
    s.dns.last_error_at = c.forwarder_at;
    const auto j = nlohmann::json::parse(StatusJSON(s));
    EXPECT_EQ(j["last_error"]["message"], c.message) << c.name;
    EXPECT_EQ(j["last_error"]["at"], c.at) << c.name;
  }
}

// A certificate that does not verify is logged once, not once a second;
// again when it fails anew after answers, or in other words; a resolver
// out of reach is never logged.
TEST(ForwarderErrorLog, CertificateFailuresOnceEach) {
  const std::string bad = "doh: certificate of the resolver doh.example does not verify: certificate has expired";
  // One snapshot and the line expected for it; an empty line means nothing is logged. The steps
  // build on each other, so moving or inserting one changes what the later ones should give.
  struct Step {
    std::string error;
    bool certificate;
    std::int64_t at;
    std::uint64_t answered;
    std::string logged;
  } steps[] = {
      {"", false, 0, 0, ""},
      {"doh: cannot reach the resolver doh.example", false, 10, 0, ""},
      {bad, true, 11, 0, bad},
      {bad, true, 11, 0, ""},   // the next second's status
      {bad, true, 12, 0, ""},   // failing again, nothing answered between
      {bad, true, 12, 5, ""},   // answers since, but no new failure
      {bad, true, 20, 5, bad},  // and then a new failure
      {"doh: certificate of the resolver doh.example does not verify: hostname mismatch", true, 20, 5,
       "doh: certificate of the resolver doh.example does not verify: hostname mismatch"},
  };
  // One log for all steps, as what it remembers is what is being tested. The last step has the
  // same time and answers as the one before it, so only its different words get it logged.
  ForwarderErrorLog log;
  for (const Step& step : steps) {
    // A new snapshot each time, filled with the four fields that Next reads.
    doh::ForwarderStats::Snapshot dns;
    dns.last_error = step.error;
    dns.last_error_certificate = step.certificate;
    dns.last_error_at = step.at;
    dns.answered = step.answered;
    EXPECT_EQ(log.Next(dns), step.logged) << step.error << " at " << step.at;
  }
}

}  // namespace
}  // namespace ketctl::runner
