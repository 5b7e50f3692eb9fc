// Test-only: runs the lab's scripted HTTPS provisioning service as a child
// process with a certificate from a CA made for this one server. The object
// owns the child (killed by its PID and reaped on destruction) and the
// temporary directory with the keys, the scenario and the request log.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/testutil.h"

namespace ketctl::httpc::testing {

class ProvisionServer {
 public:
  // Certificate names default to api.localhost (libcurl resolves every
  // *.localhost name to loopback by itself), 127.0.0.1 and ::1. Returns
  // nullptr, after printing why, when the service cannot be started.
  static std::unique_ptr<ProvisionServer> Start(
      const nlohmann::json& scenario,
      const std::vector<std::string>& names = {"api.localhost", "127.0.0.1", "::1"},
      const std::string& listen = "127.0.0.1");
  ~ProvisionServer();
  ProvisionServer(const ProvisionServer&) = delete;
  ProvisionServer& operator=(const ProvisionServer&) = delete;

  int port() const { return port_; }
  // The server text that makes apiBase point at this service.
  std::string server() const { return "localhost:" + std::to_string(port_); }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& dir() const { return dir_.path(); }

  // Replaces the scenario; the next request sees it.
  void SetScenario(const nlohmann::json& scenario) const;
  // Every request recorded so far, oldest first.
  std::vector<nlohmann::json> Requests() const;

 private:
  ProvisionServer() = default;
  testutil::TempDir dir_;
  std::string ca_file_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The value of a recorded request's header (lower-case name), or "" and
// *found = false.
std::string HeaderOf(const nlohmann::json& request, const std::string& name,
                     bool* found = nullptr);

}  // namespace ketctl::httpc::testing
