/*
 * Builds errors as immutable nodes, linked from the outermost message down to the root cause.
 * Wrapping adds a node in front and leaves the cause untouched, so errors can share a tail. Is and
 * Errno walk that chain from the outside in, and Errno stops at the first non-zero number.
 */
#include "internal/base/error.h"

namespace ketctl::base {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, 0})) {}

Error Error::WithCause(std::string message, const Error& cause) {
  // The heap copy shares cause's node, so Is still matches and the caller's object may go away.
  return Error(std::make_shared<const Node>(
      Node{std::move(message), std::make_shared<const Error>(cause), 0}));
}

Error Error::FromErrno(std::string message, int err) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, err}));
}

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string msg;
  msg.reserve(prefix.size() + 2 + cause.message().size());
  msg.append(prefix).append(": ").append(cause.message());
  return Error::WithCause(std::move(msg), cause);
}

Error WrapMessage(std::string message, const Error& cause) {
  return Error::WithCause(std::move(message), cause);
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->same(target)) return true;
  }
  return false;
}

int Errno(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sys_errno() != 0) return e->sys_errno();
  }
  return 0;
}

Error SysError(int err) { return Error::FromErrno(ErrnoText(err), err); }

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error::FromErrno(std::move(msg), err);
}

const Error& Canceled() {
  // Built once, on first use; every copy shares this node, which is what same() compares.
  static const Error canceled("context canceled");
  return canceled;
}

}  // namespace ketctl::base
