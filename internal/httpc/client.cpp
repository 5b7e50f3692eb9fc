#include "internal/httpc/client.h"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/httpc/url.h"

namespace ketctl::httpc {
namespace {

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

// The receiving end of one transfer.
struct Sink {
  std::string* body;
  std::size_t max;
  bool cut = false;
};

size_t OnWrite(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * nmemb;
  if (sink->max == 0) {
    sink->body->append(data, n);
    return n;
  }
  const size_t room = sink->max - sink->body->size();
  if (n <= room) {
    sink->body->append(data, n);
    return n;
  }
  sink->body->append(data, room);
  sink->cut = true;
  return 0;  // stops the transfer: we have all we will read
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

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Client::Easy {
  std::unique_ptr<CURL, EasyDeleter> handle;
};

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
  Sink sink{&response.body, options_.max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Our own headers as given.
  Slist headers;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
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

  const long timeout_ms = static_cast<long>(options_.timeout.count());
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // No proxy from the environment, ever.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  // Redirects: at most 10; a 301/302/303 turns POST into GET, 307/308 repeat
  // it with its body; libcurl drops our Authorization on a change of host.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_POSTREDIR, 0L);
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);

  if (request.method == "POST") {
    // Plain POST (not a custom method) so that redirects may turn it into GET.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method == "GET" && !request.has_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.has_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  const CURLcode rc = curl_easy_perform(e);
  // Unhook buffers that die with this call.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) {
    const std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return base::Fail(fmt::format("{}: {}", what, LowerFirst(reason)));
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
  long version = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
  response.proto = ProtoName(version);
  return response;
}

}  // namespace ketctl::httpc
