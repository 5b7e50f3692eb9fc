/*
 * Drives Client against a scripted HTTPS server on the loopback and checks both ends of the
 * exchange. Most tests start a ProvisionServer with a JSON scenario of rules, build Options that
 * trust that server's own CA, send through Client::Do, and then compare the result with the
 * requests the server recorded. The recorded log shows what really went over the wire: protocol,
 * headers, bodies, connections, and whether anything was sent at all. The server must be started
 * before the options and the URL are built, since both the CA file and the port come from it.
 */
#include "internal/httpc/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "internal/httpc/testing/provision_server.h"

namespace ketctl::httpc {
namespace {

using nlohmann::json;
using testing::HeaderOf;
using testing::ProvisionServer;

// Everything but the CA file keeps its default, so a test changes just the option it is about. The
// CA belongs to one server: options made for one do not fit another.
Options TestOptions(const ProvisionServer& s) {
  Options o;
  o.ca_file = s.ca_file();
  return o;
}

std::string Base(const ProvisionServer& s) {
  return "https://api.localhost:" + std::to_string(s.port());
}

// Headers default to none, so that any header a test finds in the log beyond its own list was
// added by the client or by libcurl.
Request Post(std::string url, std::string body, std::vector<Header> headers = {}) {
  auto r = NewRequest("POST", std::move(url), std::move(body));
  EXPECT_TRUE(r.has_value());
  r->headers = std::move(headers);
  return *r;
}

TEST(HTTPClient, HTTP2WhenOfferedAndOnlyOurHeaders) {
  // In nlohmann's brace syntax a list whose elements are all [string, value] pairs becomes an
  // object, any other an array. The innermost pairs therefore form one rule object, and the extra
  // pair of braces around it makes "rules" an array holding that rule.
  auto s = ProvisionServer::Start(json{{"rules", {{{"path", "/x"}, {"body", "hi"}}}}});
  ASSERT_TRUE(s);
  Client c(TestOptions(*s));
  auto r = c.Do(Post(Base(*s) + "/x", "{}", {{"Content-Type", "application/json"}}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi");
  EXPECT_EQ(r->proto, "HTTP/2");
  const auto reqs = s->Requests();
  // An ASSERT, since the lines below index the first request and must not run on an empty log.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["proto"], "HTTP/2");
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["body"], "{}");
  EXPECT_EQ(reqs[0]["authority"], "api.localhost:" + std::to_string(s->port()));
  std::vector<std::string> names;
  // A recorded header is a [name, value] pair, so h[0] is its name.
  for (const auto& h : reqs[0]["headers"]) names.push_back(h[0]);
  // Sorted because the order in which libcurl sends the headers is not under test.
  std::sort(names.begin(), names.end());
  // The whole list is compared, so a header libcurl adds by itself, such as accept or user-agent,
  // fails the test even when the expected three are there.
  EXPECT_EQ(names, (std::vector<std::string>{"accept-encoding", "content-length", "content-type"}));
  EXPECT_EQ(HeaderOf(reqs[0], "accept-encoding"), "gzip");
  EXPECT_EQ(HeaderOf(reqs[0], "content-type"), "application/json");
}

// A body past the client's flow-control windows (libcurl opens 32 MiB a
// stream) arrives whole over HTTP/2: the service sends it as the windows
// open, as a real one must.
TEST(HTTPClient, HTTP2BodyBeyondTheFlowControlWindow) {
  // 40 MiB, 8 MiB more than one stream window, so the transfer can finish only if the window is
  // opened again on the way.
  const std::string big(40u << 20, 'r');
  auto s = ProvisionServer::Start(json{{"rules", {{{"path", "/x"}, {"body", big}}}}});
  ASSERT_TRUE(s);
  Options o = TestOptions(*s);
  // The limit is inclusive: a body of exactly this size still passes.
  o.body_limit = big.size();
  Client c(o);
  auto r = c.Do(Post(Base(*s) + "/x", "{}"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->proto, "HTTP/2");
  EXPECT_EQ(r->body.size(), big.size());
  EXPECT_EQ(r->body, big);
}

TEST(HTTPClient, HTTP1WhenTheServerOffersNothingElse) {
  auto s = ProvisionServer::Start(
      json{{"alpn", {"http/1.1"}}, {"rules", {{{"path", "/x"}, {"body", "hi"}}}}});
  ASSERT_TRUE(s);
  Client c(TestOptions(*s));
  // Large on purpose: libcurl can ask for a 100-continue before it sends a big HTTP/1.1 body,
  // which a few bytes would not provoke.
  auto r = c.Do(Post(Base(*s) + "/x", std::string(70000, 'a')));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->proto, "HTTP/1.1");
  const auto reqs = s->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // No 100-continue round trip, no form content type of libcurl's own.
  bool found = false;
  // The returned value is of no use here, as "" could also be a header that is present but empty;
  // found tells the two apart.
  HeaderOf(reqs[0], "expect", &found);
  EXPECT_FALSE(found);
  HeaderOf(reqs[0], "content-type", &found);
  EXPECT_FALSE(found);
  HeaderOf(reqs[0], "accept", &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(reqs[0]["body"].get<std::string>().size(), 70000u);
}

TEST(HTTPClient, ReusesItsConnection) {
  auto s = ProvisionServer::Start(json{{"rules", {{{"body", "ok"}}}}});
  ASSERT_TRUE(s);
  // One client for all three requests, as the connection to reuse is kept with it.
  Client c(TestOptions(*s));
  for (int i = 0; i < 3; ++i) {
    auto r = NewRequest("GET", Base(*s) + "/r" + std::to_string(i));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(c.Do(*r).has_value());
  }
  const auto reqs = s->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Equal first and last connection ids show that the third request still went over the connection
  // the first one opened.
  EXPECT_EQ(reqs[0]["conn"], reqs[2]["conn"]);
}

TEST(HTTPClient, GzipIsUndone) {
  auto s = ProvisionServer::Start(json{{"rules", {{{"body", std::string(1000, 'z')}, {"gzip", true}}}}});
  ASSERT_TRUE(s);
  Client c(TestOptions(*s));
  auto r = c.Do(*NewRequest("GET", Base(*s) + "/"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The caller gets the 1000 original bytes and has no decoding to do.
  EXPECT_EQ(r->body, std::string(1000, 'z'));
}

TEST(HTTPClient, Redirects) {
  // 301/302/303 turn a POST into a body-less GET; 307/308 repeat it with
  // its body. Authorization stays with the same host only.
  struct Case {
    int status;
    bool same_host;
    std::string method;
    // Method and body are what the second request, the one to /to, must show; auth says whether it
    // still carries the Authorization header.
    std::string body;
    bool auth;
  };
  const Case cases[] = {
      {301, true, "GET", "", true},   {302, true, "GET", "", true},
      {303, true, "GET", "", true},   {307, true, "POST", "{\"a\":1}", true},
      {308, true, "POST", "{\"a\":1}", true}, {302, false, "GET", "", false},
      {307, false, "POST", "{\"a\":1}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.same_host ? " same host" : " other host"));
    // Both targets are the same server under two names its certificate covers, so TLS succeeds
    // either way and only the host differs. The port is not known before Start, hence the {port}
    // placeholder, which the server fills in.
    const std::string target =
        c.same_host ? "https://api.localhost:{port}/to" : "https://127.0.0.1:{port}/to";
    // A new server for each case keeps the log to that case's two requests: /from first, /to
    // second.
    auto s = ProvisionServer::Start(json{{"rules",
                                          {{{"path", "/from"}, {"status", c.status}, {"location", target}},
                                           {{"path", "/to"}, {"body", "there"}}}}});
    ASSERT_TRUE(s);
    Client client(TestOptions(*s));
    auto r = client.Do(Post(Base(*s) + "/from", "{\"a\":1}",
                            {{"Authorization", "Bearer secret"}, {"Content-Type", "application/json"}}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "there");
    const auto reqs = s->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1]["method"], c.method);
    EXPECT_EQ(reqs[1]["body"], c.body);
    bool found = false;
    EXPECT_EQ(HeaderOf(reqs[1], "authorization", &found), c.auth ? "Bearer secret" : "");
    EXPECT_EQ(found, c.auth);
  }
}

TEST(HTTPClient, SameOriginRedirectsOnly) {
  // A request that carries credentials follows a redirect only to the same
  // https host and port; any other target is refused before the request is
  // sent there, and the error names it.
  struct Case {
    int status;
    std::string location;
    std::string refused;  // empty: followed
  };
  const Case cases[] = {
      {307, "/to", ""},
      {308, "https://API.localhost:{port}/to", ""},
      {307, "https://127.0.0.1:{port}/to", "https://127.0.0.1:{port}/to"},
      {308, "http://api.localhost:{port}/to", "http://api.localhost:{port}/to"},
      {307, "https://api.localhost:1/to", "https://api.localhost:1/to"},
      {307, "//127.0.0.1:{port}/to", "https://127.0.0.1:{port}/to"},
      {302, "https://127.0.0.1:{port}/to", "https://127.0.0.1:{port}/to"},
      {307, "ftp://api.localhost/to", "ftp://api.localhost/to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.location);
    auto s = ProvisionServer::Start(json{{"rules",
                                          {{{"path", "/from"}, {"status", c.status}, {"location", c.location}},
                                           {{"path", "/to"}, {"body", "there"}}}}});
    ASSERT_TRUE(s);
    // Makes in the expected text the replacement the server makes in its Location header; 6 is the
    // length of "{port}". A text without the placeholder, such as the one with port 1, comes back
    // unchanged.
    auto port = [&](std::string t) {
      if (auto at = t.find("{port}"); at != std::string::npos) t.replace(at, 6, std::to_string(s->port()));
      return t;
    };
    Client client(TestOptions(*s));
    Request req = Post(Base(*s) + "/from", "{\"password\":\"pw\"}", {{"Content-Type", "application/json"}});
    // Off by default: the Redirects test above relies on other hosts being followed without it.
    req.same_origin_redirects = true;
    auto r = client.Do(req);
    const auto reqs = s->Requests();
    if (c.refused.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->body, "there");
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(reqs[1]["body"], "{\"password\":\"pw\"}");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // The message starts with the URL first asked for, and the refused target is given in full,
    // after it was resolved against that URL.
    EXPECT_EQ(r.error().message(), "Post \"" + Base(*s) + "/from\": redirect to \"" + port(c.refused) +
                                       "\" refused: only the same https host and port is followed");
    EXPECT_EQ(reqs.size(), 1u);
  }
}

TEST(HTTPClient, TooManyRedirects) {
  // The rule redirects /loop to itself, so only the client's own limit ends the chain.
  auto s = ProvisionServer::Start(json{
      {"rules", {{{"path", "/loop"}, {"status", 302}, {"location", "/loop"}}}}});
  ASSERT_TRUE(s);
  Client c(TestOptions(*s));
  auto r = c.Do(*NewRequest("GET", Base(*s) + "/loop"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("redirects"), std::string::npos) << r.error().message();
  // The first request and ten redirects.
  EXPECT_EQ(s->Requests().size(), 11u);
}

TEST(HTTPClient, ProxyEnvironmentIgnored) {
  auto s = ProvisionServer::Start(json{{"rules", {{{"body", "direct"}}}}});
  ASSERT_TRUE(s);
  // Nothing is expected to listen on port 1, so a client that obeyed any of these would fail to
  // connect. The no_proxy variables are cleared because an exemption there could hide that.
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
    ::setenv(var, "http://127.0.0.1:1", 1);
  }
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // Built after the variables are set, so that they would be seen whether read at construction or
  // in Do.
  Client c(TestOptions(*s));
  auto r = c.Do(*NewRequest("GET", Base(*s) + "/"));
  // Cleared before the first ASSERT on the result: a failing ASSERT leaves the test at once, and
  // the variables would then reach later tests in this process.
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(var);
  }
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "direct");
}

TEST(HTTPClient, OverallTimeout) {
  auto s = ProvisionServer::Start(json{{"rules", {{{"body", "late"}, {"delay", 5}}}}});
  ASSERT_TRUE(s);
  Options o = TestOptions(*s);
  // Long enough for a TLS handshake on a slow (emulated) machine, far below
  // the server's delay; libcurl words a time-out in the handshake as
  // "SSL connection timeout" and one later as "Operation timed out".
  o.timeout = std::chrono::milliseconds(1500);
  Client c(o);
  auto r = c.Do(*NewRequest("GET", Base(*s) + "/slow"));
  ASSERT_FALSE(r.has_value());
  const std::string& msg = r.error().message();
  EXPECT_TRUE(msg.find("timed out") != std::string::npos ||
              msg.find("timeout") != std::string::npos)
      << msg;
}

TEST(HTTPClient, CertificateVerifiedAgainstTheDefaultRoots) {
  // Without the test CA the system's roots do not know this server.
  auto s = ProvisionServer::Start(json{{"rules", {{{"body", "x"}}}}});
  ASSERT_TRUE(s);
  Client c;
  auto r = c.Do(*NewRequest("GET", Base(*s) + "/"));
  ASSERT_FALSE(r.has_value());
  // Only the start is compared, as the port differs from run to run and the reason depends on the
  // TLS library.
  EXPECT_TRUE(r.error().message().starts_with("Get \"https://api.localhost:")) << r.error().message();
  // An empty log shows that the failure came in the handshake, before any request was sent.
  EXPECT_TRUE(s->Requests().empty());
}

TEST(HTTPClient, HostNameChecked) {
  // A certificate for other names only.
  auto s = ProvisionServer::Start(json{{"rules", {{{"body", "x"}}}}}, {"other.test"});
  ASSERT_TRUE(s);
  // The CA is trusted here, which leaves the name mismatch as the reason to fail.
  Client c(TestOptions(*s));
  auto r = c.Do(*NewRequest("GET", Base(*s) + "/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(s->Requests().empty());
}

// An IP address host is checked against the certificate's IP address
// entries, on every TLS library libcurl may run on (mbedTLS 2.28 itself
// knows only names): the right address passes, any other name or address
// fails before a request is sent, and an untrusted chain fails whatever
// it names.
TEST(HTTPClient, IPAddressHostsCheckedAgainstTheCertificate) {
  // names go into the certificate, listen is the address the server binds, and host is written
  // into the URL as is, so an IPv6 address needs its brackets there. trusted decides whether the
  // client gets the test CA.
  const struct {
    const char* what;
    std::vector<std::string> names;
    std::string listen;
    std::string host;
    bool trusted;
    bool ok;
  } cases[] = {
      {"IPv4 entry", {"127.0.0.1"}, "127.0.0.1", "127.0.0.1", true, true},
      {"IPv6 entry", {"::1"}, "::1", "[::1]", true, true},
      {"other address", {"127.0.0.2", "::1"}, "127.0.0.1", "127.0.0.1", true, false},
      {"address only as a name", {"api.localhost"}, "127.0.0.1", "127.0.0.1", true, false},
      {"untrusted chain", {"127.0.0.1"}, "127.0.0.1", "127.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = ProvisionServer::Start(json{{"rules", {{{"body", "x"}}}}}, c.names, c.listen);
    if (!s && c.listen == "::1") continue;  // no IPv6 loopback here
    ASSERT_TRUE(s);
    // The untrusted case has a matching address, so the missing CA is all that can make it fail.
    Client client(c.trusted ? TestOptions(*s) : Options{});
    auto r = client.Do(*NewRequest("GET", "https://" + c.host + ":" + std::to_string(s->port()) + "/"));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    EXPECT_EQ(s->Requests().size(), c.ok ? 1u : 0u);
  }
}

TEST(HTTPClient, ErrorsNeverCarryHeaderValues) {
  // No server is needed: the connection to port 1 is meant to fail, and the test is about the text
  // of that error.
  Client c;
  auto req = Post("https://127.0.0.1:1/cpe/getinfo", "{\"password\":\"pw-secret\"}",
                  {{"Authorization", "Bearer tok-secret"}});
  auto r = c.Do(req);
  ASSERT_FALSE(r.has_value());
  const std::string& m = r.error().message();
  EXPECT_TRUE(m.starts_with("Post \"https://127.0.0.1:1/cpe/getinfo\": ")) << m;
  // The password in the body and the bearer token both contain "secret", so one search covers the
  // two.
  EXPECT_EQ(m.find("secret"), std::string::npos) << m;
}

TEST(HTTPClient, BodyLimit) {
  auto s = ProvisionServer::Start(json{{"rules", {{{"body", std::string(100000, 'b')}}}}});
  ASSERT_TRUE(s);
  Options o = TestOptions(*s);
  // Unlike body_limit, max_body cuts the body short and lets the request succeed: of 100000 bytes
  // the first 65535 are kept.
  o.max_body = 65535;
  Client c(o);
  auto r = c.Do(*NewRequest("GET", Base(*s) + "/"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 65535u);
}

TEST(HTTPClient, BodyLimitHoldsOnTheWireAndDecompressed) {
  // A 1 KiB limit: a plain body at the limit passes; one byte more, or a
  // small gzip body that inflates past it, fails the request.
  constexpr std::size_t kLimit = 1024;
  struct Case {
    std::string what;
    // The complete rule for the server, so a case can ask for gzip as well as choose its body.
    json rule;
    bool ok;
  };
  const Case cases[] = {
      {"at the limit", {{"body", std::string(kLimit, 'b')}}, true},
      {"one byte over", {{"body", std::string(kLimit + 1, 'b')}}, false},
      {"gzip within", {{"body", std::string(kLimit, 'z')}, {"gzip", true}}, true},
      {"gzip inflating past it", {{"body", std::string(1 << 20, 'z')}, {"gzip", true}}, false},
  };
  // Kept whole, and handed on piece by piece as it arrives.
  for (const bool streamed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + (streamed ? ", streamed" : ""));
      auto s = ProvisionServer::Start(json{{"rules", {c.rule}}});
      ASSERT_TRUE(s);
      Options o = TestOptions(*s);
      o.body_limit = kLimit;
      Client client(o);
      auto req = *NewRequest("GET", Base(*s) + "/");
      // Declared before the request is sent because the callback holds references to both; it
      // fills them while Do runs.
      std::string pieces;
      long status = 0;
      if (streamed) {
        req.on_body = [&](long st, std::string_view piece) {
          status = st;
          pieces.append(piece);
        };
      }
      auto r = client.Do(req);
      if (c.ok) {
        ASSERT_TRUE(r.has_value()) << r.error().message();
        // A streamed body reaches the caller through on_body alone, and the result's own body
        // stays empty.
        EXPECT_EQ((streamed ? pieces : r->body).size(), kLimit);
        if (streamed) {
          EXPECT_TRUE(r->body.empty());
          EXPECT_EQ(status, 200);
        }
      } else {
        ASSERT_FALSE(r.has_value());
        // The same text whether the body was plain or inflated, kept or streamed. When streaming,
        // pieces may have been handed on before the limit was hit, so what they hold after an
        // error is not checked.
        EXPECT_EQ(r.error().message(), "Get \"" + Base(*s) + "/\": answer body exceeds 1024 bytes");
      }
    }
  }
}

TEST(HTTPClient, NewRequestRefusesBadURL) {
  auto r = NewRequest("GET", "https://api.bad host/x");
  ASSERT_FALSE(r.has_value());
  // Only the prefix, in the form of ParseURL's errors, is fixed. ParseURL's own control-character
  // check lets a space pass, so the reason after the prefix is worded by libcurl.
  EXPECT_TRUE(r.error().message().starts_with("parse \"https://api.bad host/x\": "));
}

}  // namespace
}  // namespace ketctl::httpc
