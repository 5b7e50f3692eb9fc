#include "internal/base/fd.h"
#include "internal/netcfg/exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "internal/base/text.h"

extern char** environ;

namespace ketctl::netcfg {
namespace {

using Fd = base::UniqueFd;

struct Pipe {
  Fd r, w;
};

base::Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(
      std::string("pipe: ") + base::ErrnoText(errno), errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// Descriptors of ours that would survive exec: closed in the child.
base::Status CloseInheritedFds(posix_spawn_file_actions_t* fa) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34)) && \
    !defined(KETCTL_NO_CLOSEFROM)
  const int rc = ::posix_spawn_file_actions_addclosefrom_np(fa, 3);
  if (rc != 0) return base::Fail(base::SysError(rc));
  return {};
#else
  // Without closefrom (musl; KETCTL_NO_CLOSEFROM forces this path for tests):
  // everything we open is close-on-exec already, this catches what a library
  // may have opened without it.
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return {};
  const int self = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd <= 2 || fd == self) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      ::posix_spawn_file_actions_addclose(fa, static_cast<int>(fd));
    }
  }
  ::closedir(d);
  return {};
#endif
}

base::Status StatusOf(int st) {
  if (st == -1) return base::Fail("wait: " + base::ErrnoText(ECHILD));
  if (WIFEXITED(st)) {
    if (WEXITSTATUS(st) == 0) return {};
    return base::Fail(fmt::format("exit status {}", WEXITSTATUS(st)));
  }
  if (WIFSIGNALED(st)) {
    std::string msg = "signal: " + base::SignalText(WTERMSIG(st));
#ifdef WCOREDUMP
    if (WCOREDUMP(st)) msg += " (core dumped)";
#endif
    return base::Fail(std::move(msg));
  }
  return base::Fail(fmt::format("unknown wait status {}", st));
}

bool IsExecutableFile(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

using Clock = std::chrono::steady_clock;

thread_local TeardownBudget* t_budget = nullptr;
std::atomic<int> g_interrupt_fd{-1};

// A descriptor that becomes readable when the child has ended, or -1 where
// the kernel has no pidfd (before 5.3); then the child is looked at in short
// turns instead.
Fd OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return Fd(static_cast<int>(fd));
  }
#else
  (void)pid;
#endif
  return Fd();
}

// The writing side of a child's standard input: the piece at hand and how
// much of it is out.
struct Feeder {
  Fd* fd = nullptr;
  const Input* input = nullptr;
  std::string buf;
  std::size_t off = 0;

  bool open() const { return fd != nullptr && fd->ok(); }

  // Writes what the socket takes now; closes it once the input is all out
  // or the child will read no more (it closed its end or ended).
  void Feed() {
    for (;;) {
      if (off == buf.size()) {
        buf.clear();
        off = 0;
        if (!input->fill(buf)) {
          fd->reset();
          return;
        }
        continue;
      }
      const ssize_t n = ::send(fd->get(), buf.data() + off, buf.size() - off,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        fd->reset();  // EPIPE: the child stopped reading; its status tells why
        return;
      }
    }
  }
};

bool Readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Reads the given pipes to their end, each into its string, writes the
// child's input as it takes it, and waits for the child, until all are done or the deadline passes or (outside a
// teardown) the interrupt descriptor turns readable. Returns the wait
// status, with the child and its process group killed when it ran too long.
int DrainAndWait(pid_t pid, Fd* fds[2], std::string* outs[2], Feeder* in,
                 Clock::time_point deadline, int interrupt_fd) {
  Fd pidfd = OpenPidFd(pid);
  bool exited = false;
  int status = 0;
  auto reap_if_done = [&] {
    if (exited) return;
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      exited = true;
      status = st;
    } else if (r < 0 && errno != EINTR) {
      exited = true;
      status = -1;
    }
  };
  char buf[8192];
  for (;;) {
    // Nobody reads the rest of the input once the child has ended.
    if (exited && in->open()) in->fd->reset();
    pollfd pfds[5];
    int idx[5];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] != nullptr && fds[i]->ok()) {
        pfds[n] = pollfd{fds[i]->get(), POLLIN, 0};
        idx[n++] = i;
      }
    }
    if (in->open()) {
      pfds[n] = pollfd{in->fd->get(), POLLOUT, 0};
      idx[n++] = 4;
    }
    const bool pipes_open = n > 0;
    if (!pipes_open) reap_if_done();
    if (!pipes_open && exited) return status;
    if (!exited && pidfd.ok()) {
      pfds[n] = pollfd{pidfd.get(), POLLIN, 0};
      idx[n++] = 2;
    }
    if (interrupt_fd >= 0) {
      pfds[n] = pollfd{interrupt_fd, POLLIN, 0};
      idx[n++] = 3;
    }
    const auto now = Clock::now();
    if (now >= deadline || Readable(interrupt_fd)) break;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // Without a pidfd the child's end is only seen by looking again.
    if (!exited && !pidfd.ok()) wait = std::min<decltype(wait)>(wait, 5);
    const int rc = ::poll(pfds, n, static_cast<int>(std::min<decltype(wait)>(wait, 60000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (pfds[k].revents == 0) continue;
      const int i = idx[k];
      if (i == 2) {
        reap_if_done();
        continue;
      }
      if (i == 3) continue;  // seen at the top of the next turn
      if (i == 4) {
        in->Feed();
        continue;
      }
      const ssize_t got = ::read(fds[i]->get(), buf, sizeof buf);
      if (got > 0) {
        outs[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i]->reset();
      }
    }
  }
  // Out of time, or told to stop: the whole group goes, so that the
  // programs a shell line started go with it. The child is not reaped yet
  // (or its group is still held by a member), so the ids are still ours.
  ::kill(-pid, SIGKILL);
  if (!exited) ::kill(pid, SIGKILL);
  for (Fd* fd : {fds[0], fds[1], in->fd}) {
    if (fd != nullptr) fd->reset();
  }
  if (exited) return status;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return st;
}

}  // namespace

const base::Error& ErrNotFound() {
  static const base::Error err("executable file not found in $PATH");
  return err;
}

base::Result<std::string> LookPath(std::string_view name) {
  const std::string quoted = base::Quote(name);
  if (name.find('/') != std::string_view::npos) {
    const std::string path(name);
    int err = 0;
    if (IsExecutableFile(path, &err)) return path;
    const base::Error cause = err == EACCES ? base::SysError(err)
                                            : base::PathError("stat", path, err);
    return base::Fail(base::WrapMessage("exec: " + quoted + ": " + cause.message(), cause));
  }
  if (!name.empty()) {
    const char* env = std::getenv("PATH");
    const std::string_view dirs = env != nullptr ? env : "";
    if (!dirs.empty()) {
      for (std::string_view dir : base::Split(dirs, ":")) {
        std::string path = dir.empty() ? std::string(".") : std::string(dir);
        path.append("/").append(name);
        int err = 0;
        if (IsExecutableFile(path, &err)) return path;
      }
    }
  }
  return base::Fail(base::WrapMessage(
      "exec: " + quoted + ": " + ErrNotFound().message(), ErrNotFound()));
}

TeardownBudget::TeardownBudget(std::chrono::milliseconds budget)
    : outer_(t_budget), end_(Clock::now() + budget) {
  // A nested budget never outlasts the one around it.
  if (outer_ != nullptr && outer_->end_ < end_) end_ = outer_->end_;
  t_budget = this;
}

TeardownBudget::~TeardownBudget() { t_budget = outer_; }

Clock::time_point CommandDeadline() {
  const auto now = Clock::now();
  if (t_budget == nullptr) return now + kCommandTimeout;
  auto end = std::min(t_budget->end_, now + kTeardownCommandTimeout);
  return std::max(end, now + kTeardownCommandFloor);
}

void SetInterruptFd(int fd) { g_interrupt_fd.store(fd); }

namespace {

// Execute, with input when it is not null.
Completed execute(const std::vector<std::string>& argv, Capture capture, const Input* input) {
  Clock::time_point deadline = CommandDeadline();
  if (input != nullptr && t_budget == nullptr) deadline += input->extra_time;
  Completed done;
  if (argv.empty()) {
    done.status = base::Fail("exec: no command");
    return done;
  }
  auto path = LookPath(argv[0]);
  if (!path) {
    done.status = base::Fail(path.error());
    return done;
  }

  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.ok()) {
    done.status = base::Fail(base::PathError("open", "/dev/null", errno));
    return done;
  }
  const bool want_out = capture == Capture::kStdout || capture == Capture::kBoth;
  const bool want_err = capture == Capture::kStderr || capture == Capture::kBoth;
  Pipe out_pipe, err_pipe;
  for (auto [want, pipe] : {std::pair{want_out, &out_pipe}, std::pair{want_err, &err_pipe}}) {
    if (!want) continue;
    auto p = MakePipe();
    if (!p) {
      done.status = base::Fail(p.error());
      return done;
    }
    *pipe = std::move(*p);
  }
  // A socket rather than a pipe for the input: send() with MSG_NOSIGNAL
  // reports a reader that went away as EPIPE instead of raising SIGPIPE in
  // this process.
  Fd in_ours, in_child;
  if (input != nullptr) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      done.status = base::Fail(base::Error::FromErrno(
          std::string("socketpair: ") + base::ErrnoText(errno), errno));
      return done;
    }
    in_ours = Fd(sv[0]);
    in_child = Fd(sv[1]);
    ::shutdown(in_ours.get(), SHUT_RD);
    ::shutdown(in_child.get(), SHUT_WR);
  }

  FileActions fa;
  SpawnAttr attr;
  if (!fa.ok() || !attr.ok()) {
    done.status = base::Fail(base::SysError(ENOMEM));
    return done;
  }
  int rc = ::posix_spawn_file_actions_adddup2(fa.get(), input != nullptr ? in_child.get() : null_fd.get(), 0);
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_adddup2(fa.get(), want_out ? out_pipe.w.get() : null_fd.get(), 1);
  }
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_adddup2(fa.get(), want_err ? err_pipe.w.get() : null_fd.get(), 2);
  }
  if (rc != 0) {
    done.status = base::Fail(base::SysError(rc));
    return done;
  }
  if (auto st = CloseInheritedFds(fa.get()); !st) {
    done.status = st;
    return done;
  }
  // The child starts with default dispositions and nothing blocked, whatever
  // this process does with its signals.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setsigdefault(attr.get(), &all);
  // A group of its own, so that a command past its deadline can be killed
  // together with whatever it started.
  ::posix_spawnattr_setpgroup(attr.get(), 0);
  ::posix_spawnattr_setflags(attr.get(),
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, path->c_str(), fa.get(), attr.get(), cargv.data(), environ);
  if (rc != 0) {
    done.status = base::Fail(base::PathError("fork/exec", *path, rc));
    return done;
  }
  // Only the child holds the write ends now, so EOF means it (and whatever
  // it passed them on to) is done writing.
  out_pipe.w.reset();
  err_pipe.w.reset();
  in_child.reset();
  null_fd.reset();

  Fd* fds[2] = {want_out ? &out_pipe.r : nullptr, want_err ? &err_pipe.r : nullptr};
  std::string* outs[2] = {&done.out, &done.err};
  Feeder feeder;
  if (input != nullptr) {
    feeder.fd = &in_ours;
    feeder.input = input;
  }
  const int interrupt_fd = t_budget == nullptr ? g_interrupt_fd.load() : -1;
  done.status = StatusOf(DrainAndWait(pid, fds, outs, &feeder, deadline, interrupt_fd));
  return done;
}

// run, with input when it is not null.
base::Status runWith(const std::vector<std::string>& argv, const Input* input) {
  Completed c = execute(argv, Capture::kStderr, input);
  if (c.status) return {};
  const base::Error& cause = c.status.error();
  return base::Fail(base::WrapMessage(
      fmt::format("{}: {}: {}", base::Join(argv, " "), cause.message(), base::TrimSpace(c.err)),
      cause));
}

}  // namespace

Completed Execute(const std::vector<std::string>& argv, Capture capture) {
  return execute(argv, capture, nullptr);
}

Completed Execute(const std::vector<std::string>& argv, Capture capture, const Input& input) {
  return execute(argv, capture, &input);
}

base::Status run(const std::vector<std::string>& argv) { return runWith(argv, nullptr); }

base::Status run(const std::vector<std::string>& argv, const Input& input) {
  return runWith(argv, &input);
}

// For commands whose failure is expected and harmless (a rule that is not
// there to delete, a chain that exists already): nobody looks at the result.
void startDirect(const std::vector<std::string>& argv) { (void)Execute(argv, Capture::kNone); }

}  // namespace ketctl::netcfg
