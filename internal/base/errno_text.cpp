// ketctl's own errno and signal texts: glibc's wording with a lower-case
// first letter, as users of network tools know them, the same on every C
// library (musl's strerror words 73 of these differently, and the router
// runs musl). Cases go by name, never by number: the numbers differ
// between architectures (MIPS), the names do not.
#include <cerrno>
#include <csignal>
#include <string>

#include <fmt/format.h>

#include "internal/base/error.h"

namespace ketctl::base {
namespace {

// Looks err up in a switch over the platform's own constants, so the compiler rejects two labels
// with the same value. A name that is an alias on Linux therefore has no case of its own and is
// served by the one it stands for. The result points to a string literal: it stays valid for the
// whole run and must not be freed. Numbers without a case, 0 and negative ones among them, give
// nullptr, which ErrnoText turns into a numbered text.
const char* KnownErrnoText(int err) {
  switch (err) {
    case EPERM: return "operation not permitted";
    case ENOENT: return "no such file or directory";
    case ESRCH: return "no such process";
    case EINTR: return "interrupted system call";
    case EIO: return "input/output error";
    case ENXIO: return "no such device or address";
    case E2BIG: return "argument list too long";
    case ENOEXEC: return "exec format error";
    case EBADF: return "bad file descriptor";
    case ECHILD: return "no child processes";
    // On Linux EWOULDBLOCK has the same value, so this case answers for both names, and a second
    // label for it would not compile.
    case EAGAIN: return "resource temporarily unavailable";
    case ENOMEM: return "cannot allocate memory";
    case EACCES: return "permission denied";
    case EFAULT: return "bad address";
    case ENOTBLK: return "block device required";
    case EBUSY: return "device or resource busy";
    case EEXIST: return "file exists";
    case EXDEV: return "invalid cross-device link";
    case ENODEV: return "no such device";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case EINVAL: return "invalid argument";
    case ENFILE: return "too many open files in system";
    case EMFILE: return "too many open files";
    case ENOTTY: return "inappropriate ioctl for device";
    case ETXTBSY: return "text file busy";
    case EFBIG: return "file too large";
    case ENOSPC: return "no space left on device";
    case ESPIPE: return "illegal seek";
    case EROFS: return "read-only file system";
    case EMLINK: return "too many links";
    case EPIPE: return "broken pipe";
    case EDOM: return "numerical argument out of domain";
    case ERANGE: return "numerical result out of range";
    // EDEADLOCK is the same number on many architectures but a separate one on MIPS, so a plain
    // case for it would build on some targets and clash here on others.
    case EDEADLK: return "resource deadlock avoided";
    case ENAMETOOLONG: return "file name too long";
    case ENOLCK: return "no locks available";
    case ENOSYS: return "function not implemented";
    case ENOTEMPTY: return "directory not empty";
    case ELOOP: return "too many levels of symbolic links";
    case ENOMSG: return "no message of desired type";
    case EIDRM: return "identifier removed";
    case ECHRNG: return "channel number out of range";
    case EL2NSYNC: return "level 2 not synchronized";
    case EL3HLT: return "level 3 halted";
    case EL3RST: return "level 3 reset";
    case ELNRNG: return "link number out of range";
    case EUNATCH: return "protocol driver not attached";
    // Only the first letter of a text is lowered; capitals further in, as in "CSI" here or "XENIX"
    // below, stay as they are.
    case ENOCSI: return "no CSI structure available";
    case EL2HLT: return "level 2 halted";
    case EBADE: return "invalid exchange";
    case EBADR: return "invalid request descriptor";
    case EXFULL: return "exchange full";
    case ENOANO: return "no anode";
    case EBADRQC: return "invalid request code";
    case EBADSLT: return "invalid slot";
    case EBFONT: return "bad font file format";
    case ENOSTR: return "device not a stream";
    case ENODATA: return "no data available";
    case ETIME: return "timer expired";
    case ENOSR: return "out of streams resources";
    case ENONET: return "machine is not on the network";
    case ENOPKG: return "package not installed";
    case EREMOTE: return "object is remote";
    case ENOLINK: return "link has been severed";
    case EADV: return "advertise error";
    case ESRMNT: return "srmount error";
    case ECOMM: return "communication error on send";
    case EPROTO: return "protocol error";
    case EMULTIHOP: return "multihop attempted";
    // The test's rule for the first letter is to lower it only when the second is a lower-case
    // letter. Here the second is "F", so "RFS" is kept, whereas "Bad message" has an "a" there and
    // becomes "bad message".
    case EDOTDOT: return "RFS specific error";
    case EBADMSG: return "bad message";
    case EOVERFLOW: return "value too large for defined data type";
    case ENOTUNIQ: return "name not unique on network";
    case EBADFD: return "file descriptor in bad state";
    case EREMCHG: return "remote address changed";
    case ELIBACC: return "can not access a needed shared library";
    case ELIBBAD: return "accessing a corrupted shared library";
    // The text begins with a dot, which has no lower case, so it equals glibc's string unchanged.
    case ELIBSCN: return ".lib section in a.out corrupted";
    case ELIBMAX: return "attempting to link in too many shared libraries";
    case ELIBEXEC: return "cannot exec a shared library directly";
    case EILSEQ: return "invalid or incomplete multibyte or wide character";
    case ERESTART: return "interrupted system call should be restarted";
    case ESTRPIPE: return "streams pipe error";
    case EUSERS: return "too many users";
    case ENOTSOCK: return "socket operation on non-socket";
    case EDESTADDRREQ: return "destination address required";
    case EMSGSIZE: return "message too long";
    case EPROTOTYPE: return "protocol wrong type for socket";
    case ENOPROTOOPT: return "protocol not available";
    case EPROTONOSUPPORT: return "protocol not supported";
    case ESOCKTNOSUPPORT: return "socket type not supported";
    // ENOTSUP is the same number on Linux and gets this text too; adding a label for it would be a
    // duplicate case.
    case EOPNOTSUPP: return "operation not supported";
    case EPFNOSUPPORT: return "protocol family not supported";
    case EAFNOSUPPORT: return "address family not supported by protocol";
    case EADDRINUSE: return "address already in use";
    case EADDRNOTAVAIL: return "cannot assign requested address";
    case ENETDOWN: return "network is down";
    case ENETUNREACH: return "network is unreachable";
    case ENETRESET: return "network dropped connection on reset";
    case ECONNABORTED: return "software caused connection abort";
    case ECONNRESET: return "connection reset by peer";
    case ENOBUFS: return "no buffer space available";
    case EISCONN: return "transport endpoint is already connected";
    case ENOTCONN: return "transport endpoint is not connected";
    case ESHUTDOWN: return "cannot send after transport endpoint shutdown";
    case ETOOMANYREFS: return "too many references: cannot splice";
    case ETIMEDOUT: return "connection timed out";
    case ECONNREFUSED: return "connection refused";
    case EHOSTDOWN: return "host is down";
    case EHOSTUNREACH: return "no route to host";
    case EALREADY: return "operation already in progress";
    case EINPROGRESS: return "operation now in progress";
    case ESTALE: return "stale file handle";
    case EUCLEAN: return "structure needs cleaning";
    case ENOTNAM: return "not a XENIX named type file";
    case ENAVAIL: return "no XENIX semaphores available";
    case EISNAM: return "is a named type file";
    case EREMOTEIO: return "remote I/O error";
    case EDQUOT: return "disk quota exceeded";
    case ENOMEDIUM: return "no medium found";
    case EMEDIUMTYPE: return "wrong medium type";
    // An error built from this errno is not the value Canceled() returns: Is compares nodes, so
    // code that tests for cancellation won't match an ECANCELED failure.
    case ECANCELED: return "operation canceled";
    case ENOKEY: return "required key not available";
    case EKEYEXPIRED: return "key has expired";
    case EKEYREVOKED: return "key has been revoked";
    case EKEYREJECTED: return "key was rejected by service";
    case EOWNERDEAD: return "owner died";
    case ENOTRECOVERABLE: return "state not recoverable";
    case ERFKILL: return "operation not possible due to RF-kill";
    case EHWPOISON: return "memory page has hardware error";
    // Reached by numbers that no name covers, including gaps inside the range: 41 is unassigned on
    // common architectures and ends up as "unknown error 41".
    default: return nullptr;
  }
}

// Works as KnownErrnoText does: static literals, nullptr for the rest, and one label per value.
// SIGIOT and SIGPOLL have none because on Linux they equal SIGABRT and SIGIO.
const char* KnownSignalText(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
#ifdef SIGSTKFLT
    // Some architectures, MIPS among them, don't define this signal, and without the guard the
    // name would break the build there.
    case SIGSTKFLT: return "stack fault";
#endif
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    // The word in brackets is what tells the four stop signals apart; the bare "stopped" belongs
    // to SIGTSTP.
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    // The second character is a slash, not a lower-case letter, so the capital "I" stays.
    case SIGIO: return "I/O possible";
    case SIGPWR: return "power failure";
    case SIGSYS: return "bad system call";
    // Real-time signals end here. SIGRTMIN is a run-time call in glibc and musl, not a constant,
    // so it could not be a case label.
    default: return nullptr;
  }
}

}  // namespace

// Takes the number as an argument and never reads errno, so a caller has to save errno before any
// call that may change it. The result is never empty, even for 0, which reads "unknown error 0".
std::string ErrnoText(int err) {
  const char* text = KnownErrnoText(err);
  // The null check has to come first, since building a std::string from a null pointer is
  // undefined.
  return text != nullptr ? std::string(text) : fmt::format("unknown error {}", err);
}

// Expects a bare signal number; a status from waitpid has to go through WTERMSIG or WSTOPSIG
// first. Numbers outside the table keep their value in the text: where SIGRTMIN is 34, SIGRTMIN +
// 1 gives "signal 35".
std::string SignalText(int sig) {
  const char* text = KnownSignalText(sig);
  return text != nullptr ? std::string(text) : fmt::format("signal {}", sig);
}

}  // namespace ketctl::base
