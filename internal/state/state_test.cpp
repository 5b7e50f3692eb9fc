/*
 * Drives the session store through its public functions against real directories and checks what
 * ends up on disk: exact bytes, modes, error texts, and that refused calls leave files as they
 * were. Most store tests make a temporary directory, point KETCTL_RUN_DIR at it, and then save,
 * load or plant files there. The order matters because the store looks the variable up afresh on
 * every call. The variable, the file-creation mask and the working directory belong to the whole
 * process, so helpers or the tests themselves put them back. Typical() and kTypicalFile are two
 * forms of one record and have to change together.
 */
#include "internal/state/state.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "internal/state/lock.h"
#include "tests/support/require.h"
#include "tests/support/testutil.h"

namespace ketctl::state {
namespace {

// Points KETCTL_RUN_DIR somewhere for one test and restores it after.
class RunDirEnv : public testutil::ScopedEnv {
 public:
  // The pointer overload is needed beside the string one because a null pointer stands for an
  // unset variable, which a std::string cannot express.
  explicit RunDirEnv(const char* value) : ScopedEnv("KETCTL_RUN_DIR", value) {}
  explicit RunDirEnv(const std::string& value) : ScopedEnv("KETCTL_RUN_DIR", value) {}
};

// The values are picked to exercise the writer: WgUAPI holds line feeds and DoHURL holds an
// ampersand, both of which must be escaped in the file. All fields are set, so a field lost on the
// way back makes the comparison fail.
Session Typical() {
  Session s;
  s.Server = "example.net";
  s.APIHost = "api.example.net";
  s.Username = "alice";
  s.Token = "tok";
  s.WgUAPI = "private_key=aa\nlistener_port=0\n";
  s.Address = "10.8.0.2/32";
  s.DoHURL = "https://doh.example.net/dns-query?a=1&b=2";
  s.DoHHostIPs = std::vector<std::string>{"192.0.2.53"};
  s.Routes = std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12"};
  s.WANGateway = "192.168.1.1";
  s.WANDev = "eth0";
  s.MTU = 1420;
  return s;
}

constexpr const char* kTypicalFile =
    "{\n"
    "  \"server\": \"example.net\",\n"
    "  \"api_host\": \"api.example.net\",\n"
    "  \"username\": \"alice\",\n"
    "  \"token\": \"tok\",\n"
    "  \"wg_uapi\": \"private_key=aa\\nlistener_port=0\\n\",\n"
    "  \"address\": \"10.8.0.2/32\",\n"
    "  \"doh_url\": \"https://doh.example.net/dns-query?a=1\\u0026b=2\",\n"
    "  \"doh_host_ips\": [\n"
    "    \"192.0.2.53\"\n"
    "  ],\n"
    "  \"routes\": [\n"
    "    \"10.0.0.0/8\",\n"
    "    \"172.16.0.0/12\"\n"
    "  ],\n"
    "  \"wan_gateway\": \"192.168.1.1\",\n"
    "  \"wan_dev\": \"eth0\",\n"
    "  \"mtu\": 1420\n"
    "}";

TEST(SessionFile, TypicalSessionIsByteExact) {
  testutil::TempDir dir;
  RunDirEnv env(dir.path());
  ASSERT_TRUE(SaveSession(Typical()).has_value());
  const std::string text = dir.Read("session.json");
  EXPECT_EQ(text, kTypicalFile);
  // The two line feeds inside wg_uapi are escaped and so do not count. The 18 are one after the
  // opening brace, seven for the plain fields, three for doh_host_ips, four for routes and three
  // for the last fields.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 18);  // 19 lines, no final line feed
  auto back = LoadSession();
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, Typical());
}

TEST(SessionFile, TokenFileIsFiveLines) {
  testutil::TempDir dir;
  RunDirEnv env(dir.path());
  ASSERT_TRUE(SaveToken("example.net", "alice", "t<&>k").has_value());
  EXPECT_EQ(dir.Read("token.json"),
            "{\n"
            "  \"server\": \"example.net\",\n"
            "  \"username\": \"alice\",\n"
            "  \"token\": \"t\\u003c\\u0026\\u003ek\"\n"
            "}");
  EXPECT_EQ(LoadToken("example.net", "alice"), "t<&>k");
}


// Uses lstat, so a link gives its own mode and not that of its target. The mask keeps the
// permission, set-id and sticky bits and drops the file type. A missing file gives 0, which
// matches none of the modes expected here.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// With lstat a dangling link counts as existing, where stat would call it missing. Any failure is
// taken as absence.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A fixed file-creation mask for the tests that look at modes.
class Umask {
 public:
  // umask sets the new mask and returns the old one in a single call, which is how the destructor
  // knows what to put back. Under 022 a file created with 0666 comes out as 0644. Copying is
  // disabled because a copy would restore the mask a second time.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

// runDir hands the variable back untouched, while the file paths are cleaned. So "./a/./b/../c"
// stays as it is for the directory, but gives "a/c/session.json": the dots vanish and "b/.."
// cancels out. Spaces are part of the name and are kept, and an empty value counts as unset.
TEST(Paths, RunDirFromEnvironment) {
  struct Case {
    const char* env;  // nullptr: unset
    std::string run_dir;
    std::string session;
  };
  const Case cases[] = {
      {nullptr, "/var/run/ketctl", "/var/run/ketctl/session.json"},
      {"", "/var/run/ketctl", "/var/run/ketctl/session.json"},
      {"/tmp/x/", "/tmp/x/", "/tmp/x/session.json"},
      {"/tmp//x//", "/tmp//x//", "/tmp/x/session.json"},
      {"rel/dir", "rel/dir", "rel/dir/session.json"},
      {"./a/./b/../c", "./a/./b/../c", "a/c/session.json"},
      {" /sp ", " /sp ", " /sp /session.json"},
      {"/", "/", "/session.json"},
      {".", ".", "session.json"},
      {"../up", "../up", "../up/session.json"},
  };
  for (const Case& c : cases) {
    RunDirEnv env(c.env);
    EXPECT_EQ(runDir(), c.run_dir);
    EXPECT_EQ(sessionPath(), c.session) << (c.env ? c.env : "(unset)");
  }
  RunDirEnv env("/tmp/x/");
  EXPECT_EQ(tokenPath(), "/tmp/x/token.json");
  EXPECT_EQ(PidPath(), "/tmp/x/daemon.pid");
}

// A ".." removes the component before it. In "a/../.." the first one cancels "a" and the second
// has nothing left to remove, so ".." remains. In a path from the root such a surplus is dropped,
// so "/../a" is "/a". Names that merely begin with dots, such as "..a" and "...", are ordinary.
TEST(Paths, CleanPathLikeLexicalClean) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},         {"/", "/"},           {"//", "/"},          {"abc", "abc"},
      {"abc/", "abc"},   {"a//b", "a/b"},      {"./a", "a"},         {"a/.", "a"},
      {"a/..", "."},     {"a/../..", ".."},    {"../../a", "../../a"}, {"/..", "/"},
      {"/../a", "/a"},   {"/a/b/../../..", "/"}, {"a/b/../c/./d/", "a/c/d"},
      {"..a/b", "..a/b"}, {"a/...", "a/..."},  {"/a/./../b//", "/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath("/tmp/x/", "a"), "/tmp/x/a");
  EXPECT_EQ(JoinPath("", "a"), "a");
  // Joining two empty parts stays empty, although CleanPath alone turns an empty path into ".".
  EXPECT_EQ(JoinPath("", ""), "");
}

TEST(Store, SaveCreatesMissingParentsPrivately) {
  Umask mask(022);
  testutil::TempDir dir;
  const std::string run = dir.path() + "/a/b/run/";
  RunDirEnv env(run);
  ASSERT_TRUE(SaveSession(Typical()).has_value());
  ASSERT_TRUE(SaveToken("s", "u", "t").has_value());
  // All three levels are checked because none existed before: a save makes each missing parent
  // with 0700, not just the last one. The mask of 022 takes nothing from 0700.
  for (const char* d : {"/a", "/a/b", "/a/b/run"}) EXPECT_EQ(ModeOf(dir.path() + d), 0700u) << d;
  EXPECT_EQ(ModeOf(dir.path() + "/a/b/run/session.json"), 0600u);
  EXPECT_EQ(ModeOf(dir.path() + "/a/b/run/token.json"), 0600u);
  EXPECT_FALSE(Exists(dir.path() + "/a/b/run/session.json.tmp"));
  EXPECT_FALSE(Exists(dir.path() + "/a/b/run/token.json.tmp"));
}

TEST(Store, RelativeRunDirFollowsWorkingDirectory) {
  testutil::TempDir dir;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  {
    RunDirEnv env("rel//run/");
    // The results are kept in variables and judged after the second chdir. A failing ASSERT
    // between the two chdir calls would return early and leave the following tests in the
    // temporary directory.
    const bool saved = SaveSession(Typical()).has_value();
    auto back = LoadSession();
    EXPECT_EQ(::chdir(old), 0);
    EXPECT_TRUE(saved);
    EXPECT_TRUE(back.has_value());
  }
  EXPECT_EQ(dir.Read("rel/run/session.json"), kTypicalFile);
}

TEST(Store, ExistingRunDirKeepsItsMode) {
  testutil::TempDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "/run").c_str(), 0755), 0);
  // The explicit chmod is needed because mkdir filters its mode through the process mask. 0751
  // differs from the 0700 of a created directory, so a save that reset the mode would show, and it
  // has no write bit for group or others, so the directory check passes.
  ASSERT_EQ(::chmod((dir.path() + "/run").c_str(), 0751), 0);
  RunDirEnv env(dir.path() + "/run");
  ASSERT_TRUE(SaveSession(Session{}).has_value());
  EXPECT_EQ(ModeOf(dir.path() + "/run"), 0751u);
}

TEST(Store, RunDirThatIsAFile) {
  testutil::TempDir dir;
  dir.Write("file", "x");
  const std::string file = dir.File("file");
  {
    RunDirEnv env(file);
    // A save begins by making the directory, so its error names mkdir and the run directory. A
    // load creates nothing, so its error below names the open of session.json. LoadToken reports
    // no error at all and just finds no token.
    auto st = SaveSession(Typical());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "mkdir " + file + ": not a directory");
    EXPECT_EQ(base::Errno(st.error()), ENOTDIR);
    EXPECT_FALSE(SaveToken("s", "u", "t").has_value());
    auto load = LoadSession();
    ASSERT_FALSE(load.has_value());
    EXPECT_EQ(load.error().message(), "open " + file + "/session.json: not a directory");
    EXPECT_EQ(LoadToken("s", "u"), std::nullopt);
  }
  {
    // A file further up the path fails the same way.
    RunDirEnv env(file + "/sub/run");
    auto st = SaveToken("s", "u", "t");
    ASSERT_FALSE(st.has_value());
    // The error names the component that is not a directory, not the whole run directory path.
    EXPECT_EQ(st.error().message(), "mkdir " + file + ": not a directory");
  }
  EXPECT_EQ(dir.Read("file"), "x");
}

TEST(Store, LoadSessionMissingFile) {
  testutil::TempDir dir;
  RunDirEnv env(dir.path() + "/");
  auto load = LoadSession();
  ASSERT_FALSE(load.has_value());
  EXPECT_EQ(load.error().message(),
            "open " + dir.path() + "/session.json: no such file or directory");
  EXPECT_EQ(base::Errno(load.error()), ENOENT);
  // Reading creates nothing.
  RunDirEnv missing(dir.path() + "/nope");
  // This second environment object overrides the first for the rest of the test, and the two are
  // undone in reverse order.
  EXPECT_FALSE(LoadSession().has_value());
  EXPECT_EQ(LoadToken("s", "u"), std::nullopt);
  EXPECT_FALSE(Exists(dir.path() + "/nope"));
}

TEST(Store, LoadSessionContents) {
  struct Case {
    std::string file;
    bool ok;
    std::string server;  // expected when ok; every other field stays empty
  };
  // Key names match whatever their case, unknown members are skipped even when nested, and a bare
  // null reads as an empty session. A number given as text, a fraction for mtu, another top-level
  // type, text after the value and an empty file are all errors.
  const Case cases[] = {
      {"{}", true, ""},
      {"null", true, ""},
      {"{\"server\": \"s\", \"extra\": {\"nested\": [1, 2]}}", true, "s"},
      {"{\"SERVER\": \"s\"}", true, "s"},
      {"[]", false, ""},
      {"\"text\"", false, ""},
      {"{\"mtu\": \"1420\"}", false, ""},
      {"{\"mtu\": 1420.5}", false, ""},
      {"{} trailing", false, ""},
      {"", false, ""},
  };
  testutil::TempDir dir;
  RunDirEnv env(dir.path());
  for (const Case& c : cases) {
    dir.Write("session.json", c.file);
    auto load = LoadSession();
    ASSERT_EQ(load.has_value(), c.ok) << c.file;
    if (!load) continue;
    Session want;
    want.Server = c.server;
    // Session's equality compares all fields, so a want with just Server filled in also proves
    // that nothing else was set.
    EXPECT_EQ(*load, want) << c.file;
  }
}

TEST(Store, ListsAbsentAndEmptyRoundTrip) {
  testutil::TempDir dir;
  RunDirEnv env(dir.path());
  Session s;
  // Routes is set but empty while DoHHostIPs is left unset. The file must tell the two apart as []
  // and null, and the final comparison would fail if reading merged them, since an empty list is
  // not equal to std::nullopt.
  s.Routes = std::vector<std::string>{};
  ASSERT_TRUE(SaveSession(s).has_value());
  const std::string text = dir.Read("session.json");
  EXPECT_NE(text.find("\"doh_host_ips\": null,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"routes\": [],\n"), std::string::npos) << text;
  auto back = LoadSession();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->DoHHostIPs, std::nullopt);
  EXPECT_EQ(back->Routes, std::vector<std::string>{});
  EXPECT_EQ(*back, s);
}

// A list long enough to be written in many pieces gives the file form
// byte for byte, escapes included, as one text of it would.
TEST(Store, LongListWrittenInPiecesIsTheFileForm) {
  testutil::TempDir dir;
  RunDirEnv env(dir.path());
  Session s;
  s.Server = "vpn.example.net";
  s.MTU = 1420;
  std::vector<std::string> routes;
  // Each route takes at least 19 bytes in the file: four of indent, two quotes, 11 or more of
  // text, a comma and a line feed. 20000 of them give over 380000 bytes, well past the 262144
  // checked below.
  for (int i = 0; i < 20000; ++i) routes.push_back("10." + std::to_string(i % 256) + ".0.0/16");
  // An entry deep inside the list needs escaping and holds a byte that is not valid UTF-8, so the
  // piecewise writer has to treat it just as MarshalSession does.
  routes[7777] = "a<\"\xff";
  s.Routes = std::move(routes);
  s.DoHHostIPs = std::vector<std::string>{"9.9.9.9"};
  ASSERT_TRUE(SaveSession(s).has_value());
  const std::string text = dir.Read("session.json");
  EXPECT_GT(text.size(), 256u * 1024);
  EXPECT_EQ(text, MarshalSession(s));
  auto back = LoadSession();
  ASSERT_TRUE(back.has_value());
  // The invalid byte 0xff comes back as U+FFFD, the bytes ef bf bd. The loaded session therefore
  // differs from s, which is why one entry is compared here and not the whole record.
  EXPECT_EQ(std::string(*std::next(back->Routes->begin(), 7777)), "a<\"\xef\xbf\xbd");
}

TEST(Store, EscapesRoundTrip) {
  testutil::TempDir dir;
  RunDirEnv env(dir.path());
  Session s;
  s.Token = "&<>\"\\\x01\b\f\x7f/\xe2\x80\xa8\xe2\x80\xa9";
  // The literal is split because a hex escape takes in all hex digits that follow it, and b is
  // one: joined up, it would read as a single escape too large for a char.
  s.WgUAPI = "a\xff" "b";
  ASSERT_TRUE(SaveSession(s).has_value());
  const std::string text = dir.Read("session.json");
  // The expected text is put together from raw pieces around an ordinary "\x7f", as a raw literal
  // would keep that escape as four characters.
  EXPECT_NE(text.find(R"("token": "\u0026\u003c\u003e\"\\\u0001\u0008\u000c)"
                      "\x7f" R"(/\u2028\u2029",)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("wg_uapi": "a\ufffdb",)"), std::string::npos) << text;
  auto back = LoadSession();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Token, s.Token);
  EXPECT_EQ(back->WgUAPI, "a\xef\xbf\xbd" "b");
}

TEST(Store, LoadTokenMatchesExactly) {
  testutil::TempDir dir;
  RunDirEnv env(dir.path());
  EXPECT_EQ(LoadToken("example.net", "alice"), std::nullopt);  // no file yet
  ASSERT_TRUE(SaveToken("example.net", "alice", "tok").has_value());
  EXPECT_EQ(LoadToken("example.net", "alice"), "tok");
  // Nothing is normalised before the comparison: a different letter case, a scheme in front, a
  // trailing space or a pair of empty strings each miss.
  const std::pair<const char*, const char*> misses[] = {
      {"example.org", "alice"},   {"example.net", "bob"},  {"Example.net", "alice"},
      {"https://example.net", "alice"}, {"example.net ", "alice"}, {"example.net", "Alice"},
      {"", ""},
  };
  for (const auto& [server, user] : misses) {
    EXPECT_EQ(LoadToken(server, user), std::nullopt) << server << " " << user;
  }
  // Each save replaces the one cached token.
  ASSERT_TRUE(SaveToken("other", "bob", "t2").has_value());
  EXPECT_EQ(LoadToken("example.net", "alice"), std::nullopt);
  EXPECT_EQ(LoadToken("other", "bob"), "t2");
  // Saving an empty token succeeds, yet loading reports none, so an empty token acts as clearing
  // the cache.
  ASSERT_TRUE(SaveToken("other", "bob", "").has_value());
  EXPECT_EQ(LoadToken("other", "bob"), std::nullopt);
}

TEST(Store, LoadTokenBadFilesAreNotFound) {
  testutil::TempDir dir;
  RunDirEnv env(dir.path());
  const std::string files[] = {
      "", "not json", "[]", "{\"server\":\"s\",\"username\":\"u\",\"token\":1}",
      "{\"server\":\"s\",\"username\":\"u\",\"token\":\"t\"} x",
  };
  for (const std::string& f : files) {
    dir.Write("token.json", f);
    EXPECT_EQ(LoadToken("s", "u"), std::nullopt) << f;
  }
  // The counterpart to the files above: key case and unknown members do not matter, so those were
  // turned down for their syntax or types and not for being hand-written.
  dir.Write("token.json", "{\"Server\":\"s\",\"USERNAME\":\"u\",\"token\":\"t\",\"x\":[]}");
  EXPECT_EQ(LoadToken("s", "u"), "t");
  // The file must go first, since mkdir fails on a name that is taken. A directory under the
  // token's name is then reported as no token, like the other unreadable cases.
  ASSERT_EQ(::unlink(dir.File("token.json").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.File("token.json").c_str(), 0700), 0);
  EXPECT_EQ(LoadToken("s", "u"), std::nullopt);
}

TEST(Store, LeftoverTemporaryFileIsReplaced) {
  Umask mask(022);
  testutil::TempDir dir;
  RunDirEnv env(dir.path());
  // The leftover is longer than a session and open to all on purpose. Writing over it without
  // truncating would leave a tail of x, and reusing it as it stood could carry its mode into the
  // final file instead of 0600.
  dir.Write("session.json.tmp", std::string(5000, 'x'), 0666);
  ASSERT_TRUE(SaveSession(Typical()).has_value());
  EXPECT_EQ(dir.Read("session.json"), kTypicalFile);
  EXPECT_EQ(ModeOf(dir.File("session.json")), 0600u);
  EXPECT_FALSE(Exists(dir.File("session.json.tmp")));
}

// A link in the run directory is refused with a clear error, whichever
// file it stands for: nothing is read through it and nothing written.
TEST(Store, LinkedFilesAreRefused) {
  testutil::TempDir elsewhere;
  // The content is a valid token file for "planted" and "u", so a LoadToken that followed the link
  // would return "t" and not quietly find nothing.
  elsewhere.Write("victim", "{\"server\":\"planted\",\"username\":\"u\",\"token\":\"t\"}", 0644);
  const std::string victim = elsewhere.File("victim");
  struct Case {
    const char* name;      // the file in the run directory
    bool hard;             // a hard link rather than a symbolic one
  };
  const Case cases[] = {
      {"session.json", false}, {"session.json", true}, {"session.json.tmp", false},
      {"token.json", false},   {"token.json", true},   {"daemon.pid", false},
      {"daemon.pid", true},     {"status.json", false},  {"status.json", true},
      {"status.json.tmp", false},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    RunDirEnv env(dir.path());
    const std::string path = dir.File(c.name);
    if (c.hard) {
      // A hard link needs both temporary directories on one filesystem. The expected count of 2
      // also relies on the previous round's directory, with its link, being gone before this one
      // is made.
      ASSERT_EQ(::link(victim.c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    }
    const std::string why = c.hard ? ": 2 hard links" : ": symbolic link";
    const std::string label = std::string(c.name) + why;
    const std::string name = c.name;
    // The prefix match takes in session.json.tmp too: a link planted under the temporary name
    // stops the save, and the error names that file. Loading does not use the temporary name, so
    // it is tried for session.json alone.
    if (name.starts_with("session.json")) {
      auto saved = SaveSession(Typical());
      ASSERT_FALSE(saved) << label;
      EXPECT_EQ(saved.error().message(), "unsafe file " + path + why) << label;
    }
    if (name == "session.json") {
      auto loaded = LoadSession();
      ASSERT_FALSE(loaded) << label;
      EXPECT_EQ(loaded.error().message(), "unsafe file " + path + why) << label;
    }
    if (name == "token.json") {
      EXPECT_EQ(LoadToken("planted", "u"), std::nullopt) << label;
      auto saved = SaveToken("s", "u", "secret");
      ASSERT_FALSE(saved) << label;
      EXPECT_EQ(saved.error().message(), "unsafe file " + path + why) << label;
    }
    if (name == "daemon.pid") {
      EXPECT_FALSE(WritePidFile(path, "1\n")) << label;
      auto read = ReadRunFile(path);
      ASSERT_FALSE(read) << label;
      EXPECT_EQ(read.error().message(), "unsafe file " + path + why) << label;
    }
    if (name.starts_with("status.json")) {
      // StatusPath() is passed and not path, because in the status.json.tmp case the link sits at
      // the temporary name while the caller still asks for status.json.
      auto written = WriteStatusFile(StatusPath(), "{}");
      ASSERT_FALSE(written) << label;
      EXPECT_EQ(written.error().message(), "unsafe file " + path + why) << label;
    }
    EXPECT_EQ(elsewhere.Read("victim"),
              "{\"server\":\"planted\",\"username\":\"u\",\"token\":\"t\"}")
        << label;
    // The mode is checked besides the content, because a chmod through the link would change the
    // victim without touching its bytes.
    EXPECT_EQ(ModeOf(victim), 0644u) << label;
  }
}

// A run directory that someone else could write to is refused before any
// file in it is read or written.
TEST(Store, UnsafeRunDirIsRefused) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;  // (uid_t)-1: ours
    std::string why;
  };
  // The sticky bit does not excuse the run directory itself, so 01777 is refused here, while the
  // next test accepts such a directory as its parent.
  const Case cases[] = {
      {"group-writable", 0770, static_cast<uid_t>(-1), "writable by group or others"},
      {"world-writable sticky", 01777, static_cast<uid_t>(-1), "writable by group or others"},
      {"another user's", 0700, 65534, "owned by uid 65534"},
  };
  for (const Case& c : cases) {
    if (c.owner != static_cast<uid_t>(-1) && ::geteuid() != 0) continue;
    testutil::TempDir dir;
    const std::string run = dir.File("run");
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    {
      // The files are saved while the directory is still private. The refusals below then cannot
      // be mistaken for missing files, and there is content to compare afterwards.
      RunDirEnv env(run);
      ASSERT_TRUE(SaveSession(Typical()));
      ASSERT_TRUE(SaveToken("s", "u", "t"));
      ASSERT_TRUE(WritePidFile(PidPath(), "77\n"));
    }
    ASSERT_EQ(::chmod(run.c_str(), c.mode), 0);
    if (c.owner != static_cast<uid_t>(-1) && ::chown(run.c_str(), c.owner, 0) != 0) {
      // Root of a user namespace (the cross check runs the tests in one)
      // cannot give a file to a uid the namespace does not map.
      ASSERT_EQ(errno, EINVAL) << c.name;
      continue;
    }
    RunDirEnv env(run);
    const std::string want = "unsafe run directory " + run + ": " + c.why;
    // An empty session, another token and another pid are used for the attempts that must fail, so
    // a write that did get through would differ from what was saved before.
    auto saved = SaveSession(Session{});
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().message(), want) << c.name;
    EXPECT_FALSE(SaveToken("s", "u", "other")) << c.name;
    auto loaded = LoadSession();
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().message(), want) << c.name;
    EXPECT_EQ(LoadToken("s", "u"), std::nullopt) << c.name;
    EXPECT_FALSE(ReadRunFile(PidPath())) << c.name;
    EXPECT_FALSE(WritePidFile(PidPath(), "1\n")) << c.name;
    // Nothing was changed.
    EXPECT_EQ(dir.Read("run/session.json"), kTypicalFile) << c.name;
    EXPECT_EQ(dir.Read("run/daemon.pid"), "77\n") << c.name;
    EXPECT_FALSE(Exists(run + "/session.json.tmp")) << c.name;
  }
  // Owned by root or by us and closed to others is fine, whatever else.
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  RunDirEnv env(dir.path());
  EXPECT_TRUE(SaveSession(Typical()));
  EXPECT_TRUE(LoadSession());
}

// Every directory above the run directory, and every link on the way, is
// checked as it is opened: whoever could write one of them could swap the
// run directory for a link to a place of their choice while we run.
TEST(Store, UnsafeParentOrLinkIsRefused) {
  if (::geteuid() != 0) KETCTL_SKIP_MISSING("needs root to give a directory to another user");
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    // Makes base/p/... and returns the run directory's path and the
    // component named in the error ("" when it must be accepted).
    std::function<std::pair<std::string, std::string>(const std::string& base)> make;
  };
  // The mode is set by chmod because mkdir would apply the mask: under 022, a requested 0777 would
  // become 0755 and the case would no longer test a writable parent.
  const auto mk = [](const std::string& p, mode_t mode) {
    EXPECT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    EXPECT_EQ(::chmod(p.c_str(), mode), 0) << p;
  };
  // The lambdas use EXPECT because ASSERT returns without a value and would not compile in a
  // function that returns a pair. In the refused cases the run directory, or what the link leads
  // to, is itself ours with mode 0700, so the named component is the sole reason for refusal.
  const Case cases[] = {
      {"parent owned by another user",
       [&](const std::string& b) {
         mk(b + "/p", 0755);
         mk(b + "/p/run", 0700);
         EXPECT_EQ(::chown((b + "/p").c_str(), kOther, 0), 0);
         return std::pair{b + "/p/run", b + "/p is owned by uid 65534"};
       }},
      {"parent writable by others",
       [&](const std::string& b) {
         mk(b + "/p", 0777);
         mk(b + "/p/run", 0700);
         return std::pair{b + "/p/run", b + "/p is writable by group or others"};
       }},
      {"grandparent writable by group",
       [&](const std::string& b) {
         mk(b + "/p", 0775);
         mk(b + "/p/q", 0755);
         mk(b + "/p/q/run", 0700);
         // The walk goes down from the root and stops at the first bad component, so p is named
         // although q and run below it are in order.
         return std::pair{b + "/p/q/run", b + "/p is writable by group or others"};
       }},
      {"link planted by another user",
       [&](const std::string& b) {
         mk(b + "/real", 0700);
         EXPECT_EQ(::symlink((b + "/real").c_str(), (b + "/run").c_str()), 0);
         // lchown changes the owner of the link itself. chown would follow it and give away the
         // target directory, which would test something else.
         EXPECT_EQ(::lchown((b + "/run").c_str(), kOther, 0), 0);
         return std::pair{b + "/run", "link " + b + "/run is owned by uid 65534"};
       }},
      {"link further up planted by another user",
       [&](const std::string& b) {
         mk(b + "/real", 0755);
         mk(b + "/real/run", 0700);
         EXPECT_EQ(::symlink("real", (b + "/p").c_str()), 0);
         EXPECT_EQ(::lchown((b + "/p").c_str(), kOther, 0), 0);
         return std::pair{b + "/p/run", "link " + b + "/p is owned by uid 65534"};
       }},
      // As /var/run -> /run and OpenWrt's /var -> /tmp: links of root's.
      {"link of ours",
       [&](const std::string& b) {
         mk(b + "/real", 0755);
         EXPECT_EQ(::symlink("real", (b + "/p").c_str()), 0);
         // The run directory is not made here, so the save has to create it through the link. The
         // sticky case below does the same.
         return std::pair{b + "/p/run", std::string()};
       }},
      // As /tmp: others may write it, but not rename or remove what is ours.
      {"sticky parent",
       [&](const std::string& b) {
         mk(b + "/p", 01777);
         return std::pair{b + "/p/run", std::string()};
       }},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto [run, component] = c.make(dir.path());
    RunDirEnv env(run);
    // In the accepted cases this save comes first because it creates the run directory. The load
    // and the status write that follow never create one.
    auto saved = SaveSession(Typical());
    if (component.empty()) {
      ASSERT_TRUE(saved) << c.name << ": " << saved.error().message();
      EXPECT_TRUE(LoadSession()) << c.name;
      EXPECT_TRUE(WritePidFile(PidPath(), "1\n")) << c.name;
      EXPECT_TRUE(WriteStatusFile(StatusPath(), "{}")) << c.name;
      continue;
    }
    const std::string want = "unsafe run directory " + run + ": " + component;
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().message(), want) << c.name;
    auto loaded = LoadSession();
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().message(), want) << c.name;
    EXPECT_FALSE(SaveToken("s", "u", "t")) << c.name;
    EXPECT_FALSE(WritePidFile(PidPath(), "1\n")) << c.name;
    EXPECT_FALSE(WriteStatusFile(StatusPath(), "{}")) << c.name;
    // Acquire runs before the count below, so a lock file left behind by a refused attempt would
    // be counted too.
    EXPECT_FALSE(InstanceLock::Acquire()) << c.name;
    // Nothing was written anywhere under the test's directory.
    EXPECT_EQ(testutil::Sh("find " + dir.path() + " -type f | wc -l").out, "0\n") << c.name;
  }
}

TEST(Store, FailedRenameLeavesFinalAlone) {
  testutil::TempDir dir;
  RunDirEnv env(dir.path());
  dir.Write("session.json/inside", "x");  // the final name is a non-empty directory
  auto st = SaveSession(Typical());
  ASSERT_FALSE(st.has_value());
  // The errno text is taken from the error itself, so the test does not depend on which code
  // rename gives for this clash.
  EXPECT_EQ(st.error().message(), "rename " + dir.File("session.json.tmp") + " " +
                                      dir.File("session.json") + ": " +
                                      base::ErrnoText(base::Errno(st.error())));
  EXPECT_EQ(dir.Read("session.json/inside"), "x");
  // After a failed rename the complete new session stays under the temporary name.
  // LeftoverTemporaryFileIsReplaced shows that a later save copes with such a file.
  EXPECT_EQ(dir.Read("session.json.tmp"), kTypicalFile);
}

TEST(Store, ClearSession) {
  testutil::TempDir dir;
  RunDirEnv env(dir.path() + "/run");
  ClearSession();  // nothing there, not even the directory
  EXPECT_FALSE(Exists(dir.path() + "/run"));
  ASSERT_TRUE(SaveSession(Typical()).has_value());
  ASSERT_TRUE(SaveToken("s", "u", "t").has_value());
  // Clearing drops the session but keeps the cached token, and doing it again when the file is
  // gone does no harm.
  ClearSession();
  EXPECT_FALSE(Exists(dir.path() + "/run/session.json"));
  EXPECT_EQ(LoadToken("s", "u"), "t");
  ClearSession();
  EXPECT_FALSE(LoadSession().has_value());
}

TEST(Store, ConcurrentSavesAndLoadsSeeWholeFiles) {
  testutil::TempDir dir;
  RunDirEnv env(dir.path());
  ASSERT_TRUE(SaveSession(Typical()).has_value());
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 50; ++i) {
        Session s = Typical();
        s.MTU = t * 1000 + i;
        // Route lengths run from 0 to 49 * 37 = 1813 bytes, so files of different sizes replace
        // one another and a mix of two would not parse.
        s.Routes->push_back(std::string(static_cast<std::size_t>(i * 37), 'r'));
        if (!SaveSession(s)) ++bad;
        auto back = LoadSession();
        // Only the server is compared, since another thread may have saved between this save and
        // the load, and MTU and routes then belong to that thread.
        if (!back || back->Server != "example.net") ++bad;
        if (!SaveToken("s", "u", std::to_string(i))) ++bad;
        if (!LoadToken("s", "u")) ++bad;
      }
    });
  }
  // The threads use bad and the run directory setting, so they must be joined before the count is
  // read and before either goes out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_FALSE(Exists(dir.File("session.json.tmp")));
}

TEST(StatusFile, ReplacedWholeAndPrivate) {
  Umask mask(022);
  testutil::TempDir dir;
  RunDirEnv env(dir.path());
  dir.Write("status.json.tmp", std::string(5000, 'x'), 0666);
  ASSERT_TRUE(WriteStatusFile(StatusPath(), "{\"version\": 1}").has_value());
  EXPECT_EQ(dir.Read("status.json"), "{\"version\": 1}");
  // The second content is shorter than the first, so bytes left over from the old file would show.
  ASSERT_TRUE(WriteStatusFile(StatusPath(), "{}").has_value());
  EXPECT_EQ(dir.Read("status.json"), "{}");
  EXPECT_EQ(ModeOf(dir.File("status.json")), 0600u);
  EXPECT_FALSE(Exists(dir.File("status.json.tmp")));
  // The run directory is never made for it.
  RunDirEnv missing(dir.File("missing"));
  EXPECT_FALSE(WriteStatusFile(StatusPath(), "{}").has_value());
  EXPECT_FALSE(Exists(dir.File("missing")));
}

TEST(PidFile, WritesAndTruncates) {
  Umask mask(022);
  testutil::TempDir dir;
  const std::string path = dir.File("daemon.pid");
  ASSERT_TRUE(WritePidFile(path, "123456\n").has_value());
  EXPECT_EQ(dir.Read("daemon.pid"), "123456\n");
  EXPECT_EQ(ModeOf(path), 0644u);
  // Without truncation the shorter text would leave "7\n3456\n" behind, and a reader could meet
  // the rest of the old pid.
  ASSERT_TRUE(WritePidFile(path, "7\n").has_value());
  EXPECT_EQ(dir.Read("daemon.pid"), "7\n");
  // Unlike the saves, WritePidFile does not create a missing directory and reports the open as
  // failed.
  auto missing = WritePidFile(dir.File("no/daemon.pid"), "1\n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + dir.File("no/daemon.pid") + ": no such file or directory");
}

TEST(PidFile, RefusesLinksAndOddFiles) {
  testutil::TempDir dir;
  testutil::TempDir elsewhere;
  elsewhere.Write("victim", "keep");
  ASSERT_EQ(::symlink(elsewhere.File("victim").c_str(), dir.File("link.pid").c_str()), 0);
  EXPECT_FALSE(WritePidFile(dir.File("link.pid"), "1\n").has_value());
  EXPECT_EQ(elsewhere.Read("victim"), "keep");
  // A dangling link is not followed into a new file either.
  ASSERT_EQ(::symlink(elsewhere.File("new").c_str(), dir.File("dangling.pid").c_str()), 0);
  EXPECT_FALSE(WritePidFile(dir.File("dangling.pid"), "1\n").has_value());
  EXPECT_FALSE(Exists(elsewhere.File("new")));
  // A FIFO nobody reads fails at once instead of blocking.
  ASSERT_EQ(::mkfifo(dir.File("fifo.pid").c_str(), 0644), 0);
  EXPECT_FALSE(WritePidFile(dir.File("fifo.pid"), "1\n").has_value());
  ASSERT_EQ(::mkdir(dir.File("dir.pid").c_str(), 0755), 0);
  EXPECT_FALSE(WritePidFile(dir.File("dir.pid"), "1\n").has_value());
}

TEST(PidFile, RefusesAFifoWithAReader) {
  testutil::TempDir dir;
  const std::string fifo = dir.File("fifo.pid");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Opening for reading with O_NONBLOCK returns at once even though there is no writer yet. With a
  // reader in place, opening the FIFO for writing can succeed, so here the refusal has to come
  // from the check of the file type, as the error text shows.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto st = WritePidFile(fifo, "1\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "open " + fifo + ": not a regular file");
  char buf[8];
  // read gives 0 when no writer has the FIFO open and -1 when one does but has sent nothing.
  // Either is fine, and a positive count would mean the pid had reached the reader.
  EXPECT_LE(::read(reader, buf, sizeof buf), 0);  // nothing was written into it
  ::close(reader);
}

}  // namespace
}  // namespace ketctl::state
