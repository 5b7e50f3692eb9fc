/*
 * Builds immutable error nodes and walks the chains they form. Each builder makes one shared node
 * from a message, an optional cause and an errno; wrapping stores a handle to the cause's node, so
 * its text stays readable on its own. Is and Errno follow that chain from the outermost error
 * inwards, and ErrnoText words the platform errors.
 */
#include "internal/base/error.h"

#include <cctype>
#include <cstring>

namespace ketctl::base {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, 0})) {}

// The wrapper's own errno is 0, so Errno passes over it and reports the one found deeper in the
// chain.
Error Error::WithCause(std::string message, const Error& cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), std::make_shared<const Error>(cause), 0}));
}

Error Error::FromErrno(std::string message, int err) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, err}));
}

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string msg;
  // The 2 is the length of ": ".
  msg.reserve(prefix.size() + 2 + cause.message().size());
  msg.append(prefix).append(": ").append(cause.message());
  return Error::WithCause(std::move(msg), cause);
}

Error WrapMessage(std::string message, const Error& cause) {
  return Error::WithCause(std::move(message), cause);
}

bool Is(const Error& err, const Error& target) {
  // The walk starts at err itself, so an unwrapped error matches too.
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

namespace {

// glibc's strerror_r returns the text (which may or may not be buf); the
// POSIX one, as in musl on the router, returns a status and fills buf.
[[maybe_unused]] const char* ErrorText(const char* text, const char* /*buf*/) { return text; }
// Overload resolution on strerror_r's return type picks one of the two at compile time; the other
// stays unused, hence maybe_unused.
[[maybe_unused]] const char* ErrorText(int rc, const char* buf) {
  return rc == 0 ? buf : "unknown error";
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256] = {};
  const char* text = ErrorText(strerror_r(err, buf, sizeof buf), buf);
  std::string s(text);
  // Platform texts read in lower case, as users of network tools know them.
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    // "No such file" becomes "no such file", while a text opening with two capitals, as an acronym
    // does, keeps them.
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Error SysError(int err) { return Error::FromErrno(ErrnoText(err), err); }

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error::FromErrno(std::move(msg), err);
}

const Error& Canceled() {
  // same() compares nodes, so every call has to hand out this one object.
  static const Error canceled("context canceled");
  return canceled;
}

}  // namespace ketctl::base
