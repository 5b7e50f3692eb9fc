// TLS towards the resolver: the context every connection of a forwarder
// shares (trust store, ALPN, the last session for resumption) and the
// socket BIO under each connection.
#pragma once

#include <openssl/ssl.h>

#include <memory>

#include "internal/base/error.h"
#include "internal/doh/endpoint.h"
#include "internal/doh/options.h"

namespace ketctl::doh {

struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// The socket under TLS, read and written by our own BIO: send never raises
// SIGPIPE on a connection the resolver has closed, and a short read tells
// the loop that the socket is empty, which saves the read that would only
// have returned EAGAIN.
struct SocketIO {
  int fd = -1;
  bool drained = false;  // the last read found the socket empty
};

class TLSContext {
 public:
  // Verifies peers against http.ca_file, or kSystemCABundle
  // when it is empty; offers h2 and HTTP/1.1 in ALPN (HTTP/1.1 only when
  // http.http2 is false).
  static base::Result<std::unique_ptr<TLSContext>> Make(const HTTPClient& http);
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  // A client over io's socket whose certificate must name ep's host (or
  // IP), resuming the last session; nullptr when one cannot be armed.
  SslPtr NewClient(SocketIO* io, const Endpoint& ep) const;

 private:
  TLSContext() = default;
  static int OnNewSession(SSL* ssl, SSL_SESSION* session);

  struct CtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  };
  struct SessionFree {
    void operator()(SSL_SESSION* p) const { SSL_SESSION_free(p); }
  };

  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL_SESSION, SessionFree> session_;  // the last one the server gave us
};

}  // namespace ketctl::doh
