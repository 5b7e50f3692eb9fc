// Helpers for tests only: shell commands, temporary directories and network
// namespaces that clean up after themselves.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ketctl::testutil {

struct CmdResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
};

// Runs a shell line (sh -c) and captures its standard output; standard
// error goes to the test's own.
CmdResult Sh(const std::string& line);

bool IsRoot();

// The wireguard-go peer the interop tests run: $KETCTL_WIREGUARD_GO when
// set (the 2025 build with its offloads, say), else "wireguard-go" on PATH
// (Debian's).
std::string WireguardGo();

// Why the peer cannot run, or "" when it can: wireguard-go and wg missing,
// or a $KETCTL_WIREGUARD_GO that is not an executable file.
std::string WireguardGoMissing();

// Runs body in a forked child with a private mount namespace in which each
// (file, target) pair is bind-mounted over target, so the child sees, say, a
// hosts file or a CA bundle of the test's own while the machine's files stay
// untouched. Gives back what body returned, or nullopt when the namespace
// could not be set up or the child failed. Needs root.
std::optional<std::string> RunWithBinds(
    const std::vector<std::pair<std::string, std::string>>& binds,
    const std::function<std::string()>& body);

// Runs body in a forked child in which each of the system calls numbered
// in denied fails with EPERM (a seccomp filter, which needs no root), and
// gives back body's result, or nullopt when the filter could not be set up
// or the child failed. Shows which system calls a piece of code makes: a
// batched send that passes with sendmsg and sendto denied made none of them.
std::optional<int> RunDenying(const std::vector<long>& denied, const std::function<int()>& body);

// A fresh directory under $TMPDIR (or /tmp), removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content, int mode = 0644) const;
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

// Sets an environment variable (or, with nullptr, unsets it) for one scope
// and puts back what was there before.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) ::unsetenv(name);
    else ::setenv(name, value, 1);
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A network namespace made for one test ("kt" + pid + counter), deleted with
// every process still inside it when the object goes away.
class NetNs {
 public:
  NetNs();
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;
  const std::string& name() const { return name_; }
  // Runs a shell line inside the namespace.
  CmdResult Exec(const std::string& line) const;
  // The prefix that runs a command inside it: "ip netns exec NAME ".
  std::string Prefix() const { return "ip netns exec " + name_ + " "; }

  // While alive, moves the calling thread (and so its children) into the
  // namespace; the old namespace comes back on destruction.
  class Enter {
   public:
    explicit Enter(const NetNs& ns);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    int old_fd_ = -1;
  };

 private:
  std::string name_;
};

// Whether SIGTERM is pending for pid. The processes of Started block it, so
// a signal that was sent stays visible instead of ending them at some later
// moment.
bool TermPending(pid_t pid);

// A process that a test started and ends (SIGKILL, reaped) by its own pid.
class Started {
 public:
  // A copy of the test process, blocking SIGTERM: it runs "our" executable.
  static Started OurCopy();
  // Another program (sleep by default), blocking SIGTERM.
  static Started Other(const char* path = "/bin/sleep");
  Started(Started&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  Started& operator=(Started&&) = delete;
  ~Started();
  pid_t pid() const { return pid_; }

 private:
  explicit Started(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace ketctl::testutil
