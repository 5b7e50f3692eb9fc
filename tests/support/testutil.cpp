/*
 * Runs test bodies and shell commands in child processes and turns their results into values, and
 * sets up scratch directories, network namespaces and processes that hold SIGTERM pending. The
 * fork-based runners confine a seccomp filter or a set of bind mounts to the child, so the test
 * process keeps its own view of the system. The namespace code drives the ip tool through the same
 * shell helper the tests can call. Objects that own a directory, namespace or process release it
 * in their destructors, so cleanup also happens when a test returns early.
 */
#include "tests/support/testutil.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace ketctl::testutil {

// The body's result travels back as an exit status, so just its low seven bits survive: 300 comes
// back as 44. That leaves 255 free to mean the filter could not be installed, which yields
// nullopt, as does death by a signal.
std::optional<int> RunDenying(const std::vector<long>& denied, const std::function<int()>& body) {
  std::vector<sock_filter> prog;
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (const long nr : denied) {
    // On a match the jump goes on to the EPERM return; otherwise it skips that one instruction to
    // the next comparison. Two denied calls thus make a program of six instructions.
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // Without no_new_privs the kernel refuses a filter from a process lacking CAP_SYS_ADMIN.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
      ::_exit(255);
    }
    ::_exit(body() & 0x7f);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) == 255) return std::nullopt;
  return WEXITSTATUS(st);
}

CmdResult Sh(const std::string& line) {
  CmdResult r;
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  // Follows the shell's convention: death by SIGKILL reads as 137.
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) r.status = 128 + WTERMSIG(st);
  return r;
}

bool IsRoot() { return ::geteuid() == 0; }

std::string WireguardGo() {
  const char* v = std::getenv("KETCTL_WIREGUARD_GO");
  return v != nullptr && *v != '\0' ? std::string(v) : std::string("wireguard-go");
}

// An empty string means both programs were found; otherwise it is the reason to give for a skip.
std::string WireguardGoMissing() {
  const std::string prog = WireguardGo();
  if (prog.find('/') != std::string::npos) {
    if (::access(prog.c_str(), X_OK) != 0) return "no wireguard-go at " + prog;
  } else if (Sh("command -v wireguard-go >/dev/null").status != 0) {
    return "wireguard-go missing";
  }
  if (Sh("command -v wg >/dev/null").status != 0) return "wg missing";
  return "";
}

// The pipe is close-on-exec, so a body that execs another program closes the write end and the
// caller gets an empty string if that program exits 0. Any other exit status, or a signal, gives
// nullopt.
std::optional<std::string> RunWithBinds(
    const std::vector<std::pair<std::string, std::string>>& binds,
    const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // A new mount namespace may still share propagation with its parent; making the tree private
    // first keeps the binds from appearing outside.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(2);
    }
    for (const auto& [file, target] : binds) {
      if (::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(2);
    }
    const std::string out = body();
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(3);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // Drained to end of file before waiting: a child whose output overfills the pipe would otherwise
  // block in write and never exit.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the six X characters in place.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ketctl-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content, int mode) const {
  const std::string p = File(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

std::string TempDir::Read(const std::string& name) const {
  std::ifstream f(File(name), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {
// Together with the pid this keeps names distinct: process 4321 makes kt4321_0, then kt4321_1.
std::atomic<int> ns_counter{0};
}

NetNs::NetNs() {
  name_ = "kt" + std::to_string(::getpid()) + "_" + std::to_string(ns_counter++);
  if (Sh("ip netns add " + name_).status != 0) throw std::runtime_error("ip netns add failed");
  Exec("ip link set lo up");
}

NetNs::~NetNs() {
  // Kill whatever a test left running inside, then drop the namespace.
  Sh("for p in $(ip netns pids " + name_ + " 2>/dev/null); do kill -9 $p 2>/dev/null; done");
  Sh("ip netns del " + name_ + " 2>/dev/null");
}

CmdResult NetNs::Exec(const std::string& line) const {
  std::string quoted = "'";
  for (char c : line) {
    // A single quote cannot be escaped inside single quotes, so each one closes the string, adds
    // an escaped quote and reopens it.
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  quoted += "'";
  return Sh(Prefix() + "sh -c " + quoted);
}

NetNs::Enter::Enter(const NetNs& ns) {
  // setns moves just the calling thread, so the saved namespace is the thread's own, and the
  // object must be destroyed on the thread that made it.
  old_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const std::string path = "/var/run/netns/" + ns.name();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (old_fd_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("setns into " + ns.name() + " failed");
  }
  ::close(fd);
}

NetNs::Enter::~Enter() {
  if (old_fd_ >= 0) {
    ::setns(old_fd_, CLONE_NEWNET);
    ::close(old_fd_);
  }
}

// Reads both the thread's and the process-wide pending masks, in hex. Signal 15 is bit 14, so a
// mask of 4000 means SIGTERM is waiting. A process that is gone has no lines to read and gives
// false.
bool TermPending(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
      const unsigned long long bits = std::strtoull(line.c_str() + 7, nullptr, 16);
      if ((bits >> (SIGTERM - 1)) & 1u) return true;
    }
  }
  return false;
}

// SIGTERM is blocked before the fork so the child inherits the mask and has no moment when the
// signal could kill it; the parent's mask is restored afterwards.
Started Started::OurCopy() {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  return Started(pid);
}

Started Started::Other(const char* path) {
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::posix_spawnattr_setsigmask(&attr, &term);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char arg0[] = "sleep", arg1[] = "1000";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, path, nullptr, &attr, argv, environ) != 0) pid = -1;
  ::posix_spawnattr_destroy(&attr);
  return Started(pid);
}

Started::~Started() {
  // A failed start leaves -1 here, and kill with -1 would signal every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace ketctl::testutil
