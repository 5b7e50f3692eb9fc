/*
 * Starts a Python HTTPS service for a test and talks to it through files in a temporary directory
 * plus one pipe. Start creates the keys and the scenario before spawning, then blocks until the
 * child writes its port to the pipe. After that, SetScenario swaps the scenario file and Requests
 * rereads the log, so neither needs a connection to the child.
 */
#include "internal/httpc/testing/provision_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

extern char** environ;

namespace ketctl::httpc::testing {

std::unique_ptr<ProvisionServer> ProvisionServer::Start(const nlohmann::json& scenario,
                                                        const std::vector<std::string>& names,
                                                        const std::string& listen) {
  std::unique_ptr<ProvisionServer> s(new ProvisionServer());
  std::string pki = std::string(KETCTL_SOURCE_DIR) + "/lab/pki.sh '" + s->dir() + "'";
  for (const std::string& n : names) pki += " '" + n + "'";
  if (testutil::Sh(pki).status != 0) {
    std::fprintf(stderr, "pki.sh failed\n");
    return nullptr;
  }
  s->ca_file_ = s->dir_.File("ca.pem");
  s->SetScenario(scenario);

  int fds[2];
  // Both pipe ends close in the child at exec, but the dup2 copy on stdout lacks the close-on-exec
  // flag and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  const std::string script = std::string(KETCTL_SOURCE_DIR) + "/lab/provision/server.py";
  const std::string cert = s->dir_.File("server.pem"), key = s->dir_.File("server.key");
  const std::string sc = s->dir_.File("scenario.json"), log = s->dir_.File("requests.jsonl");
  std::vector<std::string> args = {"/usr/bin/python3", script, "--cert", cert, "--key", key,
                                   "--scenario", sc, "--log", log, "--listen", listen};
  // These pointers refer to the strings inside args, so args must stay unchanged until posix_spawn
  // returns.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&s->pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // Keeps the destructor from signalling or waiting for a child that was never created.
    s->pid_ = -1;
    return nullptr;
  }
  // The service prints its port once it accepts connections.
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  // A child that exits without printing closes the last write end, so the read loop stops at end
  // of file, line is empty and atoi gives 0.
  s->port_ = std::atoi(line.c_str());
  if (s->port_ <= 0) {
    std::fprintf(stderr, "provisioning service did not start\n");
    // Dropping s here runs the destructor, which terminates and reaps the child.
    return nullptr;
  }
  return s;
}

ProvisionServer::~ProvisionServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting here means the child has gone before dir_ is destroyed, as members go after this
    // body.
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void ProvisionServer::SetScenario(const nlohmann::json& scenario) const {
  // Whole-file replace, so the service never reads a half-written scenario.
  const std::string tmp = dir_.File("scenario.json.tmp");
  // The temporary stream is flushed and closed at the end of this statement, before the rename.
  std::ofstream(tmp, std::ios::trunc) << scenario.dump();
  std::rename(tmp.c_str(), dir_.File("scenario.json").c_str());
}

// A log that cannot be opened gives an empty list, while a line that is not valid JSON makes parse
// throw.
std::vector<nlohmann::json> ProvisionServer::Requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream f(dir_.File("requests.jsonl"));
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// Headers are [name, value] pairs compared case-sensitively, and the first match wins. The found
// flag tells an empty value from an absent header.
std::string HeaderOf(const nlohmann::json& request, const std::string& name, bool* found) {
  if (found != nullptr) *found = false;
  for (const auto& h : request.at("headers")) {
    if (h.at(0).get<std::string>() == name) {
      if (found != nullptr) *found = true;
      return h.at(1).get<std::string>();
    }
  }
  return "";
}

}  // namespace ketctl::httpc::testing
