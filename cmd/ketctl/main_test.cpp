// The built ketctl binary, run as a user would: every byte of standard
// output and standard error and the exit status. None of these cases needs
// root or touches the router: they stop at the parser, run `status`, or
// stop before the router with its programs stood in for.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/netcfg/fakerouter.h"
#include "tests/support/testutil.h"
#include "tests/support/require.h"

// POSIX leaves this declaration to the program. Spawn reads it at each call, so a change the test
// makes to its own environment reaches children started later.
extern char** environ;

namespace ketctl {
namespace {

// The path comes from the build as a string macro. It is used as argv[0] for posix_spawn, which
// does not search PATH.
const std::string kExe = KETCTL_EXE;

// Cuts at the last slash, so /b/bin/ketctl gives /b/bin; a name without a slash would come back
// whole.
std::string ExeDir() { return kExe.substr(0, kExe.rfind('/')); }

// What one child process left behind. If the program cannot be started, both strings are empty and
// status keeps -1, which no real exit status equals.
struct Ran {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

// Owns both ends of a pipe and closes whatever is still open when it goes. The ends are
// close-on-exec, so a child holds only the copies made for it by dup2, not the originals.
class Pipe {
 public:
  Pipe() {
    // A failed pipe2 leaves both ends at -1, which Close skips.
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  // A copy would close the same descriptor numbers a second time, by when they might belong to
  // another file.
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void CloseRead() { Close(fds_[0]); }
  void CloseWrite() { Close(fds_[1]); }

 private:
  // Takes the descriptor by reference and sets it to -1, so an early CloseWrite followed by the
  // destructor closes it just once.
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

// Runs argv with the test's environment plus env (NAME=value entries that
// replace same-named ones), standard input from /dev/null, and collects both
// output streams.
Ran Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  // Inherited entries whose name is overridden are left out before env is appended. With two PATH
  // entries in the block, which one the child sees would depend on how it looks names up.
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Only the part before the first '=' is compared, so PATH=/a is replaced by PATH=/b but
    // PATHX=/a stays.
    const std::string name = entry.substr(0, entry.find('='));
    const bool replaced = std::ranges::any_of(
        env, [&](const std::string& x) { return x.substr(0, x.find('=')) == name; });
    if (!replaced) envs.push_back(entry);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  // These arrays only point into argv and envs, so neither may change until posix_spawn has
  // returned; growing envs could move its strings. Both arrays need the closing null pointer, as
  // exec finds their length by it.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  Ran r;
  Pipe out, err;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Input is at its end from the start, so a child that reads it cannot wait on the terminal of
  // whoever runs the tests.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copies at 1 and 2 do not inherit close-on-exec, so they survive into the new program while
  // the pipe's own descriptors are closed there.
  posix_spawn_file_actions_adddup2(&fa, out.write_end(), 1);
  posix_spawn_file_actions_adddup2(&fa, err.write_end(), 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write ends must go before the reading starts. A pipe reports end of file only
  // when its last writer has closed, so keeping them open would leave the loop below waiting for
  // ever.
  out.CloseWrite();
  err.CloseWrite();
  // There is no child to read from or wait for; status is still -1.
  if (rc != 0) return r;

  // Both streams are drained side by side. Reading one to its end first could block for good if
  // the child filled the other pipe and stopped there.
  pollfd fds[2] = {{out.read_end(), POLLIN, 0}, {err.read_end(), POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    // There is no timeout: the loop lasts until both streams have ended, so a child that hangs
    // also hangs the test.
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN, because a stream closed without pending data may report
      // only POLLHUP. A finished stream has fd -1, which poll ignores.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        // End of file and a read error both retire the stream. Only the poll entry is cleared
        // here; Pipe's destructor closes the descriptor.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A signal is folded into the status the way a shell does it: SIGTERM, 15, gives 143.
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) r.status = 128 + WTERMSIG(st);
  return r;
}

// ketctl with the given arguments and its run directory in dir.
Ran Ketctl(const testutil::TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), kExe);
  // The run directory is set on every call, so that these runs work on the test's own files and
  // not on those of a ketctl in use on this machine.
  return Spawn(args, {"KETCTL_RUN_DIR=" + dir.path()});
}

// The help texts are spelled out in full because they are compared byte for byte. Commands are
// listed alphabetically, not in the order main adds them, and completion and help appear although
// main adds neither.
const std::string kRootHelp =
    "OpenWrt-oriented WireGuard + DoH client (userspace wg, split routing)\n"
    "\n"
    "Usage:\n"
    "  ketctl [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  connect     Login, fetch routes, start kettun + DoH on 127.0.0.1:15353\n"
    "  daemon      Run WireGuard + DoH from last saved session (e.g. procd)\n"
    "  disconnect  Stop daemon if running and remove ipset/mark/table rules\n"
    "  help        Help about any command\n"
    "  status      Show saved session and whether pid file is present\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for ketctl\n"
    "\n"
    "Use \"ketctl [command] --help\" for more information about a command.\n";

// The part of the help that follows an error on the root command. It is cut from kRootHelp when
// the program starts, so it must stay below it: globals in one file are initialised in order of
// definition.
const std::string kRootUsage = kRootHelp.substr(kRootHelp.find("Usage:"));

// Kept apart from the help text because an error prints this block without the summary line. It
// ends in a newline, which CommandError relies on.
const std::string kConnectUsage =
    "Usage:\n"
    "  ketctl connect <server> <username> <password> [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for connect\n";

const std::string kConnectHelp =
    "Login, fetch routes, start kettun + DoH on 127.0.0.1:15353\n\n" + kConnectUsage;

const std::string kStatusHelp =
    "Show saved session and whether pid file is present\n"
    "\n"
    "Usage:\n"
    "  ketctl status [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for status\n";

// Shells are in alphabetical order here, whereas completing the same word offers bash, zsh, fish,
// powershell, as BashCompletion expects.
const std::string kCompletionHelp =
    "Generate the autocompletion script for the specified shell\n"
    "\n"
    "Usage:\n"
    "  ketctl completion [command]\n"
    "\n"
    "Available Commands:\n"
    "  bash        Generate the autocompletion script for bash\n"
    "  fish        Generate the autocompletion script for fish\n"
    "  powershell  Generate the autocompletion script for powershell\n"
    "  zsh         Generate the autocompletion script for zsh\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for completion\n"
    "\n"
    "Use \"ketctl completion [command] --help\" for more information about a command.\n";

const std::string kCompletionBashHelp =
    "Generate the autocompletion script for bash\n"
    "\n"
    "Usage:\n"
    "  ketctl completion bash [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help              help for bash\n"
    "      --no-descriptions   disable completion descriptions\n";

const std::string kHelpHelp =
    "Help provides help for any command in the application.\n"
    "Simply type ketctl help [path to command] for full details.\n"
    "\n"
    "Usage:\n"
    "  ketctl help [command] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for help\n";

// The parser's error report for an error of a found command: the message,
// its usage block, an empty line, and the front end's own line.
std::string CommandError(const std::string& msg, const std::string& usage) {
  // The message comes twice: once after "Error: " from the parser and once from main, which prints
  // the status it got back. As usage already ends in a newline, the one added here makes the empty
  // line.
  return "Error: " + msg + "\n" + usage + "\n" + msg + "\n";
}

// An unknown command gets a one-line hint in place of the usage block. A message with a suggestion
// ends in its own newline, so an empty line follows it in both places; one without a suggestion
// shows none.
std::string UnknownCommand(const std::string& msg) {
  return "Error: " + msg + "\nRun 'ketctl --help' for usage.\n" + msg + "\n";
}

// One command line and its exact result; args leaves out the program name, which Ketctl puts in
// front.
struct ParserCase {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// Each case must be settled by the parser before a command body runs, which the empty run
// directory at the end helps to confirm.
TEST(KetctlFrontEnd, ParserTexts) {
  // The tab and the final newline belong to the message itself.
  const std::string stat_msg =
      "unknown command \"stat\" for \"ketctl\"\n\nDid you mean this?\n\tstatus\n";
  // Some rows fix choices that are easy to break: "connect -h a" shows help although the argument
  // count is wrong, command names are case-sensitive but "Connect" still earns a suggestion, and
  // "help xyz" complains on standard error yet exits with 0.
  const std::vector<ParserCase> cases = {
      {{}, kRootHelp, "", 0},
      {{"-h"}, kRootHelp, "", 0},
      {{"--help"}, kRootHelp, "", 0},
      {{"help"}, kRootHelp, "", 0},
      {{"connect", "--help"}, kConnectHelp, "", 0},
      {{"connect", "-h", "a"}, kConnectHelp, "", 0},
      {{"help", "connect"}, kConnectHelp, "", 0},
      {{"status", "-h"}, kStatusHelp, "", 0},
      {{"help", "status"}, kStatusHelp, "", 0},
      {{"help", "help"}, kHelpHelp, "", 0},
      {{"help", "completion"}, kCompletionHelp, "", 0},
      {{"completion"}, kCompletionHelp, "", 0},
      {{"completion", "--help"}, kCompletionHelp, "", 0},
      {{"completion", "bash", "--help"}, kCompletionBashHelp, "", 0},
      {{"connect", "a", "b"},
       "",
       CommandError("accepts 3 arg(s), received 2", kConnectUsage),
       1},
      {{"connect"}, "", CommandError("accepts 3 arg(s), received 0", kConnectUsage), 1},
      {{"connect", "a", "b", "c", "d"},
       "",
       CommandError("accepts 3 arg(s), received 4", kConnectUsage),
       1},
      {{"connect", "-x", "a", "b", "c"},
       "",
       CommandError("unknown shorthand flag: 'x' in -x", kConnectUsage),
       1},
      {{"connect", "a", "b", "c", "--server=x"},
       "",
       CommandError("unknown flag: --server", kConnectUsage),
       1},
      {{"--bogus"}, "", CommandError("unknown flag: --bogus", kRootUsage), 1},
      {{"stat"}, "", UnknownCommand(stat_msg), 1},
      {{"Connect", "a", "b", "c"},
       "",
       UnknownCommand("unknown command \"Connect\" for \"ketctl\"\n\nDid you mean this?\n"
                      "\tconnect\n"),
       1},
      {{"xyz"}, "", UnknownCommand("unknown command \"xyz\" for \"ketctl\""), 1},
      {{"help", "xyz"}, "", "Unknown help topic [`xyz`]\n" + kRootUsage, 0},
  };
  // One directory serves all the cases, so the single listing after the loop covers every run.
  testutil::TempDir dir;
  for (const ParserCase& c : cases) {
    std::string label = "ketctl";
    for (const auto& a : c.args) label += " " + a;
    const Ran r = Ketctl(dir, c.args);
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.status, c.status) << label;
  }
  // Nothing was written to the run directory.
  EXPECT_EQ(testutil::Sh("ls -A '" + dir.path() + "'").out, "");
}

// Starts the binary through a symbolic link, so that argv[0] ends in other-name. The message must
// still say ketctl, the name main passes to the root command. The unknown command stops in the
// parser, so no run directory is set.
TEST(KetctlFrontEnd, ProgramNameIsFixedWhateverTheExecutableIsCalled) {
  testutil::TempDir dir;
  ASSERT_EQ(::symlink(kExe.c_str(), dir.File("other-name").c_str()), 0);
  const Ran r = Spawn({dir.File("other-name"), "stat"});
  EXPECT_EQ(r.err, UnknownCommand("unknown command \"stat\" for \"ketctl\"\n\nDid you mean this?\n"
                                  "\tstatus\n"));
  EXPECT_EQ(r.status, 1);
}

TEST(KetctlFrontEnd, StatusWithoutFiles) {
  testutil::TempDir dir;
  const std::string want = "session: none\ndaemon pid: none\n";
  // Extra words are accepted and ignored. The "--" in the last list makes "-x" a plain argument;
  // without it the parser would reject it as an unknown flag.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, {"status", "extra", "words"}, {"status", "--", "-x"}}) {
    const Ran r = Ketctl(dir, args);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  // The run directory is only read, never made.
  const Ran r = Spawn({kExe, "status"}, {"KETCTL_RUN_DIR=" + dir.File("missing")});
  EXPECT_EQ(r.out, want);
  struct stat st {};
  // stat has to fail here: had status created the directory, it would succeed.
  EXPECT_NE(::stat(dir.File("missing").c_str(), &st), 0);
}

// Checks how status renders the two files, either of which may be absent. A session it cannot
// parse is shown as none, with no error and exit status 0.
TEST(KetctlFrontEnd, StatusShowsSessionAndPidFile) {
  struct Case {
    const char* name;
    const char* session;  // nullptr: no session file
    const char* pid;      // nullptr: no pid file
    std::string want;
  };
  // The rows separate near neighbours. An empty pid file is still reported as a file, unlike an
  // absent one, and a JSON null counts as a session with empty fields. Blanks around the pid are
  // trimmed, but those around the server are kept. The token in "two routes" must not show up,
  // which the comparison of the whole output ensures.
  const Case cases[] = {
      {"broken json", "{\"server\": \"s\",", nullptr, "session: none\ndaemon pid: none\n"},
      {"wrong type", "{\"server\": 1}", nullptr, "session: none\ndaemon pid: none\n"},
      {"zero routes",
       "{\"server\":\" https://vpn.example/ \",\"username\":\"alice\",\"routes\":[],"
       "\"doh_url\":\"https://doh.test/dns-query\"}",
       nullptr,
       "session: server= https://vpn.example/  user=alice routes=0 "
       "doh=https://doh.test/dns-query\ndaemon pid: none\n"},
      {"two routes",
       "{\"server\":\"vpn.example\",\"username\":\"bob\",\"routes\":[\"10.0.0.0/8\","
       "\"192.168.0.0/16\"],\"doh_url\":\"https://doh.test/q\",\"token\":\"secret-token\"}",
       "1234\n",
       "session: server=vpn.example user=bob routes=2 doh=https://doh.test/q\n"
       "daemon pid file: 1234\n"},
      {"null session", "null", "", "session: server= user= routes=0 doh=\ndaemon pid file: \n"},
      {"pid with blanks", nullptr, " \t 77 \r\n", "session: none\ndaemon pid file: 77\n"},
      {"pid not a number", nullptr, "not a pid\n",
       "session: none\ndaemon pid file: not a pid\n"},
  };
  // A fresh directory for each case keeps one row's files from showing up in the next.
  for (const Case& c : cases) {
    testutil::TempDir dir;
    if (c.session != nullptr) dir.Write("session.json", c.session, 0600);
    if (c.pid != nullptr) dir.Write("daemon.pid", c.pid);
    const Ran r = Ketctl(dir, {"status"});
    EXPECT_EQ(r.out, c.want) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    // status changes no file.
    if (c.session != nullptr) {
      EXPECT_EQ(dir.Read("session.json"), c.session) << c.name;
    }
    if (c.pid != nullptr) {
      EXPECT_EQ(dir.Read("daemon.pid"), c.pid) << c.name;
    }
  }
}

// A libcrypto that offers none of the tunnel's algorithms (here OpenSSL told
// to admit FIPS-approved ones only) stops `daemon` with one line, before any
// router program runs (stand-ins on PATH record every call).
TEST(KetctlFrontEnd, DaemonStopsAtTheCryptoSelfTestBeforeTheRouter) {
  testutil::TempDir dir;
  // The session is filled in so that the self-test, and not an absent session, is what ends the
  // run. The doubled backslash leaves \n in the JSON text, which decodes to the newline that ends
  // the UAPI line.
  dir.Write("session.json",
            "{\"wg_uapi\":\"private_key=" + std::string(64, 'a') +
                "\\n\",\"address\":\"10.200.0.2/32\",\"doh_url\":\"https://127.0.0.1:1/q\","
                "\"doh_host_ips\":[\"192.0.2.53\"],\"routes\":[\"10.77.0.0/24\"],"
                "\"wan_gateway\":\"192.0.2.1\",\"wan_dev\":\"wan0\",\"mtu\":1420}",
            0600);
  // default_properties applies to every algorithm OpenSSL fetches by default, so only
  // implementations marked fips=yes would match.
  dir.Write("fips.cnf",
            "openssl_conf = init\n[init]\nalg_section = algs\n[algs]\ndefault_properties = fips=yes\n");
  // Has to exist before Spawn, which copies the test's environment, PATH included, at the moment
  // of the call.
  netcfg::testing::FakeRouter router;
  const Ran r = Spawn({kExe, "daemon"},
                      {"KETCTL_RUN_DIR=" + dir.path(), "OPENSSL_CONF=" + dir.File("fips.cnf")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string line = "crypto self-test failed: random, x25519, chacha20-poly1305, xchacha20-poly1305\n";
  // Only the end is compared, as other lines may come before it. The leading newline makes sure
  // the message stands on a line of its own.
  EXPECT_TRUE(r.err.ends_with("\n" + line)) << r.err;
  EXPECT_TRUE(router.Calls().empty());
  struct stat st {};
  // The failed start must leave no pid file, or status would report a daemon that is not there.
  EXPECT_NE(::stat(dir.File("daemon.pid").c_str(), &st), 0);
}

TEST(KetctlFrontEnd, StatusWithUnreadablePidFile) {
  testutil::TempDir dir;
  // A directory in the file's place makes reading fail even for root, whom permission bits would
  // not stop. status must then treat the pid as absent and still exit with 0.
  ASSERT_EQ(::mkdir(dir.File("daemon.pid").c_str(), 0755), 0);
  const Ran r = Ketctl(dir, {"status"});
  EXPECT_EQ(r.out, "session: none\ndaemon pid: none\n");
  EXPECT_EQ(r.status, 0);
}

// Asks whether the current user may execute the file, so an installed but unusable program counts
// as absent. It serves for the script checkers as well as for shells.
bool HaveShell(const char* path) { return ::access(path, X_OK) == 0; }

TEST(KetctlFrontEnd, CompletionScriptsForEveryShell) {
  testutil::TempDir dir;
  // The checker each script must pass where that program is installed.
  const std::pair<const char*, std::vector<std::string>> checks[] = {
      {"bash", {"/usr/bin/shellcheck", "-s", "bash", "-"}},
      {"zsh", {"/usr/bin/zsh", "-n"}},
      {"fish", {"/usr/bin/fish", "--no-execute"}},
      {"powershell", {}},
  };
  // Four shells, each with and without descriptions, make eight scripts.
  for (const auto& [shell, checker] : checks) {
    for (const bool desc : {true, false}) {
      std::vector<std::string> args = {"completion", shell};
      if (!desc) args.emplace_back("--no-descriptions");
      const Ran r = Ketctl(dir, args);
      EXPECT_EQ(r.status, 0) << shell;
      EXPECT_EQ(r.err, "") << shell;
      // The script calls back into ketctl through one of two hidden commands, depending on whether
      // descriptions are wanted. The blanks on both sides make it a whole-word match.
      EXPECT_NE(r.out.find(desc ? " __complete " : " __completeNoDesc "), std::string::npos)
          << shell;
      // Only the syntax check is skipped when there is no checker; the assertions above have run
      // by then.
      if (checker.empty() || !HaveShell(checker[0].c_str())) continue;
      dir.Write("script", r.out);
      std::string line;
      // Single quotes suffice because no word in the table contains one.
      for (const auto& a : checker) line += "'" + a + "' ";
      // Standard error is folded in so that the checker's complaints appear in the failure
      // message.
      const auto checked = testutil::Sh(line + "< '" + dir.File("script") + "' 2>&1");
      EXPECT_EQ(checked.status, 0) << shell << ": " << checked.out;
    }
  }
}

// Runs a shell line with ketctl first on PATH and a private HOME.
Ran InShell(const testutil::TempDir& home, const std::vector<std::string>& argv) {
  // getenv returns null when PATH is unset, and a std::string cannot be built from that, hence the
  // fallback.
  const char* path = std::getenv("PATH");
  // The built binary's directory comes first, so that "ketctl" in a script means this build and
  // not an installed one. HOME and the XDG directories point into the temporary one to keep the
  // user's shell settings out of the result.
  return Spawn(argv, {"PATH=" + ExeDir() + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
                      "HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.File("config"),
                      "XDG_DATA_HOME=" + home.File("data"), "KETCTL_RUN_DIR=" + home.File("run")});
}

// Completes the words of line (the cursor at its end) with the bash script.
Ran BashComplete(const testutil::TempDir& home, const std::string& script_args,
                 const std::string& words) {
  // Sets by hand the variables bash fills in before it calls a completion function, then calls
  // that function and prints its answer. For "ketctl d" there are two words, so COMP_CWORD is 1,
  // and COMP_POINT is 8, the length of the line. A word '' stands for a cursor after a blank. With
  // no candidates, printf still prints one empty line.
  const std::string line = "source <(ketctl completion bash" + script_args +
                           ")\n"
                           "COMP_WORDS=(" + words +
                           ")\n"
                           "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
                           "COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}\n"
                           "__ketctl_complete\n"
                           "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  return InShell(home, {"/usr/bin/bash", "--norc", "--noprofile", "-c", line});
}

TEST(KetctlFrontEnd, BashCompletion) {
  if (!HaveShell("/usr/bin/bash")) KETCTL_SKIP_MISSING("no bash");
  testutil::TempDir home;
  struct Case {
    const char* script_args;
    const char* words;
    const char* want;
  };
  // Candidates come in the order the commands were added, so disconnect precedes daemon.
  // Descriptions are aligned to the longest name offered, but a single match such as status comes
  // back bare, since its text would otherwise be inserted into the command line.
  const Case cases[] = {
      {"", "ketctl d",
       "disconnect  (Stop daemon if running and remove ipset/mark/table rules)\n"
       "daemon      (Run WireGuard + DoH from last saved session (e.g. procd))\n"},
      {" --no-descriptions", "ketctl d", "disconnect\ndaemon\n"},
      {"", "ketctl st", "status\n"},
      {" --no-descriptions", "ketctl completion ''", "bash\nzsh\nfish\npowershell\n"},
      {" --no-descriptions", "ketctl completion bash --n", "--no-descriptions\n"},
      {"", "ketctl help co",
       "connect     (Login, fetch routes, start kettun + DoH on 127.0.0.1:15353)\n"
       "completion  (Generate the autocompletion script for the specified shell)\n"},
      {"", "ketctl connect a ''", "\n"},
  };
  for (const Case& c : cases) {
    const Ran r = BashComplete(home, c.script_args, c.words);
    EXPECT_EQ(r.status, 0) << c.words << r.err;
    EXPECT_EQ(r.out, c.want) << c.words;
  }
  // BashComplete calls the function directly, so this separate run checks that the script also
  // registers it for ketctl.
  const Ran r = InShell(home, {"/usr/bin/bash", "--norc", "--noprofile", "-c",
                               "source <(ketctl completion bash); complete -p ketctl"});
  EXPECT_EQ(r.out, "complete -F __ketctl_complete ketctl\n");
}

TEST(KetctlFrontEnd, ZshCompletion) {
  if (!HaveShell("/usr/bin/zsh")) KETCTL_SKIP_MISSING("no zsh");
  testutil::TempDir home;
  // _describe is zsh's own; here it only shows what it was handed.
  const auto complete = [&](const std::string& script_args, const std::string& words) {
    // The replacement _describe takes its last argument as the name of an array and prints that
    // array, one element a line. zsh counts words from 1, so CURRENT is the number of words
    // itself: 2 for "ketctl d", where bash needs 1. The -f keeps most startup files from being
    // read.
    return InShell(home, {"/usr/bin/zsh", "-f", "-c",
                          "source <(ketctl completion zsh" + script_args +
                              ")\n"
                              "_describe() { local a=${@[-1]}; print -rl -- \"${(@P)a}\" }\n"
                              "words=(" + words +
                              "); CURRENT=${#words}\n"
                              "_ketctl"});
  };
  // Names and descriptions are joined by a colon, the form _describe splits on.
  Ran r = complete("", "ketctl d");
  EXPECT_EQ(r.out,
            "disconnect:Stop daemon if running and remove ipset/mark/table rules\n"
            "daemon:Run WireGuard + DoH from last saved session (e.g. procd)\n")
      << r.err;
  r = complete(" --no-descriptions", "ketctl d");
  EXPECT_EQ(r.out, "disconnect\ndaemon\n") << r.err;
  r = complete(" --no-descriptions", "ketctl 'completion' ''");
  EXPECT_EQ(r.out, "bash\nzsh\nfish\npowershell\n") << r.err;
}

TEST(KetctlFrontEnd, FishCompletion) {
  if (!HaveShell("/usr/bin/fish")) KETCTL_SKIP_MISSING("no fish");
  testutil::TempDir home;
  const auto complete = [&](const std::string& script_args, const std::string& line) {
    // fish can complete a given line by itself, so nothing has to be imitated. The line is put in
    // single quotes and so must not contain one.
    Ran r = InShell(home, {"/usr/bin/fish", "--no-config", "-c",
                           "ketctl completion fish" + script_args +
                               " | source; complete -C '" + line + "'"});
    // fish orders candidates itself.
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits at newlines: "a\nb\n" gives a and b, and text after the last newline would be
    // dropped.
    for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(r.out.substr(start, nl - start));
    }
    // Sorting makes the comparison independent of fish's order, so the expected lists below must
    // be alphabetical.
    std::ranges::sort(lines);
    return lines;
  };
  EXPECT_EQ(complete("", "ketctl d"),
            (std::vector<std::string>{
                "daemon\tRun WireGuard + DoH from last saved session (e.g. procd)",
                "disconnect\tStop daemon if running and remove ipset/mark/table rules"}));
  EXPECT_EQ(complete(" --no-descriptions", "ketctl d"),
            (std::vector<std::string>{"daemon", "disconnect"}));
  // The blank at the end of the line asks for the word after completion rather than for
  // completions of that word.
  EXPECT_EQ(complete(" --no-descriptions", "ketctl completion "),
            (std::vector<std::string>{"bash", "fish", "powershell", "zsh"}));
}

}  // namespace
}  // namespace ketctl
