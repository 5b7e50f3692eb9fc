/*
 * Checks the service decisions that rest on configuration and saved files, with no router at hand:
 * which uci calls Migrate makes, when DnsWanted says yes, and which session copy
 * SavedSessionForGuard takes. A shell script in a temporary directory takes the place of uci. A
 * test first writes the files that the script or the code reads, then calls the function with env_
 * and compares its result or the script's call log. The tables reuse one directory for their
 * cases, so both loops clear or overwrite what an earlier case left.
 */
#include "internal/service/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/runner/testing/session.h"
#include "internal/state/state.h"
#include "tests/support/testutil.h"

namespace ketctl::service {
namespace {

using testutil::TempDir;

// A file that cannot be opened reads as "", so a missing calls.log means no calls rather than an
// error.
std::string Read(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A stand-in uci that logs each call's arguments, one bracketed word each,
// prints show.txt for `-X show dhcp`, and answers `get KEY` from the file
// named KEY when there is one.
class ServiceUciTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KETCTL_LOG_STDERR", "1", 1);
    ::setenv("KETCTL_RUN_DIR", run_.path().c_str(), 1);
    ::chmod(run_.path().c_str(), 0700);
    // The arguments are logged before the script branches, so a `get` that ends with status 1 is
    // on record too. Brackets keep word borders visible: one argument "a b" gives [a b], two give
    // [a][b]. The word `show` is looked for in third place (after -q -X) and in second (after -q
    // alone).
    dir_.Write("uci",
               "#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               "for a; do printf '[%s]' \"$a\"; done >>\"$d/calls.log\"; echo >>\"$d/calls.log\"\n"
               "[ \"$3\" = show ] && exec cat \"$d/show.txt\"\n"
               "[ \"$2\" = show ] && exec cat \"$d/show.txt\"\n"
               "[ \"$2\" = get ] && [ -f \"$d/$3\" ] && exec cat \"$d/$3\"\n"
               "[ \"$2\" = get ] && exit 1\n"
               "exit 0\n",
               0755);
    // The same directory as KETCTL_RUN_DIR above, so code that takes the path from the environment
    // and code that takes it from Env agree.
    env_.run_dir = run_.path();
    env_.uci = dir_.File("uci");
    env_.rc_d = dir_.File("rc.d");
    // Nothing creates this file; it replaces the default /etc/init.d/dnsmasq, so a test does not
    // reach the host's own init script.
    env_.dnsmasq_init = dir_.File("no-dnsmasq-init");
    // A failed assertion in SetUp makes googletest skip the test body, so no case runs without its
    // rc.d.
    ASSERT_EQ(::mkdir(env_.rc_d.c_str(), 0755), 0);
  }
  // The environment belongs to the process and would carry this run's path into later tests.
  void TearDown() override { ::unsetenv("KETCTL_RUN_DIR"); }
  // One entry per line of the log, oldest call first.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::istringstream in(Read(dir_.File("calls.log")));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir run_;
  TempDir dir_;
  Env env_;
};

TEST_F(ServiceUciTest, MigratePutsAnEarlierSwitchBackWithEveryValueAsOneArgument) {
  dir_.Write("show.txt",
             "dhcp.cfg01411c=dnsmasq\n"
             "dhcp.cfg01411c.server='127.0.0.1#15353'\n"
             "dhcp.cfg01411c.noresolv='1'\n"
             "dhcp.cfg01411c.ketctl_server='1.1.1.1' '1.1.1.1' '/x y/*' '-9.9.9.9'\n"
             "dhcp.cfg01411c.ketctl_switched='1'\n"
             "dhcp.second=dnsmasq\n"
             "dhcp.second.server='9.9.9.9' '127.0.0.1#15353'\n"
             "dhcp.second.ketctl_noresolv='0'\n"
             "dhcp.plain=dnsmasq\n"
             "dhcp.plain.server='8.8.8.8'\n");
  EXPECT_EQ(Migrate(env_), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "[-q][-X][show][dhcp]",
                         "[-q][delete][dhcp.cfg01411c.noresolv]",
                         "[-q][delete][dhcp.cfg01411c.server]",
                         "[-q][add_list][dhcp.cfg01411c.server=1.1.1.1]",
                         "[-q][add_list][dhcp.cfg01411c.server=/x y/*]",
                         "[-q][add_list][dhcp.cfg01411c.server=-9.9.9.9]",
                         "[-q][delete][dhcp.cfg01411c.ketctl_server]",
                         "[-q][delete][dhcp.cfg01411c.ketctl_switched]",
                         "[-q][delete][dhcp.second.server]",
                         "[-q][add_list][dhcp.second.server=9.9.9.9]",
                         "[-q][delete][dhcp.second.ketctl_noresolv]",
                         "[-q][commit][dhcp]",
                     }));
}

// Sections without ketctl_ options must cause neither a change nor a commit: the one call is the
// look itself.
TEST_F(ServiceUciTest, MigrateWithNothingToDoOnlyLooks) {
  dir_.Write("show.txt", "dhcp.cfg01411c=dnsmasq\ndhcp.cfg01411c.server='8.8.8.8'\n");
  EXPECT_EQ(Migrate(env_), 0);
  EXPECT_EQ(Calls(), std::vector<std::string>{"[-q][-X][show][dhcp]"});
}

TEST_F(ServiceUciTest, TheSwitchIsWantedOnlyWhileEnabledEverywhere) {
  struct Case {
    const char* name;
    const char* link;  // in rc.d, or nullptr
    const char* enabled;
    const char* dns;
    bool want;
  };
  const Case cases[] = {
      {"all on", "S95ketctl", "1", "1", true},
      {"disabled: no start link", nullptr, "1", "1", false},
      {"a stop link only", "K10ketctl", "1", "1", false},
      {"another service's link", "S95ketctlx", "1", "1", false},
      {"option enabled 0", "S95ketctl", "0", "1", false},
      {"option dns 0", "S95ketctl", "1", "0", false},
      {"option dns unset", "S95ketctl", "1", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The asterisk stands outside the quotes so that the shell expands it. The dns file has to go
    // because a case with a null dns writes none, and a leftover would answer for it; the enabled
    // file is rewritten each time.
    testutil::Sh("rm -f '" + env_.rc_d + "'/* '" + dir_.File("ketctl.main.dns") + "'");
    if (c.link != nullptr) {
      // The link's target does not exist in the temporary directory, so the link has to count by
      // its name alone.
      ASSERT_EQ(::symlink("../init.d/ketctl", (env_.rc_d + "/" + c.link).c_str()), 0);
    }
    // The file's name is the whole key, as the script looks up `get KEY`. The line feed imitates
    // uci's output, and Uci::Get takes it off again.
    dir_.Write("ketctl.main.enabled", std::string(c.enabled) + "\n");
    if (c.dns != nullptr) dir_.Write("ketctl.main.dns", std::string(c.dns) + "\n");
    EXPECT_EQ(DnsWanted(env_), c.want);
  }
}

// Before any login the guard stands on the run directory's session, else
// on flash's (after a reboot), else on none (a first install); a copy that
// cannot be read gives way to the other.
TEST_F(ServiceUciTest, TheGuardStandsOnTheRamCopyElseTheFlashCopy) {
  TempDir flash;
  env_.flash_dir = flash.path();
  // The sessions differ only in their route, which therefore tells which copy was taken.
  const auto session = [](const char* route) {
    state::Session s = runner::testing::MakeSession();
    s.Routes = std::vector<std::string>{route};
    return state::MarshalSession(s);
  };
  struct Case {
    const char* name;
    const char* ram;    // the run directory's session.json, or nullptr
    const char* flash;  // flash's, or nullptr
    const char* want;   // the route of the session taken, or nullptr
  };
  // These strings must outlive the table, whose entries point into them.
  const std::string ram_text = session("10.1.0.0/16"), flash_text = session("10.2.0.0/16");
  const Case cases[] = {
      {"both: the run directory's", ram_text.c_str(), flash_text.c_str(), "10.1.0.0/16"},
      {"after a reboot: flash's", nullptr, flash_text.c_str(), "10.2.0.0/16"},
      {"an unreadable RAM copy: flash's", "{\"WgUAPI\": 5", flash_text.c_str(), "10.2.0.0/16"},
      {"a RAM copy only", ram_text.c_str(), nullptr, "10.1.0.0/16"},
      {"first install: none", nullptr, nullptr, nullptr},
      {"a flash copy that cannot be read: none", nullptr, "not json", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::Sh("rm -f '" + run_.File("session.json") + "' '" + flash.File("session.json") + "'");
    if (c.ram != nullptr) run_.Write("session.json", c.ram, 0600);
    if (c.flash != nullptr) flash.Write("session.json", c.flash, 0600);
    const auto got = SavedSessionForGuard(env_);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value());
      // There is no session to look into; the checks below would dereference an empty optional.
      continue;
    }
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->Saved.Routes.has_value());
    EXPECT_EQ(std::vector<std::string>(got->Saved.Routes->begin(), got->Saved.Routes->end()),
              std::vector<std::string>{c.want});
  }
}

}  // namespace
}  // namespace ketctl::service
