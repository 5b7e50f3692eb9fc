/*
 * Runs the switch and its release on real files in temporary directories, while dnsmasq stays out
 * of it: restarts are only counted and log lines collected. The fixture gives KETCTL_RUN_DIR and
 * env_.run_dir the same directory, and each switching test makes its conf-dirs with Dir before
 * calling Switch. What is then compared is the returned result, the files left on disk and, where
 * the reason for a refusal matters, the exact log line. ConfDirs and the record format are tested
 * without any switch.
 */
#include "internal/service/dns_switch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/testutil.h"

namespace ketctl::service {
namespace {

using testutil::TempDir;

// lstat looks at the entry itself, so a link to nowhere still exists here.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}
bool IsLink(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
// A missing file reads as empty, so a comparison with non-empty text also proves that the file is
// there.
std::string Read(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
// The stream is a temporary, closed at the end of the statement, so the text is on file before the
// next call. An existing file is truncated.
void Write(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

// A run directory and a tree of conf-dirs, all owned by the test's user;
// the switch is told that this user is the one conf-dirs must belong to.
class DnsSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KETCTL_RUN_DIR", run_.path().c_str(), 1);
    ::chmod(run_.path().c_str(), 0700);
    env_.run_dir = run_.path();
    env_.dnsmasq_init = tree_.File("dnsmasq.init");
    // Lets the suite run without root, as the directories made here belong to this user.
    env_.dir_owner = ::geteuid();
    env_.log = [this](int, const std::string& line) { log_.push_back(line); };
    env_.restart_dnsmasq = [this] { ++restarts_; };
  }
  void TearDown() override { ::unsetenv("KETCTL_RUN_DIR"); }
  std::string Dir(const std::string& name, mode_t mode = 0755) {
    const std::string d = tree_.File(name);
    // mkdir's mode is cut by the umask, so 0775 may arrive as 0755 and the group-writable case
    // would test nothing; the chmod below sets it in full. EXPECT is used because ASSERT cannot
    // stand in a function that returns a value.
    EXPECT_EQ(::mkdir(d.c_str(), mode), 0) << d;
    ::chmod(d.c_str(), mode);
    return d;
  }
  std::string Record() const { return Read(run_.File("dns.switch")); }

  TempDir run_;
  TempDir tree_;
  DnsEnv env_;
  std::vector<std::string> log_;
  int restarts_ = 0;
};

TEST_F(DnsSwitchTest, SwitchRecordsFirstWritesTheDropInAndReleaseTakesItBack) {
  const std::string a = Dir("a"), b = Dir("b");
  ASSERT_EQ(Switch(env_, {a, b}, ::getpid()), SwitchResult::kSwitched);
  // Spelled out rather than taken from DropInText, so that a change of the text shows up here.
  EXPECT_EQ(Read(a + "/ketctl.conf"),
            "# ketctl-service: DNS through ketctl while its tunnel runs (RAM only).\n"
            "server=127.0.0.1#15353\nno-resolv\n");
  EXPECT_EQ(Read(b + "/ketctl.conf"), DropInText());
  const auto record = ParseSwitchRecord(Record());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->owner, ::getpid());
  EXPECT_EQ(record->files, (std::vector<std::string>{a + "/ketctl.conf", b + "/ketctl.conf"}));
  // 26 is the 20 characters of the first line with its line break, plus the 6 of "owner ".
  EXPECT_EQ(Record().substr(0, 26), "ketctl-dns-switch 1\nowner ");
  EXPECT_FALSE(Exists(a + "/.ketctl.conf.tmp"));
  // Two directories, one restart.
  EXPECT_EQ(restarts_, 1);

  ASSERT_TRUE(Release(env_).has_value());
  EXPECT_FALSE(Exists(a + "/ketctl.conf"));
  EXPECT_FALSE(Exists(b + "/ketctl.conf"));
  EXPECT_FALSE(Exists(run_.File("dns.switch")));
  EXPECT_EQ(restarts_, 2);
  EXPECT_EQ(log_.back(), "dnsmasq back to its own servers");
  // Nothing recorded: nothing to do, no restart.
  ASSERT_TRUE(Release(env_).has_value());
  EXPECT_EQ(restarts_, 2);
}

TEST_F(DnsSwitchTest, PlantedLinksAndUnsafeDirectoriesReceiveNothing) {
  const std::string victim = tree_.File("victim");
  // Both the content here and the links below aim at one question: does a write or a removal ever
  // pass through a link to this file?
  Write(victim, "secret\n");
  ::chmod(victim.c_str(), 0600);
  const std::string safe_target = Dir("target");

  struct Case {
    const char* name;
    // Called when the case's turn comes, not when the table is built, so each case sets up its own
    // directory just before its switch.
    std::function<std::string()> make;  // the conf-dir to switch
    bool switched;
  };
  const Case cases[] = {
      {"temporary name is a link", [&] {
         const std::string d = Dir("tmp-link");
         // The planted link is unlinked as a leftover and the name created afresh, so this is the
         // one case that goes through.
         EXPECT_EQ(::symlink(victim.c_str(), (d + "/.ketctl.conf.tmp").c_str()), 0);
         return d;
       }, true},
      {"drop-in name is a link", [&] {
         const std::string d = Dir("name-link");
         // The link is found as an existing entry that no record lists, so the directory is
         // skipped.
         EXPECT_EQ(::symlink(victim.c_str(), (d + "/ketctl.conf").c_str()), 0);
         return d;
       }, false},
      {"conf-dir is a link", [&] {
         const std::string d = tree_.File("dir-link");
         // The target itself would pass the checks; only the link in front of it is refused.
         EXPECT_EQ(::symlink(safe_target.c_str(), d.c_str()), 0);
         return d;
       }, false},
      {"group-writable", [&] { return Dir("group", 0775); }, false},
      {"other-writable, sticky", [&] { return Dir("world", 01777); }, false},
      {"missing", [&] { return tree_.File("missing"); }, false},
      {"a file", [&] {
         Write(tree_.File("plain"), "");
         return tree_.File("plain");
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = c.make();
    const SwitchResult r = Switch(env_, {d}, ::getpid());
    EXPECT_EQ(r == SwitchResult::kSwitched, c.switched);
    // Checked after the switch and again after the release, since either could reach the victim.
    EXPECT_EQ(Read(victim), "secret\n");
    EXPECT_FALSE(Exists(safe_target + "/ketctl.conf"));
    if (std::string(c.name) == "missing") {
      EXPECT_FALSE(Exists(d)) << "made a conf-dir";
    }
    if (c.switched) {
      EXPECT_FALSE(IsLink(d + "/ketctl.conf"));
      EXPECT_FALSE(Exists(d + "/.ketctl.conf.tmp"));
    }
    // Clears the record, so that no case starts with files listed by the one before.
    ASSERT_TRUE(Release(env_).has_value());
    EXPECT_EQ(Read(victim), "secret\n");
  }
  EXPECT_TRUE(IsLink(tree_.File("name-link") + "/ketctl.conf")) << "removed a link it never wrote";
}

TEST_F(DnsSwitchTest, ADirectoryOfAnotherOwnerIsRefused) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "needs root to chown";
  const std::string d = Dir("theirs");
  ASSERT_EQ(::chown(d.c_str(), 12345, 12345), 0);
  // With its only directory refused, Switch returns before it writes a record or restarts
  // anything.
  EXPECT_EQ(Switch(env_, {d}, ::getpid()), SwitchResult::kNothingWritten);
  EXPECT_FALSE(Exists(d + "/ketctl.conf"));
  EXPECT_EQ(log_.back(), "dnsmasq conf-dir " + d + " skipped: owned by uid 12345");
}

TEST_F(DnsSwitchTest, AnAdministratorsOwnKetctlConfIsNeverTouched) {
  const std::string mine = Dir("mine"), other = Dir("other");
  Write(mine + "/ketctl.conf", "server=192.0.2.53\n");
  // Not recorded: skipped at the switch, with a line.
  ASSERT_EQ(Switch(env_, {mine, other}, ::getpid()), SwitchResult::kSwitched);
  EXPECT_EQ(Read(mine + "/ketctl.conf"), "server=192.0.2.53\n");
  // Searched for in the whole log, because the successful switch of the other directory adds its
  // own line later.
  EXPECT_NE(std::find(log_.begin(), log_.end(),
                      "dnsmasq conf-dir " + mine + " skipped: its ketctl.conf is not ketctl's"),
            log_.end());
  ASSERT_TRUE(Release(env_).has_value());
  // Recorded (a record from elsewhere), but without the header: kept.
  SwitchRecord forged{.owner = ::getpid(), .owner_start = "1", .files = {mine + "/ketctl.conf"}};
  Write(run_.File("dns.switch"), FormatSwitchRecord(forged));
  // Returns before writing a record, so the forged one is still in place for the Release that
  // follows, which must then stop at the missing header.
  ASSERT_EQ(Switch(env_, {mine}, ::getpid()), SwitchResult::kNothingWritten);
  ASSERT_TRUE(Release(env_).has_value());
  EXPECT_EQ(Read(mine + "/ketctl.conf"), "server=192.0.2.53\n");
  // With the header but not recorded: kept too.
  Write(mine + "/ketctl.conf", DropInText());
  // The Release before this one deleted the forged record, so here there is none and the file is
  // not even looked at.
  ASSERT_TRUE(Release(env_).has_value());
  EXPECT_EQ(Read(mine + "/ketctl.conf"), DropInText());
  EXPECT_EQ(Switch(env_, {mine}, ::getpid()), SwitchResult::kNothingWritten);
}

TEST_F(DnsSwitchTest, BlanksAndGlobsInPathsAreTakenLiterally) {
  const std::string precious = Dir("precious");
  Write(precious + "/keep.conf", "x");
  Write(precious + "/ketctl.conf", DropInText());  // ketctl's text, in a directory never recorded
  // Split at the blank, this name would lead to "precious", whose ketctl.conf carries the right
  // header and would be lost.
  const std::string blank = Dir("precious x");
  // Expanded by a shell, the star would match the other directories in the tree.
  const std::string star = Dir("* x");
  const std::string plain = Dir("plain");
  Write(plain + "/a", "a");
  ASSERT_EQ(Switch(env_, {blank, star}, ::getpid()), SwitchResult::kSwitched);
  EXPECT_EQ(Read(blank + "/ketctl.conf"), DropInText());
  EXPECT_EQ(Read(star + "/ketctl.conf"), DropInText());
  ASSERT_TRUE(Release(env_).has_value());
  EXPECT_FALSE(Exists(blank + "/ketctl.conf"));
  EXPECT_FALSE(Exists(star + "/ketctl.conf"));
  EXPECT_EQ(Read(precious + "/keep.conf"), "x");
  EXPECT_EQ(Read(precious + "/ketctl.conf"), DropInText());
  EXPECT_EQ(Read(plain + "/a"), "a");
}

TEST_F(DnsSwitchTest, ConfDirsFromTheDhcpConfiguration) {
  // ConfDirs looks for var/etc below dnsmasq_root, which is set to this tree.
  const std::string gen = tree_.File("var/etc");
  ASSERT_EQ(testutil::Sh("mkdir -p '" + gen + "'").status, 0);
  // The suffix must equal the section's name, here "generated", for the file to be found.
  Write(gen + "/dnsmasq.conf.generated", "port=53\nconf-dir=/tmp/dnsmasq.generated.d,*.conf\n");
  env_.dnsmasq_root = tree_.path();
  const auto show = [](const std::string& text) { return ParseUciShow("dhcp", text); };
  const std::string sections =
      "dhcp.a=dnsmasq\ndhcp.a.confdir='/etc/precious x'\n"
      "dhcp.b=dnsmasq\ndhcp.b.confdir='* x'\n"
      "dhcp.c=dnsmasq\ndhcp.c.confdir='/tmp/dnsmasq.d/,*.conf'\n"
      "dhcp.generated=dnsmasq\n"
      "dhcp.off=dnsmasq\ndhcp.off.disabled='1'\n"
      "dhcp.ctl=dnsmasq\ndhcp.ctl.confdir='/tmp/a\nb'\n"
      "dhcp.dots=dnsmasq\ndhcp.dots.confdir='/tmp/../etc'\n"
      "dhcp.cfg01411c=dnsmasq\n"
      "dhcp.lan=dhcp\n";
  // 23.05's init script: one shared default.
  Write(env_.dnsmasq_init, "dnsmasqconfdir=/tmp/dnsmasq.d\n");
  const std::string r = tree_.path();
  // Nine sections give three paths: a, c and generated. Three are refused, off is disabled, lan is
  // not a dnsmasq section, and cfg01411c falls back to /tmp/dnsmasq.d, which c already gave once
  // its slash and tail were cut.
  EXPECT_EQ(ConfDirs(env_, show(sections)),
            (std::vector<std::string>{r + "/etc/precious x", r + "/tmp/dnsmasq.d",
                                      r + "/tmp/dnsmasq.generated.d"}));
  EXPECT_EQ(log_.size(), 3u) << "'* x', the line break and '..' are each refused with a line";
  // 24.10's: one per section.
  Write(env_.dnsmasq_init, "local dnsmasqconfdir=\"/tmp/dnsmasq${cfg:+.$cfg}.d\"\n");
  // Neither section has a confdir or a generated file, so both reach the default, now a separate
  // one for each.
  EXPECT_EQ(ConfDirs(env_, show("dhcp.cfg01411c=dnsmasq\ndhcp.x=dnsmasq\n")),
            (std::vector<std::string>{r + "/tmp/dnsmasq.cfg01411c.d", r + "/tmp/dnsmasq.x.d"}));
}

TEST_F(DnsSwitchTest, RecordFormatAndItsRefusals) {
  // The second path holds a blank: it survives because a file line is not split into fields.
  SwitchRecord r{.owner = 4242, .owner_start = "99", .files = {"/tmp/dnsmasq.d/ketctl.conf", "/etc/a b/ketctl.conf"}};
  EXPECT_EQ(FormatSwitchRecord(r),
            "ketctl-dns-switch 1\nowner 4242 99\nfile /tmp/dnsmasq.d/ketctl.conf\nfile /etc/a b/ketctl.conf\n");
  const auto back = ParseSwitchRecord(FormatSwitchRecord(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->files, r.files);
  // In order: no lines, another version, a relative path, a control character, a ".." component,
  // an owner that is no number, and no owner line.
  for (const char* bad : {"", "ketctl-dns-switch 2\nowner 1 2\n", "ketctl-dns-switch 1\nowner 1 2\nfile tmp/x\n",
                          "ketctl-dns-switch 1\nowner 1 2\nfile /tmp/\x01/ketctl.conf\n",
                          "ketctl-dns-switch 1\nowner 1 2\nfile /tmp/../etc/ketctl.conf\n",
                          "ketctl-dns-switch 1\nowner x 2\n", "ketctl-dns-switch 1\nfile /a\n"}) {
    EXPECT_FALSE(ParseSwitchRecord(bad)) << bad;
  }
}

TEST_F(DnsSwitchTest, AnUnsafeRunDirectoryIsNotUsed) {
  const std::string d = Dir("d");
  ASSERT_EQ(Switch(env_, {d}, ::getpid()), SwitchResult::kSwitched);
  // Open to everyone, the run directory fails its check before the lock is taken, so neither call
  // gets as far as the record.
  ASSERT_EQ(::chmod(run_.path().c_str(), 0777), 0);
  EXPECT_FALSE(Release(env_).has_value());
  EXPECT_TRUE(Exists(d + "/ketctl.conf"));
  EXPECT_EQ(Switch(env_, {d}, ::getpid()), SwitchResult::kFailed);
  ASSERT_EQ(::chmod(run_.path().c_str(), 0700), 0);
  // The refused calls left the record as it was, so the drop-in can still be found and removed.
  ASSERT_TRUE(Release(env_).has_value());
  EXPECT_FALSE(Exists(d + "/ketctl.conf"));
}

}  // namespace
}  // namespace ketctl::service
