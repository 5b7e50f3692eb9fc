// The configuration socket every WireGuard user expects: a Unix stream
// socket at /var/run/wireguard/<interface>.sock speaking the
// cross-platform "get=1" / "set=1" protocol, so `wg show` and `wg set`
// work on the device. Owner-only (socket 0600, directory 0700); removed on
// close. One thread serves one client at a time.
//
// The socket knows nothing of the device: it serves whatever UapiHandler it
// is given (the front that owns the device wires the two together).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace ketctl::wg {

// The protocol of one client connection, apart from its socket and device,
// so that it can be driven by any byte source. ServeControl reads requests
// through Read and answers each through the handler until the input ends,
// a write fails, or an unknown operation ends the connection. A set is
// handed to Set only once its closing blank line has come; one cut short
// gets "errno=5" and changes nothing. The request buffer is bounded by
// kControlMaxRequest and wiped, as are the lines and set texts.
inline constexpr std::size_t kControlMaxRequest = 4 << 20;

class ControlHandler {
 public:
  virtual ~ControlHandler() = default;
  // Up to room bytes into buf; 0 at the end of the input (or an error).
  virtual std::size_t Read(char* buf, std::size_t room) = 0;
  virtual bool Write(std::string_view reply) = 0;
  // The get reply's key=value lines (the caller adds "errno=0").
  virtual std::string Get() = 0;
  // Applies a complete set's lines; returns the positive errno of the
  // answer, 0 for success.
  virtual int Set(std::string_view text) = 0;
};

void ServeControl(ControlHandler& h);

// The configuration a ControlSocket serves, as UAPI text. Both are called
// on the socket's thread, one request at a time.
struct UapiHandler {
  // The get reply's key=value lines (without "errno=0").
  std::function<std::string()> Get;
  // Applies a set's lines; an error's UAPI code (UapiErrorCode) becomes the
  // answer's errno, 5 (EIO) when it has none.
  std::function<base::Status(std::string_view)> Set;
};

class ControlSocket {
 public:
  // Listens under the interface's name and serves handler until Close.
  // When a live socket of that name exists already (another device of the
  // same name in another network namespace), it is left alone and an error
  // is returned.
  static base::Result<std::unique_ptr<ControlSocket>> Listen(UapiHandler handler, std::string_view ifname,
                                                             std::string_view dir = "/var/run/wireguard");
  ControlSocket(UapiHandler handler, std::string path, base::UniqueFd fd, base::EventFd wake);
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  const std::string& path() const { return path_; }
  // Stops serving and removes the socket file; idempotent.
  void Close();

 private:
  void Serve(std::stop_token stop);
  void HandleClient(int fd);

  UapiHandler handler_;
  std::string path_;
  base::UniqueFd fd_;
  base::EventFd wake_;
  std::jthread thread_;
};

}  // namespace ketctl::wg
