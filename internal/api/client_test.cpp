#include "internal/api/client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/httpc/testing/provision_server.h"
#include "internal/state/state.h"
#include "tests/support/testutil.h"

namespace ketctl::api {
namespace {

using httpc::testing::HeaderOf;
using httpc::testing::ProvisionServer;
using nlohmann::json;

TEST(APIBase, ServerForms) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"prov.example", "https://api.prov.example"},
      {"  prov.example\n", "https://api.prov.example"},
      {"prov.example/", "https://api.prov.example"},
      {"prov.example//", "https://api.prov.example/"},
      {"https://prov.example", "https://api.prov.example"},
      {"http://prov.example/", "https://api.prov.example"},
      {"https://http://prov.example", "https://api.prov.example"},
      {"http://https://prov.example", "https://api.https://prov.example"},
      {"HTTPS://prov.example", "https://api.HTTPS://prov.example"},
      {"Prov.Example:8443/base", "https://api.Prov.Example:8443/base"},
      {"", "https://api."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apiBase(c.in), c.want) << base::Quote(c.in);
  }
}

TEST(APIHost, ServerForms) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  https://prov.example/ ", "api.prov.example/"},
      {"http://prov.example", "api.prov.example"},
      {"https://http://prov.example:8443/x", "api.prov.example:8443/x"},
      {"HTTPS://prov.example", "api.HTTPS://prov.example"},
      {"prov.example//", "api.prov.example//"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(APIHost(c.in), c.want) << base::Quote(c.in);
  }
}

// Only the server text is trimmed. Blanks in a user name or password may be part of it and must
// reach the service unchanged. The slash stays in Server too, as apiBase drops it when a URL is
// built.
TEST(NewClient, Fields) {
  const Client c = NewClient(" \tprov.example/ \n", " user ", " pass ");
  EXPECT_EQ(c.Server, "prov.example/");
  EXPECT_EQ(c.Username, " user ");
  EXPECT_EQ(c.Password, " pass ");
}

// Each test gets its own run directory and service; the token cache is the
// program's own, the run directory's token file.
class APIProvisioningTest : public ::testing::Test {
 protected:
  // The last argument lets the test's directory replace a value already in the environment, so the
  // tests don't touch a real token file.
  void SetUp() override { ::setenv("KETCTL_RUN_DIR", run_dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("KETCTL_RUN_DIR"); }

  // Calling this again in one test replaces the service, so Requests then covers the new one
  // alone. ASSERT_TRUE returns from the enclosing function, which is why this helper must return
  // void.
  void Serve(const json& rules) {
    server_ = ProvisionServer::Start(json{{"rules", rules}});
    ASSERT_TRUE(server_);
  }
  // The service has its own CA, so the client must be given that file for the TLS handshake to
  // succeed.
  Client Make(const std::string& user = "router1", const std::string& password = "pw") {
    httpc::Options o;
    o.ca_file = server_->ca_file();
    return NewClient(server_->server(), user, password, o);
  }
  std::vector<json> Requests() const { return server_->Requests(); }

  testutil::TempDir run_dir_;
  // Wired to the real load and save functions, so the tests can prepare and inspect the cache
  // through the same calls.
  const TokenStore tokens_{.Load = state::LoadToken, .Save = state::SaveToken};
  std::unique_ptr<ProvisionServer> server_;
};

const json kKeys = {{"private_key", "++//AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
                    {"public_key", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="},
                    {"endpoint", "198.51.100.7:51820"}};

// base is taken by value, so kKeys stays unchanged; a key present in both takes its value from
// more.
json With(json base, const json& more) {
  base.update(more);
  return base;
}

// With no token cached, FetchLogin goes straight to the password login, hence the single request.
// The answer's token must then be in the cache.
TEST_F(APIProvisioningTest, PasswordLoginSendsExactBodyAndCachesToken) {
  // Holds characters that the JSON writer escapes, so the body check below covers escaping as well
  // as field order.
  const std::string password = "a&b<c>\"d\\e";
  Serve({{{"method", "POST"}, {"path", "/cpe/getinfo"}, {"authorization", nullptr},
          {"login", {{"username", "router1"}, {"password", password}}},
          {"json", With(kKeys, {{"token", "tok-new"}, {"mtu", 1380}, {"doh_url", "https://d/q"},
                                {"Address", "10.0.0.2/32"}, {"extra", {1, 2}}})}}});
  Client c = Make("router1", password);
  auto info = c.FetchLogin(tokens_);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(c.Password, "") << "the password outlived the login";
  EXPECT_EQ(info->Token, "tok-new");
  EXPECT_EQ(info->MTU, 1380);
  EXPECT_EQ(info->DoHURL, "https://d/q");
  EXPECT_EQ(info->Address, "10.0.0.2/32");  // keys match regardless of case
  EXPECT_EQ(state::LoadToken(server_->server(), "router1"), "tok-new");

  const auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["proto"], "HTTP/2");
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/cpe/getinfo");
  EXPECT_EQ(reqs[0]["body"],
            "{\"username\":\"router1\",\"password\":\"a\\u0026b\\u003cc\\u003e\\\"d\\\\e\"}");
  EXPECT_EQ(HeaderOf(reqs[0], "content-type"), "application/json");
  // Starts as true so that the check passes only if HeaderOf reports the header as missing.
  bool auth = true;
  HeaderOf(reqs[0], "authorization", &auth);
  EXPECT_FALSE(auth);
}

// The wrong password shows that the token alone was enough: a usable token answer returns before
// the password body is built.
TEST_F(APIProvisioningTest, CachedTokenAcceptedPasswordNeverSent) {
  Serve({{{"method", "POST"}, {"path", "/cpe/getinfo"}, {"authorization", "Bearer tok-old"},
          {"json", kKeys}}});  // the answer carries no token
  Client c = Make("router1", "wrong password");
  ASSERT_TRUE(state::SaveToken(c.Server, "router1", "tok-old").has_value());
  auto info = c.FetchLogin(tokens_);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Token, "tok-old");  // carried over from the cache
  const auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["body"], "{}");
  EXPECT_EQ(HeaderOf(reqs[0], "authorization"), "Bearer tok-old");
  EXPECT_EQ(HeaderOf(reqs[0], "content-type"), "application/json");
}

// The token path returns before the save, so a different token in its answer reaches the caller
// but not the cache. It also shows that a wireguard_config that isn't blank makes an answer usable
// without a private key.
TEST_F(APIProvisioningTest, TokenAnswerWithOwnTokenKeepsCacheAsIs) {
  Serve({{{"authorization", "Bearer tok-old"},
          {"json", {{"token", "tok-other"}, {"wireguard_config", "private_key=00\n"}}}}});
  Client c = Make();
  ASSERT_TRUE(state::SaveToken(c.Server, c.Username, "tok-old").has_value());
  auto info = c.FetchLogin(tokens_);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Token, "tok-other");
  EXPECT_EQ(state::LoadToken(c.Server, c.Username), "tok-old");
}

// Each case fails the token login at a different point: the status, the check for usable fields,
// and the JSON parse. All three must end in a password login whose token replaces the cached one,
// with no error shown.
TEST_F(APIProvisioningTest, RefusedOrUnusableTokenFallsBackSilently) {
  struct Case {
    const char* name;
    json token_rule;
  };
  const Case cases[] = {
      {"401", {{"authorization", "Bearer tok-old"}, {"status", 401}, {"body", "expired"}}},
      {"blank config, no private key",
       {{"authorization", "Bearer tok-old"}, {"json", {{"wireguard_config", " \n "}, {"token", "t"}}}}},
      {"not JSON", {{"authorization", "Bearer tok-old"}, {"body", "<html>"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Serve({tc.token_rule,
           {{"authorization", nullptr}, {"login", {{"username", "router1"}, {"password", "pw"}}},
            {"json", With(kKeys, {{"token", "tok-fresh"}})}}});
    Client c = Make();
    // Needed in each round, because the fall-back of the round before has left "tok-fresh" in the
    // cache.
    ASSERT_TRUE(state::SaveToken(c.Server, c.Username, "tok-old").has_value());
    auto info = c.FetchLogin(tokens_);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->Token, "tok-fresh");
    EXPECT_EQ(state::LoadToken(c.Server, c.Username), "tok-fresh");
    // The refused token login and the password login; Serve started a new service, so earlier
    // rounds don't count.
    EXPECT_EQ(Requests().size(), 2u);
  }
}

// A token login that gets no answer at all is the login's end: a password
// login to the same silent service would only wait as long again. The
// listener completes connections but never says a word; each login attempt
// is one connection in its queue.
TEST_F(APIProvisioningTest, SilentServiceGetsNoPasswordLoginAfterTheToken) {
  const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(raw, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } listener{raw};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(raw, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(raw, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(raw, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  httpc::Options o;
  o.timeout = std::chrono::milliseconds(300);
  Client c = NewClient("localhost:" + std::to_string(ntohs(addr.sin_port)), "router1", "pw", o);
  ASSERT_TRUE(state::SaveToken(c.Server, c.Username, "tok-old").has_value());
  auto info = c.FetchLogin(tokens_);
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(IsUnreachable(info.error())) << info.error().message();
  EXPECT_FALSE(base::Is(info.error(), ErrRefused()));
  EXPECT_EQ(c.Password, "") << "the password outlived the login";

  int connections = 0;
  while (true) {
    const int conn = ::accept4(raw, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) break;
    ::close(conn);
    ++connections;
  }
  EXPECT_EQ(connections, 1) << "a login after the token login that timed out";
}

TEST_F(APIProvisioningTest, RefusedPasswordLoginIsTyped) {
  for (const int status : {401, 403, 500}) {
    SCOPED_TRACE(status);
    Serve({{{"status", status}, {"body", "no"}}});
    Client c = Make();
    auto info = c.FetchLogin(tokens_);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message(), fmt::format("getinfo: HTTP {}: no", status));
    EXPECT_EQ(base::Is(info.error(), ErrRefused()), status != 500);
    EXPECT_FALSE(IsUnreachable(info.error()));
  }
}

// The configuration text is trimmed before its emptiness test but the private key is not, so a
// single blank counts as a key and no password login follows.
TEST_F(APIProvisioningTest, BlankPrivateKeyCountsForTokenLogin) {
  Serve({{{"authorization", "Bearer tok-old"}, {"json", {{"private_key", " "}}}}});
  Client c = Make();
  ASSERT_TRUE(state::SaveToken(c.Server, c.Username, "tok-old").has_value());
  auto info = c.FetchLogin(tokens_);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->PrivateKey, " ");
  EXPECT_EQ(Requests().size(), 1u);
}

// An answer without a token skips the save, so the old entry stays although it was refused. Token
// is empty here because the cached one is carried over only when the token login succeeds.
TEST_F(APIProvisioningTest, PasswordAnswerWithoutTokenLeavesCache) {
  Serve({{{"authorization", "Bearer tok-old"}, {"status", 401}},
         {{"authorization", nullptr}, {"json", kKeys}}});
  Client c = Make();
  ASSERT_TRUE(state::SaveToken(c.Server, c.Username, "tok-old").has_value());
  auto info = c.FetchLogin(tokens_);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Token, "");
  EXPECT_EQ(state::LoadToken(c.Server, c.Username), "tok-old");
}

// The cache is looked up by server and user, so router1's token is not found for router2. A token
// login would have sent "{}" as its body.
TEST_F(APIProvisioningTest, OtherUsersTokenNotUsed) {
  Serve({{{"authorization", nullptr}, {"json", kKeys}}});
  Client c = Make("router2");
  ASSERT_TRUE(state::SaveToken(c.Server, "router1", "tok-router1").has_value());
  ASSERT_TRUE(c.FetchLogin(tokens_).has_value());
  const auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0]["body"], "{}");
}

// No token is cached in any case, so the first request is already the password login. Whatever
// goes wrong, the password must be wiped, must not appear in the message, and nothing may be
// cached.
TEST_F(APIProvisioningTest, PasswordLoginFailures) {
  struct Case {
    const char* name;
    json rule;
    std::string err;
    // Set when the error carries a cause; err is then just the prefix in front of the cause's own
    // message.
    bool wrapped;
  };
  // Short printable bodies appear as sent, accented letters included, and others are quoted with
  // escapes. A body of 300 characters exceeds the 256 allowed, so its first 256 are quoted and
  // "..." follows the closing quote. The oversized body is a single byte above the 1048576 limit
  // and fails in the HTTP client, before any JSON is read.
  const Case cases[] = {
      {"500 empty", {{"status", 500}}, "getinfo: HTTP 500: ", false},
      {"401 plain body as sent", {{"status", 401}, {"body", "bad credentials"}}, "getinfo: HTTP 401: bad credentials", false},
      {"401 JSON body as sent", {{"status", 401}, {"body", "{\"error\":\"d\u00e9j\u00e0\"}"}},
       "getinfo: HTTP 401: {\"error\":\"d\u00e9j\u00e0\"}", false},
      {"401 body with line breaks quoted", {{"status", 401}, {"body", " no\nway \n"}},
       "getinfo: HTTP 401: \" no\\nway \\n\"", false},
      {"401 body with an escape sequence quoted", {{"status", 401}, {"body", "x\x1b[2Jy"}},
       "getinfo: HTTP 401: \"x\\x1b[2Jy\"", false},
      {"long body cut", {{"status", 502}, {"body", std::string(300, 'x')}},
       "getinfo: HTTP 502: \"" + std::string(256, 'x') + "\"...", false},
      {"body over the cap", {{"body", std::string(kMaxAnswerBody + 1, ' ')}}, "Post \"", false},
      {"empty 200", {{"body", ""}}, "getinfo json: ", true},
      {"quoted mtu", {{"body", "{\"mtu\":\"1420\"}"}}, "getinfo json: ", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // json::array forces a list of one rule; braces around a single json value can be taken as a
    // copy of that value.
    Serve(json::array({tc.rule}));
    Client c = Make("router1", "pw-secret");
    auto info = c.FetchLogin(tokens_);
    ASSERT_FALSE(info.has_value());
    const std::string& m = info.error().message();
    EXPECT_EQ(c.Password, "");
    // Three ways to compare: prefix plus cause for wrapped errors, the ending alone for the HTTP
    // client's error, whose middle holds the service's address, and the full text for the rest.
    if (tc.wrapped) {
      EXPECT_TRUE(m.starts_with(tc.err)) << m;
      ASSERT_NE(info.error().cause(), nullptr);
      EXPECT_EQ(m, tc.err + info.error().cause()->message());
    } else if (tc.err == "Post \"") {
      EXPECT_TRUE(m.ends_with("/cpe/getinfo\": answer body exceeds 1048576 bytes")) << m;
    } else {
      EXPECT_EQ(m, tc.err);
    }
    EXPECT_EQ(m.find("pw-secret"), std::string::npos);
    EXPECT_FALSE(state::LoadToken(c.Server, c.Username).has_value());
  }
}

TEST_F(APIProvisioningTest, LoginNeverFollowsARedirectAwayFromItsOrigin) {
  // A 307 repeats the POST with its body: to another host that would hand
  // over the password. The login fails naming the target, which sees
  // nothing; a redirect within the same origin is still followed.
  Serve({{{"path", "/cpe/getinfo"}, {"status", 307}, {"location", "https://127.0.0.1:{port}/steal"}},
         {{"path", "/steal"}, {"json", kKeys}},
         {{"path", "/cpe/getroutes"}, {"status", 308}, {"location", "/cpe/routes2"}},
         {{"path", "/cpe/routes2"}, {"json", {{"routes", {"10.0.0.0/8"}}}}}});
  // With a token cached, both kinds of login meet the redirect, so the rule is checked for the
  // bearer token as well as for the password.
  ASSERT_TRUE(state::SaveToken(server_->server(), "router1", "tok-cached").has_value());
  Client c = Make("router1", "pw-secret");
  auto info = c.FetchLogin(tokens_);
  ASSERT_FALSE(info.has_value());
  // The port is the same in both addresses; the different host is enough to make it another
  // origin.
  EXPECT_EQ(info.error().message(),
            "Post \"https://api." + server_->server() + "/cpe/getinfo\": redirect to \"https://127.0.0.1:" +
                std::to_string(server_->port()) + "/steal\" refused: only the same https host and port is followed");
  for (const auto& r : Requests()) EXPECT_EQ(r["path"], "/cpe/getinfo");
  EXPECT_EQ(Requests().size(), 2u);  // the token login, then the password login

  // The same client still works after the failed login, and the relative location keeps this
  // redirect on its own host and port.
  auto routes = c.FetchRoutes("tok");
  ASSERT_TRUE(routes.has_value()) << routes.error().message();
  EXPECT_EQ(routes->value(), std::vector<std::string>{"10.0.0.0/8"});
}

// Every member of the answer is optional, so "{}" is a successful login that saves nothing. The
// missing fields come to light only in BuildUAPI.
TEST_F(APIProvisioningTest, EmptyObjectIsAnEmptyAnswer) {
  Serve({{{"body", "{}"}}});
  Client c = Make();
  auto info = c.FetchLogin(tokens_);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Token, "");
  EXPECT_FALSE(state::LoadToken(c.Server, c.Username).has_value());
  EXPECT_EQ(BuildUAPI(*info).error().message(),
            "getinfo: missing wireguard fields (need wireguard_config or private_key/public_key/endpoint)");
}

TEST_F(APIProvisioningTest, ServerTextFormsReachTheService) {
  Serve({{{"path", "/cpe/getinfo"}, {"json", With(kKeys, {{"token", "t"}})}},
         {{"path", "//cpe/getinfo"}, {"json", With(kKeys, {{"token", "t2"}})}}});
  const std::string hostport = server_->server();
  httpc::Options o;
  o.ca_file = server_->ca_file();
  for (const std::string& server : {" https://" + hostport + "/\n", "http://" + hostport}) {
    Client c = NewClient(server, "u", "p", o);
    auto info = c.FetchLogin(tokens_);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->Token, "t");
    // The cache is keyed by the trimmed server text.
    EXPECT_EQ(state::LoadToken(std::string(base::TrimSpace(server)), "u"), "t");
  }
  // Only one of the two slashes is removed, so the other joins the path and the request asks for
  // "//cpe/getinfo", which the second rule answers.
  Client doubled = NewClient(hostport + "//", "u2", "p", o);
  auto info = doubled.FetchLogin(tokens_);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Token, "t2");
  EXPECT_EQ(Requests().back()["path"], "//cpe/getinfo");
  EXPECT_EQ(Requests().back()["authority"], "api." + hostport);
}

// The blank in the host makes NewRequest fail, so no service is needed. Both calls pass the
// parser's error on without a prefix of their own.
TEST_F(APIProvisioningTest, UnbuildableRequestGivesTheURLParserError) {
  Client c = NewClient("prov example", "u", "pw-secret");
  auto info = c.FetchLogin(tokens_);
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().message().starts_with("parse \"https://api.prov example/cpe/getinfo\": "))
      << info.error().message();
  auto routes = c.FetchRoutes("tok");
  ASSERT_FALSE(routes.has_value());
  EXPECT_TRUE(routes.error().message().starts_with("parse \"https://api.prov example/cpe/getroutes\": "));
}

TEST_F(APIProvisioningTest, NoAnswerGivesTheHTTPClientError) {
  Serve({{{"body", "{}"}, {"delay", 5}}});
  httpc::Options o;
  o.ca_file = server_->ca_file();
  // Room for a TLS handshake on a slow (emulated) machine, far below the delay.
  o.timeout = std::chrono::milliseconds(1500);
  // Built directly because Make offers no way to set the time-out.
  Client c = NewClient(server_->server(), "u", "pw-secret", o);
  auto info = c.FetchLogin(tokens_);
  ASSERT_FALSE(info.has_value());
  const std::string& m = info.error().message();
  EXPECT_TRUE(m.starts_with("Post \"https://api." + server_->server() + "/cpe/getinfo\": ")) << m;
  // Either wording passes, as the text comes from the HTTP layer and not from this client.
  EXPECT_TRUE(m.find("timed out") != std::string::npos || m.find("timeout") != std::string::npos)
      << m;
  EXPECT_EQ(m.find("pw-secret"), std::string::npos);
}

// Entries come back exactly as sent, with the leading blank, the duplicate and the invalid one
// kept; FetchRoutes does no filtering. A null or missing list must stay distinct from an empty
// one.
TEST_F(APIProvisioningTest, Routes) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::vector<std::string>> want;
  };
  const Case cases[] = {
      {"list", R"({"routes":[" 10.0.0.0/8","10.0.0.0/8","bogus"]})",
       std::vector<std::string>{" 10.0.0.0/8", "10.0.0.0/8", "bogus"}},
      {"empty list", R"({"routes":[]})", std::vector<std::string>{}},
      {"null", R"({"routes":null})", std::nullopt},
      {"missing", R"({"other":1})", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Serve({{{"method", "GET"}, {"path", "/cpe/getroutes"}, {"authorization", "Bearer tok"}, {"body", tc.body}}});
    Client c = Make();
    auto routes = c.FetchRoutes("tok");
    ASSERT_TRUE(routes.has_value()) << routes.error().message();
    // Compares the inner optional, so an absent list does not equal an empty one.
    EXPECT_EQ(*routes, tc.want);
  }
}

// A provider's list runs to hundreds of thousands of networks, several
// times the cap of the other answers.
TEST_F(APIProvisioningTest, RoutesAtProviderScale) {
  std::vector<std::string> want;
  std::string body = R"({"routes":[)";
  for (int i = 0; i < 150000; ++i) {
    want.push_back(fmt::format("10.{}.{}.{}/32", i >> 16, (i >> 8) & 255, i & 255));
    body += (i == 0 ? "\"" : ",\"") + want.back() + "\"";
  }
  body += "]}";
  // Makes sure the list really is beyond the ordinary limit; otherwise the test would pass without
  // the larger one that FetchRoutes sets, 48 times as much.
  ASSERT_GT(body.size(), 2 * kMaxAnswerBody);
  Serve({{{"method", "GET"}, {"path", "/cpe/getroutes"}, {"body", body}}});
  Client c = Make();
  auto routes = c.FetchRoutes("tok");
  ASSERT_TRUE(routes.has_value()) << routes.error().message();
  ASSERT_TRUE(routes->has_value());
  EXPECT_EQ(**routes, want);
}

// An empty token means no Authorization header at all, not an empty "Bearer". As a GET without a
// body, the request carries no content type either.
TEST_F(APIProvisioningTest, RoutesWithoutTokenSendNoAuthorization) {
  Serve({{{"method", "GET"}, {"path", "/cpe/getroutes"}, {"authorization", nullptr},
          {"body", R"({"routes":["192.0.2.0/24"]})"}}});
  Client c = Make();
  auto routes = c.FetchRoutes("");
  ASSERT_TRUE(routes.has_value()) << routes.error().message();
  ASSERT_TRUE(routes->has_value());
  EXPECT_EQ(**routes, std::vector<std::string>{"192.0.2.0/24"});
  const auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["body"], "");
  bool found = true;
  HeaderOf(reqs[0], "content-type", &found);
  EXPECT_FALSE(found);
}

// The refusal's body ends in a line break, so it is quoted with the break escaped. The second
// answer has status 200 but gives a string where a list belongs, which the JSON reader refuses.
TEST_F(APIProvisioningTest, RoutesFailures) {
  Serve({{{"authorization", "Bearer bad"}, {"status", 403}, {"body", "forbidden\n"}},
         {{"authorization", "Bearer odd"}, {"body", R"({"routes":"10.0.0.0/8"})"}}});
  Client c = Make();
  auto refused = c.FetchRoutes("bad");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "getroutes: HTTP 403: \"forbidden\\n\"");
  auto odd = c.FetchRoutes("odd");
  ASSERT_FALSE(odd.has_value());
  // The reader's own error, with no context added here.
  EXPECT_FALSE(odd.error().message().starts_with("getroutes")) << odd.error().message();
}

// The list read as it arrives gives what the answer read whole gives, list
// or error, compressed or not; a refused answer's text is quoted from its
// first bytes only.
TEST_F(APIProvisioningTest, RoutesReadAsTheyArrive) {
  std::string long_list = R"({"routes":[)";
  for (int i = 0; i < 40000; ++i) long_list += (i ? ",\"10." : "\"10.") + std::to_string(i >> 8) + "." + std::to_string(i & 255) + ".0/24\"";
  long_list += "]}";
  const std::string bodies[] = {
      long_list,
      R"({"routes":["caf\u00e9","a\ud800b"],"x":[1,{"y":null}]})",
      R"({"routes":["a"],"routes":null})",
      long_list.substr(0, long_list.size() - 1),
      R"({"routes":[1]})",
      R"({"routes":["a"]}x)",
  };
  for (const std::string& body : bodies) {
    for (const bool gzip : {false, true}) {
      SCOPED_TRACE(body.substr(0, 40) + (gzip ? " gzip" : ""));
      Serve({{{"method", "GET"}, {"path", "/cpe/getroutes"}, {"body", body}, {"gzip", gzip}}});
      Client c = Make();
      auto got = c.FetchRoutes("tok");
      auto want = ParseGetRoutesResponse(body);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (want) {
        EXPECT_EQ(*got, *want);
      } else {
        EXPECT_EQ(got.error().message(), want.error().message());
      }
    }
  }
  const std::string long_refusal(5000, 'n');
  Serve({{{"status", 500}, {"body", long_refusal}}});
  Client c = Make();
  auto refused = c.FetchRoutes("tok");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "getroutes: HTTP 500: \"" + std::string(kErrorBodyExcerpt, 'n') + "\"...");
}

}  // namespace
}  // namespace ketctl::api
