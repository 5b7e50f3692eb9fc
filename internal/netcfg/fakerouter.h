// Test support: stand-ins for the router's programs. A FakeRouter puts a
// directory holding `ip`, `ipset`, `iptables`, `ip6tables` and `sh` stubs alone on PATH
// for its lifetime; each stub logs its argument vector and answers with
// success unless a rule names that exact vector (another status, or a hang). Arguments must not hold
// line feeds (the log is one line per call). `ipset -exist restore` also
// logs what it reads on standard input.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/testutil.h"

namespace ketctl::netcfg::testing {

using Argv = std::vector<std::string>;

class FakeRouter {
 public:
  FakeRouter();
  ~FakeRouter();
  FakeRouter(const FakeRouter&) = delete;
  FakeRouter& operator=(const FakeRouter&) = delete;

  // The call with exactly this vector exits with status, printing out and err.
  void Answer(const Argv& argv, int status, const std::string& out, const std::string& err);
  // The call with exactly this vector never ends by itself (it sleeps, as an
  // iptables waiting for the xtables lock would), until it is killed.
  void Hang(const Argv& argv);
  // The pids of the calls that hung, in order (each pid is the sleeping
  // program's own).
  std::vector<pid_t> HungPids() const;
  // Every call so far, in order, each vector starting with the program name.
  std::vector<Argv> Calls() const;
  void ClearCalls() const;
  // Everything the `ipset -exist restore` and `iptables-restore` calls read,
  // one after another.
  std::string RestoreInput() const;
  const std::string& dir() const { return dir_.path(); }

 private:
  testutil::TempDir dir_;
  std::string old_path_;
  bool had_path_ = false;
  int rules_ = 0;
};

}  // namespace ketctl::netcfg::testing
