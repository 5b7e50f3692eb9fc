#include "internal/doh/http2.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "internal/doh/http1.h"

namespace ketctl::doh {
namespace {

// Streams we open at once on one connection, whatever the server allows.
constexpr std::uint32_t kMaxStreams = 256;
// Flow-control credit we give the server, set once per connection.
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 1 << 24;

struct OptionDel {
  void operator()(nghttp2_option* o) const { nghttp2_option_del(o); }
};
struct CallbacksDel {
  void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};

const nghttp2_option* Options() {
  static const std::unique_ptr<nghttp2_option, OptionDel> option = [] {
    nghttp2_option* o = nullptr;
    if (nghttp2_option_new(&o) != 0) return std::unique_ptr<nghttp2_option, OptionDel>();
    // Until the server's SETTINGS arrive, assume the common limit.
    nghttp2_option_set_peer_max_concurrent_streams(o, 100);
    return std::unique_ptr<nghttp2_option, OptionDel>(o);
  }();
  return option.get();
}

}  // namespace

const nghttp2_session_callbacks* HTTP2::Callbacks() {
  static const std::unique_ptr<nghttp2_session_callbacks, CallbacksDel> callbacks = [] {
    nghttp2_session_callbacks* c = nullptr;
    if (nghttp2_session_callbacks_new(&c) != 0) {
      return std::unique_ptr<nghttp2_session_callbacks, CallbacksDel>();
    }
    nghttp2_session_callbacks_set_on_header_callback(c, &HTTP2::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, &HTTP2::OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, &HTTP2::OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(c, &HTTP2::OnNotSent);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, &HTTP2::OnFrame);
    return std::unique_ptr<nghttp2_session_callbacks, CallbacksDel>(c);
  }();
  return callbacks.get();
}

std::unique_ptr<HTTP2> HTTP2::Make(Connection& conn) {
  if (Callbacks() == nullptr || Options() == nullptr) return nullptr;
  std::unique_ptr<HTTP2> h(new HTTP2(conn));
  nghttp2_session* s = nullptr;
  if (nghttp2_session_client_new2(&s, Callbacks(), h.get(), Options()) != 0) return nullptr;
  h->session_.reset(s);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
  };
  if (nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(s, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) {
    return nullptr;
  }
  return h;
}

bool HTTP2::HasRoom() const {
  // A new stream waits until the last one's body has been serialised
  // whole. Some servers (knot-resolver among them) take one request at a
  // time off the wire and refuse a stream whose HEADERS arrive while
  // another request's body is still incomplete, and nghttp2 sends every
  // queued HEADERS frame before any DATA. Submitting one request and
  // serialising it before the next keeps each request's HEADERS and DATA
  // together in the byte stream, at no cost in writes: the frames still
  // go out together in one TLS write.
  if (sending_ != nullptr) return false;
  nghttp2_session* s = session_.get();
  const std::uint32_t limit =
      std::min(kMaxStreams, nghttp2_session_get_remote_settings(s, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
  return static_cast<std::uint32_t>(conn_.active()) < limit && nghttp2_session_check_request_allowed(s) != 0;
}

bool HTTP2::Send(Request* r) {
  const Endpoint& ep = conn_.endpoint();
  const auto len = std::to_chars(r->length_text, r->length_text + sizeof r->length_text - 1, r->wire.size());
  *len.ptr = '\0';
  constexpr auto kFlags = NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE;
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      kFlags};
  };
  const nghttp2_nv headers[] = {
      nv(":method", "POST"),
      nv(":scheme", "https"),
      nv(":authority", ep.host),
      nv(":path", ep.target),
      nv("content-type", kMediaType),
      nv("accept", kMediaType),
      nv("content-length", std::string_view(r->length_text, len.ptr)),
  };
  nghttp2_data_provider body{};
  body.source.ptr = r;
  body.read_callback = &HTTP2::ReadRequestBody;
  r->sent = 0;
  const std::int32_t id = nghttp2_submit_request(session_.get(), nullptr, headers, std::size(headers), &body, r);
  if (id < 0) return false;
  r->stream = id;
  conn_.Link(r);
  sending_ = r;
  return true;
}

bool HTTP2::Receive(std::string_view data) {
  return nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const std::uint8_t*>(data.data()),
                                  data.size()) >= 0;
}

bool HTTP2::Serialize(std::vector<std::uint8_t>& out, std::size_t room) {
  for (std::size_t added = 0; added < room;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) return false;
    if (n == 0) break;
    out.insert(out.end(), data, data + n);
    added += static_cast<std::size_t>(n);
  }
  if (sending_ != nullptr && sending_->sent == sending_->wire.size()) sending_ = nullptr;
  return true;
}

bool HTTP2::Abandon(Request*, std::int32_t stream) {
  // A stream that cannot be reset still ends with the connection, which
  // the caller drains.
  (void)nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
  return true;
}

void HTTP2::Forget(Request* r) {
  if (sending_ == r) sending_ = nullptr;
}

bool HTTP2::Ping() {
  return nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, nullptr) == 0;
}

bool HTTP2::Over() const {
  return !nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get());
}

ssize_t HTTP2::ReadRequestBody(nghttp2_session*, std::int32_t stream, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source* source, void* user) {
  auto* h = static_cast<HTTP2*>(user);
  auto* r = static_cast<Request*>(source->ptr);
  if (!h->conn_.Owns(r, stream)) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t n = std::min(length, r->wire.size() - r->sent);
  std::memcpy(buf, r->wire.data() + r->sent, n);
  r->sent += n;
  if (r->sent == r->wire.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int HTTP2::OnHeader(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name,
                    std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                    void* user) {
  auto* h = static_cast<HTTP2*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* r = static_cast<Request*>(nghttp2_session_get_stream_user_data(s, frame->hd.stream_id));
  if (!h->conn_.Owns(r, frame->hd.stream_id)) return 0;
  if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
    int status = 0;
    const char* v = reinterpret_cast<const char*>(value);
    std::from_chars(v, v + valuelen, status);
    r->status = status;
  }
  return 0;
}

int HTTP2::OnData(nghttp2_session* s, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                  std::size_t len, void* user) {
  auto* h = static_cast<HTTP2*>(user);
  auto* r = static_cast<Request*>(nghttp2_session_get_stream_user_data(s, stream));
  if (!h->conn_.Owns(r, stream) || r->cut) return 0;
  if (!AppendBody(*r, std::string_view(reinterpret_cast<const char*>(data), len))) {
    // Keep the first 65,535 bytes and end the stream; what we have is
    // still looked at as the answer.
    (void)nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
  }
  return 0;
}

int HTTP2::OnStreamClose(nghttp2_session* s, std::int32_t stream, std::uint32_t code, void* user) {
  auto* h = static_cast<HTTP2*>(user);
  auto* r = static_cast<Request*>(nghttp2_session_get_stream_user_data(s, stream));
  if (!h->conn_.Owns(r, stream)) return 0;
  if (code == NGHTTP2_REFUSED_STREAM && !r->cut) {
    h->conn_.Retry(r);  // never processed by the server: safe to send again
  } else {
    h->conn_.Finish(r, (code == NGHTTP2_NO_ERROR || r->cut) && IsOK(r->status));
  }
  return 0;
}

// A request that never left: the server sent GOAWAY before its HEADERS
// went out, for one.
int HTTP2::OnNotSent(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
  auto* h = static_cast<HTTP2*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (Request* r = h->conn_.Find(frame->hd.stream_id)) h->conn_.Retry(r);
  return 0;
}

int HTTP2::OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<HTTP2*>(user)->conn_.Drain();
  return 0;
}

}  // namespace ketctl::doh
