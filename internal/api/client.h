// The provisioning client: log in (cached token first, then the password),
// fetch the route list, and turn a login answer into WireGuard configuration
// text. One Client belongs to one connect and owns its HTTP client, and with
// it the connection that its requests reuse.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/texts.h"
#include "internal/httpc/client.h"

namespace ketctl::api {

// The longest answer body read from the service, on the wire and once
// decompressed; a login answer is a few kilobytes.
inline constexpr std::size_t kMaxAnswerBody = 1 << 20;
// The route list's answer may be far longer: about 20 bytes a network, so
// this admits more than 2,000,000 networks. It is parsed as it arrives and
// never held whole: a list costs what it is kept in.
inline constexpr std::size_t kRoutesAnswerScale = 48;
// Bytes of an answer body quoted in an error text.
inline constexpr std::size_t kErrorBodyExcerpt = 256;

// Body of a password login.
struct GetInfoRequest {
  std::string Username;
  std::string Password;
  ~GetInfoRequest();
};

// A login answer. Every member is optional on the wire; missing ones stay empty.
struct GetInfoResponse {
  std::string Token;
  std::string WireGuardConfig;
  std::string Endpoint;
  std::string PublicKey;
  std::string PrivateKey;
  std::string AllowedIPs;
  std::string Address;
  std::string DNS;
  std::string DoHURL;
  std::int64_t MTU = 0;

  GetInfoResponse() = default;
  GetInfoResponse(const GetInfoResponse&) = default;
  GetInfoResponse(GetInfoResponse&&) = default;
  GetInfoResponse& operator=(const GetInfoResponse&) = default;
  GetInfoResponse& operator=(GetInfoResponse&&) = default;
  // The token and the keys are wiped as the answer goes.
  ~GetInfoResponse();
};

struct GetRoutesResponse {
  std::optional<base::PackedTexts> Routes;
};

// Where logins keep their token between runs; the caller owns the storage
// (the program passes the run directory's token file). Load gives the token
// cached for this server text and user, or std::nullopt; Save replaces it,
// and a failed save costs only a later password login. An empty member
// means no cache.
struct TokenStore {
  std::function<std::optional<std::string>(std::string_view server, std::string_view username)> Load;
  std::function<base::Status(std::string_view server, std::string_view username,
                             std::string_view token)>
      Save;
};

// What a password login that the service refused (HTTP 401 or 403) wraps;
// test with base::Is.
const base::Error& ErrRefused();
// Whether err comes from a request that never reached the service (a
// time-out, a refused connection, a name that does not resolve).
bool IsUnreachable(const base::Error& err);

class Client {
 public:
  // Use NewClient, which fills the fields.
  explicit Client(httpc::Options options = {}) : HTTP(std::move(options)) {}

  std::string Server;    // trimmed
  std::string Username;  // as given
  std::string Password;  // as given; sent only in the password login's body
  httpc::Client HTTP;

  // Token login with the token tokens caches when there is one and the
  // service accepts it; otherwise a password login, whose token refreshes
  // the cache. A token login that never reached the service fails the
  // login with its error: the password login would only wait as long again. Password is wiped and emptied when it returns, whatever the
  // outcome.
  base::Result<GetInfoResponse> FetchLogin(const TokenStore& tokens);
  // An absent list (no "routes", or null) stays std::nullopt; [] is empty.
  // Its answer body may be kRoutesAnswerScale times the client's limit.
  base::Result<std::optional<base::PackedTexts>> FetchRoutes(std::string_view token);

  // Internal to FetchLogin; public for tests.
  base::Result<GetInfoResponse> fetchGetInfoWithToken(std::string_view token);
};

// Makes the client; no request is sent and nothing can fail. The program
// always uses the default options (60-second time-out, the system's roots,
// answer bodies up to kMaxAnswerBody); only tests pass others.
Client NewClient(std::string_view server, std::string_view username, std::string_view password,
                 httpc::Options options = {});

// The service's answers read as FetchLogin and FetchRoutes read them: the
// JSON reader's rules, its own errors (the route list's through
// jsonio::ListReader, as FetchRoutes reads it as it arrives).
base::Result<GetInfoResponse> ParseGetInfoResponse(std::string_view body);
base::Result<std::optional<base::PackedTexts>> ParseGetRoutesResponse(std::string_view body);

// "https://api." + the server text, trimmed, without one leading "https://",
// then one leading "http://", then one trailing "/".
std::string apiBase(std::string_view server);

// "api." + the server text, trimmed, without one leading "https://", then one
// leading "http://"; unlike apiBase a trailing "/" stays. Recorded in the
// session for information only.
std::string APIHost(std::string_view server);

// The WireGuard configuration text for a login answer: the service's own wireguard_config when it has one, else a text built from
// the separate keys, endpoint and allowed networks.
base::Result<std::string> BuildUAPI(const GetInfoResponse& info);

}  // namespace ketctl::api
