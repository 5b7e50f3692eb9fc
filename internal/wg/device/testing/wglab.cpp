#include "internal/wg/device/testing/wglab.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/base/fd.h"

extern char** environ;

namespace ketctl::wg::testing {
namespace {

// Tells apart labs made in one process; the PID in the tag tells apart processes.
std::atomic<int> lab_counter{0};

// Strips only trailing newlines and spaces. Command output ends in a newline, which would
// otherwise split the shell commands and key=value lines built from it.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string Base64ToHex(const std::string& b64) {
  // -v makes od print repeated rows in full instead of a "*", so a 32-byte key always gives 64 hex
  // digits.
  return Trim(testutil::Sh("printf '%s' '" + b64 + "' | base64 -d | od -An -v -tx1 | tr -d ' \\n'").out);
}

KeyPair GenerateKeyPair() {
  KeyPair k;
  k.priv_b64 = Trim(testutil::Sh("wg genkey").out);
  k.pub_b64 = Trim(testutil::Sh("printf '%s' '" + k.priv_b64 + "' | wg pubkey").out);
  k.priv_hex = Base64ToHex(k.priv_b64);
  k.pub_hex = Base64ToHex(k.pub_b64);
  return k;
}

std::unique_ptr<Child> Child::StartInNs(const std::string& ns, const std::string& command_line,
                                        const std::string& log_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in order, so stderr is duplicated after stdout already points at the log.
  // O_APPEND keeps the output of earlier runs when the peer is restarted.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // `ip netns exec` execs the command itself, so the PID is the program's.
  const std::string line = "exec ip netns exec " + ns + " " + command_line;
  std::vector<std::string> args = {"/bin/sh", "-c", line};
  std::vector<char*> argv;
  // These pointers refer into args, so args must be complete and stay alive until the spawn
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto c = std::make_unique<Child>();
  const int rc = posix_spawn(&c->pid_, "/bin/sh", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return nullptr;
  return c;
}

void Child::Kill() {
  // Makes repeated calls harmless. It also matters for kill itself: a PID of -1 would signal every
  // process we may signal, and 0 our own process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int st = 0;
  // Give it a moment to go on its own, then force it.
  for (int i = 0; i < 50; ++i) {
    // WNOHANG returns 0 while the child still runs; 50 polls 20 ms apart allow about one second.
    // Once reaped, the PID may be reused, so it is forgotten at once.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    ::usleep(20000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
}

Child::~Child() { Kill(); }

std::string UapiRequest(const std::string& socket_path, const std::string& request) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return "<socket>";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket_path.c_str());
  std::string reply;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    ::shutdown(fd.get(), SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply;
}

OurDevice::~OurDevice() {
  if (dev) dev->Close();
  if (tun) (void)tun->Close();  // already closed with the device, or never given to one
}

std::string OurDevice::Start(const testutil::NetNs& ns, const std::string& ifname, const std::string& uapi,
                             const OffloadSwitches& offloads, const std::string& addr4, const std::string& addr6) {
  {
    testutil::NetNs::Enter in(ns);
    auto made = Tun::Create(ifname, kDefaultMTU, offloads);
    if (!made) return made.error().message();
    tun = std::move(*made);
    auto b = std::make_unique<Bind>(BindOptions{.gro = offloads.gro});
    bind = b.get();
    dev = Device::Create(tun, std::move(b), std::make_shared<Logger>(Logger::Level::kError, ifname + ": "));
    if (auto st = dev->IpcSet(uapi); !st) return st.error().message();
    if (auto st = dev->Up(); !st) return st.error().message();
  }
  const auto r = ns.Exec("ip addr add " + addr4 + "/24 dev " + ifname + " && ip -6 addr add " + addr6 +
                         "/64 dev " + ifname + " nodad && ip link set " + ifname + " up");
  return r.status == 0 ? "" : "addresses on " + ifname + ": " + r.out;
}

WgLab::WgLab() {
  const int n = lab_counter++;
  const std::string tag = std::to_string(::getpid() % 100000) + "_" + std::to_string(n);
  veth_ours = "vo" + tag;
  veth_theirs = "vt" + tag;
  peer_if = "wgp" + tag;
  peer_program = testutil::WireguardGo();
  peer_keys = GenerateKeyPair();
  our_keys = GenerateKeyPair();
  const std::string cmd = "ip link add " + veth_ours + " netns " + ours.name() + " type veth peer name " +
                          veth_theirs + " netns " + theirs.name();
  if (testutil::Sh(cmd).status != 0) throw std::runtime_error("veth setup failed");
  ours.Exec("ip addr add " + ours_v4 + "/24 dev " + veth_ours + " && ip -6 addr add " + ours_v6 +
            "/64 dev " + veth_ours + " nodad && ip link set " + veth_ours + " up");
  theirs.Exec("ip addr add " + theirs_v4 + "/24 dev " + veth_theirs + " && ip -6 addr add " +
              theirs_v6 + "/64 dev " + veth_theirs + " nodad && ip link set " + veth_theirs + " up");
}

WgLab::~WgLab() {
  // Members are destroyed after this body, so the peer process ends before its namespace and log
  // directory go.
  StopPeer();
  // The veth pair goes with the namespaces; wireguard-go's socket file may stay.
  ::unlink(("/var/run/wireguard/" + peer_if + ".sock").c_str());
}

void WgLab::StopPeer() {
  if (peer) peer->Kill();
  peer.reset();
  ::unlink(("/var/run/wireguard/" + peer_if + ".sock").c_str());
}

bool WgLab::StartPeer(std::uint16_t ours_port, const std::string& extra_wg_args) {
  StopPeer();
  peer = Child::StartInNs(theirs.name(), "env WG_PROCESS_FOREGROUND=1 " + peer_program + " -f " + peer_if,
                          tmp.File("wireguard-go.log"));
  if (!peer) return false;
  // Wait for its control socket before configuring it.
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    ready = ::access(("/var/run/wireguard/" + peer_if + ".sock").c_str(), F_OK) == 0;
    if (!ready) ::usleep(20000);
  }
  if (!ready) return false;
  tmp.Write("peer.key", peer_keys.priv_b64 + "\n", 0600);
  std::string set = "wg set " + peer_if + " private-key " + tmp.File("peer.key") + " listen-port " +
                    std::to_string(peer_port) + " peer " + our_keys.pub_b64 + " allowed-ips " +
                    tun_ours_v4 + "/32," + tun_ours_v6 + "/128";
  if (ours_port != 0) set += " endpoint " + ours_v4 + ":" + std::to_string(ours_port);
  set += " " + extra_wg_args;
  if (theirs.Exec(set).status != 0) return false;
  return theirs.Exec("ip addr add " + tun_theirs_v4 + "/24 dev " + peer_if + " && ip -6 addr add " +
                     tun_theirs_v6 + "/64 dev " + peer_if + " nodad && ip link set " + peer_if + " up")
             .status == 0;
}

std::string WgLab::OurUAPI(std::uint16_t listen_port, bool with_endpoint, int keepalive) const {
  // Order matters: interface settings must precede public_key, because the lines after it belong
  // to that peer.
  std::string u = "private_key=" + our_keys.priv_hex + "\n";
  if (listen_port != 0) u += "listen_port=" + std::to_string(listen_port) + "\n";
  u += "replace_peers=true\npublic_key=" + peer_keys.pub_hex + "\n";
  if (with_endpoint) u += "endpoint=" + theirs_v4 + ":" + std::to_string(peer_port) + "\n";
  if (keepalive > 0) u += "persistent_keepalive_interval=" + std::to_string(keepalive) + "\n";
  u += "replace_allowed_ips=true\nallowed_ip=" + tun_theirs_v4 + "/32\nallowed_ip=" + tun_theirs_v6 + "/128\n";
  return u;
}

bool WgLab::ConfigureOurs() const {
  // kettun must already exist in "ours"; otherwise the first command fails and the chain stops.
  return ours.Exec("ip addr add " + tun_ours_v4 + "/24 dev kettun && ip -6 addr add " + tun_ours_v6 +
                   "/64 dev kettun nodad && ip link set kettun up")
             .status == 0;
}

bool WgLab::Ping(const testutil::NetNs& ns, const std::string& addr, int tries) {
  for (int i = 0; i < tries; ++i) {
    if (ns.Exec("ping -c 1 -W 1 " + addr + " >/dev/null 2>&1").status == 0) return true;
  }
  return false;
}

bool WgLab::TcpTransfer(const testutil::NetNs& from, const testutil::NetNs& to, const std::string& to_addr,
                        long bytes) {
  // The server binds port 0 to get a free port, then publishes it by rename, so a reader never
  // sees a half-written number.
  tmp.Write("server.py",
            "import hashlib,socket,sys\n"
            "s=socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET)\n"
            "s.bind((sys.argv[1],0)); s.listen(1)\n"
            "open(sys.argv[2]+'.tmp','w').write(str(s.getsockname()[1]))\n"
            "import os; os.rename(sys.argv[2]+'.tmp',sys.argv[2])\n"
            "c,_=s.accept(); h=hashlib.sha256()\n"
            "while True:\n"
            "  d=c.recv(1<<16)\n"
            "  if not d: break\n"
            "  h.update(d)\n"
            "print(h.hexdigest())\n");
  // Closing the socket gives the server its end of stream, upon which it prints its digest.
  tmp.Write("client.py",
            "import hashlib,random,socket,sys\n"
            "r=random.Random(7); n=int(sys.argv[3]); h=hashlib.sha256()\n"
            "c=socket.create_connection((sys.argv[1],int(sys.argv[2])),timeout=60)\n"
            "while n>0:\n"
            "  k=min(n,1<<16); n-=k; d=r.randbytes(k); h.update(d); c.sendall(d)\n"
            "c.close(); print(h.hexdigest())\n");
  const std::string port_file = tmp.File("port");
  ::unlink(port_file.c_str());
  std::string server_digest;
  // Exec blocks until the server exits, so it needs its own thread. server_digest may be read only
  // after the join.
  std::thread server([&] {
    server_digest =
        to.Exec("timeout 120 /usr/bin/python3 " + tmp.File("server.py") + " " + to_addr + " " + port_file).out;
  });
  std::string port;
  for (int i = 0; i < 1000 && port.empty(); ++i) {
    port = tmp.Read("port");
    if (port.empty()) ::usleep(10000);
  }
  const std::string client_digest =
      from.Exec("timeout 120 /usr/bin/python3 " + tmp.File("client.py") + " " + to_addr + " " + port + " " +
                std::to_string(bytes))
          .out;
  server.join();
  // Two failed scripts could both yield empty output, which must not count as a match.
  return !client_digest.empty() && client_digest == server_digest;
}

}  // namespace ketctl::wg::testing
