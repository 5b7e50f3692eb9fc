// ketctl: the command tree and the front end. Only this file prints errors
// and decides the exit status.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cmd/ketctl/commands.h"
#include "internal/cli/cli.h"

namespace ketctl::cmd {
namespace {

std::unique_ptr<cli::Command> cmdConnect() {
  return std::make_unique<cli::Command>("connect <server> <username> <password>",
                                        "Login, fetch routes, start kettun + DoH on 127.0.0.1:15353",
                                        RunConnect, cli::ArgRule::Exact(3));
}

std::unique_ptr<cli::Command> cmdDisconnect() {
  return std::make_unique<cli::Command>(
      "disconnect", "Stop daemon if running and remove ipset/mark/table rules", RunDisconnect);
}

std::unique_ptr<cli::Command> cmdStatus() {
  return std::make_unique<cli::Command>(
      "status", "Show saved session and whether pid file is present", RunStatus);
}

std::unique_ptr<cli::Command> cmdDaemon() {
  return std::make_unique<cli::Command>(
      "daemon", "Run WireGuard + DoH from last saved session (e.g. procd)", RunDaemon);
}

}  // namespace
}  // namespace ketctl::cmd

int main(int argc, char** argv) {
  using namespace ketctl;
  // Kept whole: the connect body overwrites the password in place.
  cmd::SetProcessArgs(argc, argv);

  cli::Command root("ketctl",
                    "OpenWrt-oriented WireGuard + DoH client (userspace wg, split routing)");
  root.Add(cmd::cmdConnect());
  root.Add(cmd::cmdDisconnect());
  root.Add(cmd::cmdStatus());
  root.Add(cmd::cmdDaemon());

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  cmd::SetArgumentCopy(&args);  // so that the password can be wiped here too
  const base::Status st = cli::Execute(root, args);
  // Best effort: the exit code still tells a caller with no output left.
  (void)std::fflush(stdout);
  if (!st) {
    const std::string line = st.error().message() + "\n";
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
