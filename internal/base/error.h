// Errors as values. An Error is a message and an optional cause; wrapping
// keeps the cause reachable so callers can test for it (Is) or find the
// errno behind a platform failure (Errno). Errors are cheap to copy: they
// share one immutable node.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/expected.h"

namespace ketctl::base {

class Error {
 public:
  // A plain error with the given message.
  explicit Error(std::string message);

  const std::string& message() const { return node_->message; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause.get(); }
  // The errno of a platform failure, 0 for others (not looked up through causes).
  int sys_errno() const { return node_->sys_errno; }

  // Same error value: the same node, not just the same text.
  bool same(const Error& other) const { return node_ == other.node_; }

  // Builders used by the helpers below.
  static Error WithCause(std::string message, const Error& cause);
  static Error FromErrno(std::string message, int err);

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    int sys_errno = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value or the error that kept it from being made. Dropping one unread
// is a compile error: an error is handled, or discarded with (void) and a
// comment saying why that is safe.
template <typename T>
class [[nodiscard]] Result : public Expected<T, Error> {
 public:
  using Base = Expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline Unexpected<Error> Fail(Error e) { return Unexpected<Error>(std::move(e)); }
inline Unexpected<Error> Fail(std::string message) {
  return Unexpected<Error>(Error(std::move(message)));
}

// "prefix: " + cause's message, the cause kept for Is and Errno.
Error Wrap(std::string_view prefix, const Error& cause);
// An error with a message of the caller's making that still wraps cause,
// for texts where the cause's message is not at the end
// ("<context>: <cause>: <more context>").
Error WrapMessage(std::string message, const Error& cause);

// True when err or any of its causes is the same error value as target.
bool Is(const Error& err, const Error& target);
// The first errno found along err's chain of causes, or 0.
int Errno(const Error& err);

// The lower-case text of an errno value ("no such file or directory"),
// from ketctl's own table: the same on every C library.
std::string ErrnoText(int err);
// The text of a signal number as "signal: killed" shows it ("killed").
std::string SignalText(int sig);
// A bare errno error, message ErrnoText(err).
Error SysError(int err);
// "<op> <path>: <errno text>", as in "open /x: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int err);

// The error of a cancelled operation ("context canceled"); compare with same().
const Error& Canceled();

}  // namespace ketctl::base
