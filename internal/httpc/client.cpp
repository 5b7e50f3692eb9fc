#include "internal/httpc/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/x509v3.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/secret.h"
#include "internal/base/text.h"
#include "internal/httpc/url.h"

namespace ketctl::httpc {
namespace {

// Header lines may carry a token: wiped before libcurl frees them.
struct SlistDeleter {
  void operator()(curl_slist* l) const {
    for (curl_slist* at = l; at != nullptr; at = at->next) {
      if (at->data != nullptr) explicit_bzero(at->data, std::strlen(at->data));
    }
    curl_slist_free_all(l);
  }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  const CURLUcode rc = curl_url_get(u, part, &raw, flags);
  const std::unique_ptr<char, CurlFree> p(raw);
  if (rc != CURLUE_OK || p == nullptr) return {};
  return p.get();
}

// The receiving end of one transfer.
struct Sink {
  std::string* body = nullptr;
  // Where the body goes instead, and how much of it has gone.
  const std::function<void(long, std::string_view)>* on_body = nullptr;
  std::size_t received = 0;
  std::size_t max = 0;
  std::size_t limit = 0;    // 0: none
  bool cut = false;
  bool over_limit = false;  // the body outgrew limit, on the wire or decoded

  // Redirect checking (same_origin_redirects): the request's URL, the
  // answer being read, and the target refused, if any.
  const std::string* origin_url = nullptr;
  long status = 0;
  std::string location;
  std::string refused;
  // The transfer's handle: the first piece of a body reserves its announced
  // length, so that a long body is never copied into storage that it then
  // outgrows (old and new storage held at once).
  CURL* easy = nullptr;
};

void ReserveAnnounced(Sink& sink) {
  curl_off_t announced = -1;
  if (sink.easy == nullptr ||
      curl_easy_getinfo(sink.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK ||
      announced <= 0) {
    return;
  }
  std::size_t want = static_cast<std::size_t>(announced);
  if (sink.limit != 0) want = std::min(want, sink.limit);
  if (sink.max != 0) want = std::min(want, sink.max);
  sink.body->reserve(want);
}

size_t OnWrite(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * nmemb;
  if (sink->on_body != nullptr) {
    if (sink->limit != 0 && n > sink->limit - std::min(sink->limit, sink->received)) {
      sink->over_limit = true;
      return 0;
    }
    sink->received += n;
    long status = 0;
    static_cast<void>(curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status));
    (*sink->on_body)(status, std::string_view(data, n));
    return n;
  }
  if (sink->body->empty()) ReserveAnnounced(*sink);
  if (sink->limit != 0 && n > sink->limit - std::min(sink->limit, sink->body->size())) {
    sink->over_limit = true;
    return 0;
  }
  if (sink->max == 0) {
    base::SecretAppend(*sink->body, std::string_view(data, n));
    return n;
  }
  const size_t room = sink->max - sink->body->size();
  if (n <= room) {
    base::SecretAppend(*sink->body, std::string_view(data, n));
    return n;
  }
  base::SecretAppend(*sink->body, std::string_view(data, room));
  sink->cut = true;
  return 0;  // stops the transfer: we have all we will read
}

// Bytes as they come over the wire, before any decompression.
int OnProgress(void* user, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->limit != 0 && dlnow > 0 && static_cast<std::size_t>(dlnow) > sink->limit) {
    sink->over_limit = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

// Target resolved against base; false when it is not an https URL on
// base's host and port (or does not parse at all).
bool SameHTTPSOrigin(const std::string& base, const std::string& target, std::string* absolute) {
  Url b(curl_url());
  Url t(curl_url());
  if (!b || !t) return false;
  if (curl_url_set(b.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return false;
  // A URL set over another is read relative to it, as a browser reads Location.
  if (curl_url_set(t.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(t.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  *absolute = UrlPart(t.get(), CURLUPART_URL);
  return base::ToLowerASCII(UrlPart(t.get(), CURLUPART_SCHEME)) == "https" &&
         base::EqualFoldASCII(UrlPart(t.get(), CURLUPART_HOST), UrlPart(b.get(), CURLUPART_HOST)) &&
         UrlPart(t.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) ==
             UrlPart(b.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// Sees each answer's header lines before libcurl acts on them, so a redirect
// to another origin is stopped before the request is repeated there.
size_t OnHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * nmemb;
  if (sink->origin_url == nullptr) return n;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (base::HasPrefix(line, "HTTP/")) {
    sink->status = 0;
    sink->location.clear();
    if (const auto sp = line.find(' '); sp != std::string_view::npos) {
      const std::string_view code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), sink->status);
    }
    return n;
  }
  if (line.size() > 9 && base::EqualFoldASCII(line.substr(0, 9), "location:")) {
    sink->location = std::string(base::TrimSpace(line.substr(9)));
    return n;
  }
  if (line.empty() && sink->status >= 300 && sink->status <= 399 && !sink->location.empty()) {
    std::string absolute;
    if (!SameHTTPSOrigin(*sink->origin_url, sink->location, &absolute)) {
      sink->refused = absolute.empty() ? sink->location : absolute;
      return 0;  // aborts before the redirect is followed
    }
  }
  return n;
}

// "POST" -> "Post", the form of the method in our error texts.
std::string MethodWord(std::string_view method) {
  std::string w = base::ToLowerASCII(method);
  if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

std::string LowerFirst(std::string s) {
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string ProtoName(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2";
    case CURL_HTTP_VERSION_3: return "HTTP/3";
    default: return "";
  }
}

// libcurl on mbedTLS 2.28, as OpenWrt's feed builds it, hands an IP
// address host to mbedtls_ssl_set_hostname like a name, and mbedTLS 2.28
// matches it against the certificate's CN and DNS names only, never its IP
// address entries: every https://<IP> fails with BADCERT_CN_MISMATCH. There
// we check the IP address entries ourselves, during the handshake, through
// mbedTLS's verify callback (reached through CURLOPT_SSL_CTX_FUNCTION): at
// the server's certificate, a mismatch flag is cleared only when the host
// is an IP literal that the certificate names as an IP address, as
// OpenSSL's libcurl checks it. Every other flag (chain, dates) stays, and
// curl still refuses a connection with any flag left.
namespace mbed {

constexpr std::uint32_t kBadcertCnMismatch = 0x04;  // MBEDTLS_X509_BADCERT_CN_MISMATCH

// The head of mbedtls_x509_crt, the same in mbedTLS 2.x and 3.x: the
// certificate's DER follows the own_buffer flag.
struct X509Buf {
  int tag;
  std::size_t len;
  unsigned char* p;
};
struct X509CrtHead {
  int own_buffer;
  X509Buf raw;
};

using VerifyFn = int (*)(void*, void*, int, std::uint32_t*);
using ConfVerifyFn = void (*)(void*, VerifyFn, void*);

// mbedtls_ssl_conf_verify when the libcurl in use runs on mbedTLS, else null.
ConfVerifyFn ConfVerify() {
  static const ConfVerifyFn fn = []() -> ConfVerifyFn {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    if (v == nullptr || v->ssl_version == nullptr || !base::HasPrefix(v->ssl_version, "mbedTLS/")) return nullptr;
    return reinterpret_cast<ConfVerifyFn>(::dlsym(RTLD_DEFAULT, "mbedtls_ssl_conf_verify"));
  }();
  return fn;
}

int Verify(void* ip, void* crt, int depth, std::uint32_t* flags) {
  if (depth != 0 || (*flags & kBadcertCnMismatch) == 0) return 0;
  const auto* head = static_cast<const X509CrtHead*>(crt);
  const unsigned char* der = head->raw.p;
  X509* cert = d2i_X509(nullptr, &der, static_cast<long>(head->raw.len));
  if (cert == nullptr) return 0;
  if (X509_check_ip_asc(cert, static_cast<const std::string*>(ip)->c_str(), 0) == 1) {
    *flags &= ~kBadcertCnMismatch;
  }
  X509_free(cert);
  return 0;
}

// The IP literal of host ("[::1]" for IPv6 in a URL), or "".
std::string IPLiteral(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1) return host;
  return {};
}

}  // namespace mbed

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  // libcurl's own copies of what it sends and receives (the password's
  // body, the token's header, the login answer) are wiped as it frees them.
  std::call_once(once, [] {
    // OpenSSL's too (its record buffers hold the plaintext): possible only
    // before its first allocation, which in a connect comes after this; a
    // refusal leaves OpenSSL its own allocator.
    (void)CRYPTO_set_mem_functions(
        [](std::size_t n, const char*, int) { return std::malloc(n); },
        [](void* p, std::size_t n, const char*, int) { return base::WipingRealloc(p, n); },
        [](void* p, const char*, int) { base::WipingFree(p); });
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, std::malloc, base::WipingFree, base::WipingRealloc, ::strdup,
                         std::calloc);
  });
}

struct Client::Easy {
  // The IP hosts of the TLS connections this handle has set up, which
  // mbedTLS's verify callbacks point at: kept (at stable addresses) as
  // long as the connections may live, and declared before handle, so that
  // it outlives them. One short string per new connection.
  std::deque<std::string> verify_ips;
  std::unique_ptr<CURL, EasyDeleter> handle;
};

namespace {

// Called by libcurl on mbedTLS for each new TLS connection, before its
// handshake, with that connection's mbedtls_ssl_config. The connection's
// URL is the one being fetched now (after any redirect); its host counts
// only when it is an IP literal and the address connected to.
CURLcode OnSslContext(CURL* curl, void* ssl_config, void* user) {
  auto* verify_ips = static_cast<std::deque<std::string>*>(user);
  const mbed::ConfVerifyFn conf_verify = mbed::ConfVerify();
  if (conf_verify == nullptr) return CURLE_OK;
  const char* url = nullptr;
  const char* peer = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr ||
      curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &peer) != CURLE_OK || peer == nullptr) {
    return CURLE_OK;
  }
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return CURLE_OK;
  const std::string ip = mbed::IPLiteral(UrlPart(u.get(), CURLUPART_HOST));
  unsigned char a[16] = {}, b[16] = {};
  const int family = ip.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (ip.empty() || ::inet_pton(family, ip.c_str(), a) != 1 || ::inet_pton(family, peer, b) != 1 ||
      std::memcmp(a, b, sizeof a) != 0) {
    return CURLE_OK;
  }
  verify_ips->push_back(ip);
  conf_verify(ssl_config, mbed::Verify, &verify_ips->back());
  return CURLE_OK;
}

}  // namespace

const base::Error& ErrUnreachable() {
  static const base::Error unreachable("server unreachable");
  return unreachable;
}

base::Result<Request> NewRequest(std::string method, std::string url) {
  if (auto parsed = ParseURL(url); !parsed) return base::Fail(parsed.error());
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

base::Result<Request> NewRequest(std::string method, std::string url, std::string body) {
  auto r = NewRequest(std::move(method), std::move(url));
  if (!r) return r;
  r->body = std::move(body);
  r->has_body = true;
  return r;
}

Client::Client(Options options) : options_(std::move(options)), easy_(std::make_unique<Easy>()) {
  GlobalInit();
}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

base::Result<Response> Client::Do(const Request& request) {
  const std::string what = fmt::format("{} {}", MethodWord(request.method), base::Quote(request.url));
  if (!easy_->handle) {
    easy_->handle.reset(curl_easy_init());
    if (!easy_->handle) return base::Fail(fmt::format("{}: cannot create HTTP handle", what));
  } else {
    // Keeps the connection cache and TLS sessions, drops every option.
    curl_easy_reset(easy_->handle.get());
  }
  CURL* e = easy_->handle.get();

  Response response;
  Sink sink;
  sink.body = &response.body;
  if (request.on_body) sink.on_body = &request.on_body;
  sink.max = options_.max_body;
  const std::size_t body_limit = request.body_limit != 0 ? request.body_limit : options_.body_limit;
  sink.limit = body_limit;
  if (request.same_origin_redirects) sink.origin_url = &request.url;
  sink.easy = e;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Our own headers as given.
  Slist headers;
  auto append = [&](std::string line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    base::Wipe(line);
    if (next != nullptr) {
      static_cast<void>(headers.release());
      headers.reset(next);
    }
    return next != nullptr;
  };
  bool ok = true;
  for (const auto& [name, value] : request.headers) {
    // "Name:" alone would delete a header in libcurl's syntax; "Name;" sends it empty.
    ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl's own additions that we do not want: "Accept: */*", a form
  // content type on POST bodies, and "Expect: 100-continue" that would hold
  // the body back for a round trip. "Name:" removes a header in its syntax.
  bool has_type = false;
  for (const auto& h : request.headers) has_type = has_type || base::EqualFoldASCII(h.first, "Content-Type");
  ok = ok && append("Accept:") && append("Expect:");
  if (!has_type) ok = ok && append("Content-Type:");
  if (!ok) return base::Fail(fmt::format("{}: out of memory", what));

  // Every option is checked: a TLS or proxy setting that did not take
  // must fail the request, never send it with libcurl's defaults.
  CURLcode set_rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (set_rc == CURLE_OK) set_rc = curl_easy_setopt(e, opt, value);
  };
  const long timeout_ms = static_cast<long>(options_.timeout.count());
  const char* redirect_protocols = request.same_origin_redirects ? "https" : "http,https";
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // No proxy from the environment, ever.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  // Redirects: at most 10; a 301/302/303 turns POST into GET, 307/308 repeat
  // it with its body; libcurl drops our Authorization on a change of host.
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_POSTREDIR, 0L);
  set(CURLOPT_UNRESTRICTED_AUTH, 0L);
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  if (!options_.ca_file.empty()) set(CURLOPT_CAINFO, options_.ca_file.c_str());
  if (mbed::ConfVerify() != nullptr) {
    set(CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    set(CURLOPT_SSL_CTX_DATA, &easy_->verify_ips);
  }
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, OnWrite);
  set(CURLOPT_WRITEDATA, &sink);
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, &sink);
  if (body_limit != 0) {
    // A declared length over the limit is refused before the body comes;
    // the progress count catches an undeclared one as it grows.
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body_limit));
    set(CURLOPT_XFERINFOFUNCTION, OnProgress);
    set(CURLOPT_XFERINFODATA, &sink);
    set(CURLOPT_NOPROGRESS, 0L);
  }

  if (request.method == "POST") {
    // Plain POST (not a custom method) so that redirects may turn it into GET.
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method == "GET" && !request.has_body) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.has_body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  if (set_rc != CURLE_OK) {
    curl_easy_reset(e);
    return base::Fail(fmt::format("{}: cannot set up the request: {}", what,
                                  LowerFirst(curl_easy_strerror(set_rc))));
  }

  const CURLcode rc = curl_easy_perform(e);
  // Unhook buffers that die with this call.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, nullptr);
  if (!sink.refused.empty()) {
    return base::Fail(fmt::format("{}: redirect to {} refused: only the same https host and port is followed",
                                  what, base::Quote(sink.refused)));
  }
  if (sink.over_limit || rc == CURLE_FILESIZE_EXCEEDED) {
    return base::Fail(fmt::format("{}: answer body exceeds {} bytes", what, body_limit));
  }
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) {
    const std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    std::string text = fmt::format("{}: {}", what, LowerFirst(reason));
    if (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_COULDNT_CONNECT ||
        rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
      return base::Fail(base::WrapMessage(std::move(text), ErrUnreachable()));
    }
    return base::Fail(std::move(text));
  }
  long version = 0;
  if (curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status) != CURLE_OK ||
      curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) {
    return base::Fail(fmt::format("{}: cannot read the answer's status", what));
  }
  response.proto = ProtoName(version);
  return response;
}

}  // namespace ketctl::httpc
