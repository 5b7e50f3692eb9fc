// A small blocking HTTPS client over one libcurl easy handle. A Client owns
// its handle for its whole life, so connections (and TLS sessions) stay open
// and are reused by its later requests; it is used by one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace ketctl::httpc {

// Runs curl_global_init exactly once per process; every Client calls it.
void GlobalInit();

struct Options {
  // Overall limit for one request: connect, TLS, sending, the whole answer.
  std::chrono::milliseconds timeout{60000};
  // Only tests set this: a PEM file of roots to trust instead of the system's.
  std::string ca_file;
  // Bytes of the answer body to keep; 0 keeps all. When reached, the transfer
  // stops and the answer is returned with the body cut there.
  std::size_t max_body = 0;
  // Largest answer body accepted, both as it comes over the wire and once
  // decompressed; 0 sets no limit. A longer one fails the request with
  // `Post "URL": answer body exceeds N bytes`. Checked before max_body.
  std::size_t body_limit = 0;
};

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string url;
  std::vector<Header> headers;  // sent as given, in order
  std::string body;
  bool has_body = false;
  // Follow a redirect only to the same https host and port; any other
  // target fails the request, naming it, before anything is sent there.
  // For requests that carry credentials in their body or headers.
  bool same_origin_redirects = false;
  // This request's Options::body_limit; 0 takes the client's.
  std::size_t body_limit = 0;
  // When set, the answer's body is handed here piece by piece as it
  // arrives, with the answer's status, and Response::body stays empty;
  // the limits hold as for a body kept (max_body aside).
  std::function<void(long status, std::string_view piece)> on_body;
};

struct Response {
  long status = 0;
  std::string body;
  // The protocol the answer came over: "HTTP/2", "HTTP/1.1", "HTTP/1.0".
  std::string proto;
};

// What the failures of a request that never reached the server wrap (test
// with base::Is): a time-out, a refused or failed connection, a name that
// does not resolve. Their texts stay libcurl's.
const base::Error& ErrUnreachable();

// A request with the URL checked first: a URL that does not parse gives the
// URL parser's error, as in `parse "URL": reason`.
base::Result<Request> NewRequest(std::string method, std::string url);
base::Result<Request> NewRequest(std::string method, std::string url, std::string body);

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const { return options_; }

  // Sends the request and reads the whole answer. An error means no answer
  // arrived; its text reads `Post "URL": reason` and never holds a header
  // value or the body.
  base::Result<Response> Do(const Request& request);

 private:
  struct Easy;
  Options options_;
  std::unique_ptr<Easy> easy_;
};

}  // namespace ketctl::httpc
