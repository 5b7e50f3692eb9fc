#include "internal/api/client.h"

#include <fmt/format.h>

#include "internal/api/keys.h"
#include "internal/base/secret.h"
#include "internal/base/text.h"
#include "internal/jsonio/jsonio.h"

namespace ketctl::api {
namespace {

constexpr jsonio::Field<GetInfoRequest> kGetInfoRequestFields[] = {
    {"username", &GetInfoRequest::Username},
    {"password", &GetInfoRequest::Password},
};

constexpr jsonio::Field<GetInfoResponse> kGetInfoResponseFields[] = {
    {"token", &GetInfoResponse::Token},
    {"wireguard_config", &GetInfoResponse::WireGuardConfig},
    {"endpoint", &GetInfoResponse::Endpoint},
    {"public_key", &GetInfoResponse::PublicKey},
    {"private_key", &GetInfoResponse::PrivateKey},
    {"allowed_ips", &GetInfoResponse::AllowedIPs},
    {"address", &GetInfoResponse::Address},
    {"dns", &GetInfoResponse::DNS},
    {"doh_url", &GetInfoResponse::DoHURL},
    {"mtu", &GetInfoResponse::MTU},
};

constexpr jsonio::Field<GetRoutesResponse> kGetRoutesResponseFields[] = {
    {"routes", &GetRoutesResponse::Routes},
};

bool IsSuccess(long status) { return status >= 200 && status <= 299; }

// Whether a text shows on a terminal as it is: printable characters only,
// no C0 or C1 control that could break a line or start an escape sequence,
// no invalid UTF-8.
bool IsPlainText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const char32_t r = base::DecodeRune(s, i, &len);
    if (r < 0x20 || (r >= 0x7f && r < 0xa0) || (r == base::kRuneError && len == 1)) return false;
    i += len;
  }
  return true;
}

// An answer's body in an error text: as the service sent it when it is
// short plain text; otherwise quoted with its control bytes escaped, so
// that line breaks and escape sequences cannot forge lines on a terminal,
// and cut to what a person reads.
std::string BodyExcerpt(std::string_view body) {
  if (body.size() <= kErrorBodyExcerpt) {
    return IsPlainText(body) ? std::string(body) : base::Quote(body);
  }
  return base::Quote(body.substr(0, kErrorBodyExcerpt)) + "...";
}

using base::Wipe;

// Wipes, when they go, the answer and the headers of a request that carried
// a secret (the password in the body, the token in a header, the token and
// the keys in the answer).
struct WipeExchange {
  httpc::Request* request = nullptr;
  base::Result<httpc::Response>* response = nullptr;
  ~WipeExchange() {
    if (request != nullptr) {
      Wipe(request->body);
      for (auto& [name, value] : request->headers) Wipe(value);
    }
    if (response != nullptr && *response) Wipe((*response)->body);
  }
};

// The server text trimmed and without one leading "https://", then one
// leading "http://" (both compared in lower case exactly).
std::string_view withoutScheme(std::string_view server) {
  std::string_view s = base::TrimSpace(server);
  if (base::HasPrefix(s, "https://")) s.remove_prefix(8);
  if (base::HasPrefix(s, "http://")) s.remove_prefix(7);
  return s;
}

}  // namespace

const base::Error& ErrRefused() {
  static const base::Error refused("login refused");
  return refused;
}

bool IsUnreachable(const base::Error& err) { return base::Is(err, httpc::ErrUnreachable()); }

GetInfoRequest::~GetInfoRequest() { Wipe(Password); }

GetInfoResponse::~GetInfoResponse() {
  Wipe(Token);
  Wipe(WireGuardConfig);
  Wipe(PrivateKey);
}

std::string apiBase(std::string_view server) {
  std::string_view s = withoutScheme(server);
  if (base::HasSuffix(s, "/")) s.remove_suffix(1);
  return "https://api." + std::string(s);
}

std::string APIHost(std::string_view server) { return "api." + std::string(withoutScheme(server)); }

Client NewClient(std::string_view server, std::string_view username, std::string_view password,
                 httpc::Options options) {
  if (options.body_limit == 0) options.body_limit = kMaxAnswerBody;
  Client c(std::move(options));
  c.Server = std::string(base::TrimSpace(server));
  c.Username = std::string(username);
  c.Password = std::string(password);
  return c;
}

base::Result<GetInfoResponse> Client::fetchGetInfoWithToken(std::string_view token) {
  auto req = httpc::NewRequest("POST", apiBase(Server) + "/cpe/getinfo", "{}");
  if (!req) return base::Fail(req.error());
  std::string bearer;
  bearer.reserve(7 + token.size());
  bearer.append("Bearer ").append(token);
  // Put in place, not through an initializer list, whose copies would go
  // unwiped.
  req->headers.reserve(2);
  req->headers.emplace_back("Authorization", std::move(bearer));
  req->headers.emplace_back("Content-Type", "application/json");
  req->same_origin_redirects = true;
  auto resp = HTTP.Do(*req);
  const WipeExchange wipe{&*req, &resp};
  if (!resp) return base::Fail(resp.error());
  if (!IsSuccess(resp->status)) return base::Fail(fmt::format("getinfo token: HTTP {}", resp->status));
  return ParseGetInfoResponse(resp->body);
}

base::Result<GetInfoResponse> Client::FetchLogin(const TokenStore& tokens) {
  // One login per connect: the password is not needed after it, and the
  // process lives on for the whole tunnel. Wiped on every way out.
  struct WipePassword {
    std::string& password;
    ~WipePassword() { Wipe(password); }
  } wipe{Password};
  std::optional<std::string> cached;
  struct WipeCached {
    std::optional<std::string>& token;
    ~WipeCached() {
      if (token) Wipe(*token);
    }
  } wipe_cached{cached};
  if (tokens.Load) cached = tokens.Load(Server, Username);
  if (cached) {
    auto info = fetchGetInfoWithToken(*cached);
    if (!info && IsUnreachable(info.error())) return base::Fail(info.error());
    // A refused or unusable token login is dropped without a word: the
    // password login below is the fall-back.
    if (info && (!base::TrimSpace(info->WireGuardConfig).empty() || !info->PrivateKey.empty())) {
      if (info->Token.empty()) info->Token = *cached;
      return info;
    }
  }

  GetInfoRequest login;
  login.Username = Username;
  login.Password = Password;
  std::string body = jsonio::Compact(login, kGetInfoRequestFields);
  Wipe(login.Password);
  auto req = httpc::NewRequest("POST", apiBase(Server) + "/cpe/getinfo", std::move(body));
  Wipe(body);  // left behind when the request could not take it
  if (!req) return base::Fail(req.error());
  req->headers = {{"Content-Type", "application/json"}};
  // The body holds the password: it goes nowhere but this https origin.
  req->same_origin_redirects = true;
  auto resp = HTTP.Do(*req);
  const WipeExchange wipe_exchange{&*req, &resp};
  Wipe(req->body);
  if (!resp) return base::Fail(resp.error());
  if (!IsSuccess(resp->status)) {
    std::string text = fmt::format("getinfo: HTTP {}: {}", resp->status, BodyExcerpt(resp->body));
    if (resp->status == 401 || resp->status == 403) {
      return base::Fail(base::WrapMessage(std::move(text), ErrRefused()));
    }
    return base::Fail(std::move(text));
  }
  auto info = ParseGetInfoResponse(resp->body);
  if (!info) return base::Fail(base::Wrap("getinfo json", info.error()));
  if (!info->Token.empty() && tokens.Save) {
    // The cache is a convenience; a failed save costs only a later password login.
    static_cast<void>(tokens.Save(Server, Username, info->Token));
  }
  return info;
}

base::Result<std::optional<base::PackedTexts>> Client::FetchRoutes(std::string_view token) {
  auto req = httpc::NewRequest("GET", apiBase(Server) + "/cpe/getroutes");
  if (!req) return base::Fail(req.error());
  if (!token.empty()) {
    std::string bearer;
    bearer.reserve(7 + token.size());
    bearer.append("Bearer ").append(token);
    req->headers.emplace_back("Authorization", std::move(bearer));
  }
  req->body_limit = HTTP.options().body_limit * kRoutesAnswerScale;
  // The list is read as it arrives, never held as text: of a refused
  // answer only what its error quotes is kept.
  jsonio::ListReader reader(kGetRoutesResponseFields[0].key);
  std::string excerpt;
  req->on_body = [&](long status, std::string_view piece) {
    if (IsSuccess(status)) {
      reader.Feed(piece);
    } else if (excerpt.size() <= kErrorBodyExcerpt) {
      excerpt.append(piece.substr(0, kErrorBodyExcerpt + 1 - excerpt.size()));
    }
  };
  auto resp = HTTP.Do(*req);
  // Only the request carries a secret here; the route list is not one.
  const WipeExchange wipe{&*req, nullptr};
  if (!resp) return base::Fail(resp.error());
  if (!IsSuccess(resp->status)) {
    return base::Fail(fmt::format("getroutes: HTTP {}: {}", resp->status, BodyExcerpt(excerpt)));
  }
  return reader.Finish();
}

base::Result<GetInfoResponse> ParseGetInfoResponse(std::string_view body) {
  return jsonio::Read<GetInfoResponse>(body, kGetInfoResponseFields);
}

base::Result<std::optional<base::PackedTexts>> ParseGetRoutesResponse(std::string_view body) {
  jsonio::ListReader reader(kGetRoutesResponseFields[0].key);
  reader.Feed(body);
  return reader.Finish();
}

base::Result<std::string> BuildUAPI(const GetInfoResponse& info) {
  if (const std::string_view config = base::TrimSpace(info.WireGuardConfig); !config.empty()) {
    return std::string(config);
  }
  if (info.PrivateKey.empty() || info.PublicKey.empty() || info.Endpoint.empty()) {
    return base::Fail(
        "getinfo: missing wireguard fields (need wireguard_config or "
        "private_key/public_key/endpoint)");
  }
  auto private_key = ToUAPIKey(info.PrivateKey);
  if (!private_key) return base::Fail(base::Wrap("private_key", private_key.error()));
  auto public_key = ToUAPIKey(info.PublicKey);
  if (!public_key) return base::Fail(base::Wrap("public_key", public_key.error()));

  std::string text;
  // Room for the usual text up front: a growing buffer would leave copies
  // of the private key behind in freed memory.
  text.reserve(512 + info.AllowedIPs.size());
  text.append("private_key=").append(*private_key).append("\n");
  text += "listen_port=0\n";
  text += "replace_peers=true\n";
  text += "public_key=" + *public_key + "\n";
  text += "endpoint=" + std::string(base::TrimSpace(info.Endpoint)) + "\n";
  text += "persistent_keepalive_interval=25\n";
  std::string_view allowed = base::TrimSpace(info.AllowedIPs);
  if (allowed.empty()) allowed = "0.0.0.0/0,::/0";
  for (const std::string_view piece : base::Split(allowed, ",")) {
    const std::string_view ip = base::TrimSpace(piece);
    if (!ip.empty()) text += "allowed_ip=" + std::string(ip) + "\n";
  }
  Wipe(*private_key);
  return text;
}

}  // namespace ketctl::api
