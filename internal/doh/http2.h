// HTTP/2 on an open connection (nghttp2): every request a stream, frames of
// many streams serialised together and written in one TLS write.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <memory>

#include "internal/doh/connection.h"

namespace ketctl::doh {

class HTTP2 final : public Protocol {
 public:
  // nullptr when nghttp2 cannot start a session.
  static std::unique_ptr<HTTP2> Make(Connection& conn);

  bool HasRoom() const override;
  bool Send(Request* r) override;
  bool Receive(std::string_view data) override;
  bool Serialize(std::vector<std::uint8_t>& out, std::size_t room) override;
  bool Abandon(Request* r, std::int32_t stream) override;
  void Forget(Request* r) override;
  bool Over() const override;
  bool Ping() override;

 private:
  explicit HTTP2(Connection& conn) : conn_(conn) {}

  // nghttp2 callbacks; user_data is the HTTP2.
  static ssize_t ReadRequestBody(nghttp2_session*, std::int32_t stream, std::uint8_t* buf,
                                 std::size_t length, std::uint32_t* flags,
                                 nghttp2_data_source* source, void* user);
  static int OnHeader(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* user);
  static int OnData(nghttp2_session* s, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                    std::size_t len, void* user);
  static int OnStreamClose(nghttp2_session* s, std::int32_t stream, std::uint32_t code, void* user);
  static int OnNotSent(nghttp2_session*, const nghttp2_frame* frame, int, void* user);
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static const nghttp2_session_callbacks* Callbacks();

  struct SessionDel {
    void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
  };

  Connection& conn_;
  std::unique_ptr<nghttp2_session, SessionDel> session_;
  Request* sending_ = nullptr;  // the stream whose body is not yet serialised whole
};

}  // namespace ketctl::doh
