#include "internal/doh/tls.h"

#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

namespace ketctl::doh {
namespace {

int BioRead(BIO* b, char* buf, int len) {
  auto* io = static_cast<SocketIO*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(io->fd, buf, static_cast<std::size_t>(len), 0);
  if (n < 0) {
    io->drained = errno == EAGAIN || errno == EWOULDBLOCK;
    if (io->drained || errno == EINTR) BIO_set_retry_read(b);
    return -1;
  }
  io->drained = n < len;
  return static_cast<int>(n);
}

int BioWrite(BIO* b, const char* buf, int len) {
  auto* io = static_cast<SocketIO*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(io->fd, buf, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return -1;
  }
  return static_cast<int>(n);
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket");
    if (m != nullptr) {
      BIO_meth_set_read(m, &BioRead);
      BIO_meth_set_write(m, &BioWrite);
      BIO_meth_set_ctrl(m, &BioCtrl);
      BIO_meth_set_create(m, &BioCreate);
    }
    return m;
  }();
  return method;
}

}  // namespace

base::Result<std::unique_ptr<TLSContext>> TLSContext::Make(const HTTPClient& http) {
  std::unique_ptr<TLSContext> t(new TLSContext());
  t->ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!t->ctx_) return base::Fail("doh: tls: cannot make a context");
  SSL_CTX* ctx = t->ctx_.get();
  SSL_CTX_set_app_data(ctx, t.get());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A server that closes without close_notify ends the connection, not the
  // session: HTTP/2 frames and HTTP/1.1 lengths show a cut answer anyway.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The bundle of the system's roots by its path (OpenWrt's ca-bundle,
  // Debian's ca-certificates), not the library's compiled-in locations,
  // which differ from build to build and may name nothing on a router.
  const std::string bundle = http.ca_file.empty() ? std::string(kSystemCABundle) : http.ca_file;
  if (SSL_CTX_load_verify_locations(ctx, bundle.c_str(), nullptr) != 1) {
    return base::Fail(fmt::format("doh: tls: cannot load CA certificates {}", bundle));
  }
  static constexpr std::string_view kALPN("\x02h2\x08http/1.1", 12);
  const std::string_view alpn = http.http2 ? kALPN : kALPN.substr(3);
  // SSL_CTX_set_alpn_protos alone returns 0 on success.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn.data()),
                              static_cast<unsigned int>(alpn.size())) != 0) {
    return base::Fail("doh: tls: cannot set the protocol versions");
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One read takes in every record that has arrived, not a header and then
  // a body per record. Safe because connections read until WANT_READ.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, 32768);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &TLSContext::OnNewSession);
  if (SocketMethod() == nullptr) return base::Fail("doh: tls: cannot make a socket BIO");
  return t;
}

int TLSContext::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<TLSContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  self->session_.reset(session);
  return 1;  // we keep the reference
}

SslPtr TLSContext::NewClient(SocketIO* io, const Endpoint& ep) const {
  SslPtr ssl(SSL_new(ctx_.get()));
  BIO* bio = ssl ? BIO_new(SocketMethod()) : nullptr;
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, io);
  SSL_set_bio(ssl.get(), bio, bio);
  // The certificate must name the URL's host, whatever address we reached
  // it at; a connection whose check could not be armed is never used.
  const bool armed =
      ep.ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), ep.host.c_str()) == 1
                    : SSL_set_tlsext_host_name(ssl.get(), ep.host.c_str()) == 1 &&
                          SSL_set1_host(ssl.get(), ep.host.c_str()) == 1;
  if (!armed) return nullptr;
  // A session that cannot be set only costs a full handshake.
  if (session_) (void)SSL_set_session(ssl.get(), session_.get());
  SSL_set_connect_state(ssl.get());
  return ssl;
}

}  // namespace ketctl::doh
