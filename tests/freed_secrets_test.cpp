// Secrets must not outlive their use in freed memory: every block the code
// under test frees while a key is being handled is searched for that key's
// text before it goes back to the allocator, as someone reading a core dump
// or the heap after the fact would.
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/cli/cli.h"
#include "internal/state/state.h"
#include "internal/wg/device/uapi.h"
#include "internal/wg/ipc/control.h"
#include "tests/support/testutil.h"

namespace {

std::atomic<bool> g_watching{false};
std::string_view g_secret;
std::atomic<int> g_found{0};

void Inspect(void* p) {
  if (p == nullptr || !g_watching.load(std::memory_order_relaxed)) return;
  if (::memmem(p, ::malloc_usable_size(p), g_secret.data(), g_secret.size()) != nullptr) ++g_found;
}

}  // namespace

// The scalar forms are replaced together so that new and delete stay a pair
// of the same allocator, the sanitizers' malloc and free.
// Kept out of line: inlined, g++ pairs the malloc of one with the free of
// the other and warns of a mismatch (-Wmismatched-new-delete).
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  Inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace ketctl {
namespace {

// Counts the freed blocks that still hold secret while it is alive.
class FreedBlocks {
 public:
  explicit FreedBlocks(std::string_view secret) {
    g_secret = secret;
    g_found = 0;
    g_watching = true;
  }
  ~FreedBlocks() { g_watching = false; }
  int Stop() {
    g_watching = false;
    return g_found.load();
  }
};

const std::string kPrivateHex = "a8" + std::string(60, 'a') + "6a";

wg::Key KeyOf(const std::string& hex) {
  wg::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) {
    k[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return k;
}

// The control protocol over a fixed input; what it writes is only looked
// at, never copied.
class Feed : public wg::ControlHandler {
 public:
  Feed(std::string_view input, const wg::UapiDeviceSnapshot& snap) : input_(input), snap_(snap) {}
  std::size_t Read(char* buf, std::size_t room) override {
    const std::size_t n = std::min(room, input_.size());
    std::memcpy(buf, input_.data(), n);
    input_.remove_prefix(n);
    return n;
  }
  bool Write(std::string_view reply) override {
    replied_key_ = replied_key_ || reply.find(kPrivateHex) != std::string_view::npos;
    return true;
  }
  std::string Get() override { return wg::UapiFormatGet(snap_); }
  int Set(std::string_view text) override {
    set_key_ = text.find(kPrivateHex) != std::string_view::npos;
    return 0;
  }
  bool replied_key_ = false;
  bool set_key_ = false;

 private:
  std::string_view input_;
  const wg::UapiDeviceSnapshot& snap_;
};

TEST(FreedSecrets, GetReplyLeavesNoCopyOfThePrivateKey) {
  wg::UapiDeviceSnapshot snap;
  snap.private_key = KeyOf(kPrivateHex);
  snap.listen_port = 51820;
  for (int i = 0; i < 40; ++i) {
    wg::UapiPeerSnapshot p;
    p.public_key[0] = static_cast<std::uint8_t>(i);
    snap.peers.push_back(p);
  }
  Feed feed("get=1\n\nget=1\n\n", snap);
  FreedBlocks freed(kPrivateHex);
  wg::ServeControl(feed);
  EXPECT_EQ(freed.Stop(), 0);
  EXPECT_TRUE(feed.replied_key_);
}

TEST(FreedSecrets, LargeSetRequestLeavesNoCopyOfThePrivateKey) {
  std::string input = "set=1\nprivate_key=" + kPrivateHex + "\n";
  for (int i = 0; input.size() < (200 << 10); ++i) {
    input += "public_key=" + std::string(60, 'b') + fmt::format("{:04x}", i) + "\nallowed_ip=10.0.0.1/32\n";
  }
  input += "\n";
  const wg::UapiDeviceSnapshot snap;
  Feed feed(input, snap);
  FreedBlocks freed(kPrivateHex);
  wg::ServeControl(feed);
  EXPECT_EQ(freed.Stop(), 0);
  EXPECT_TRUE(feed.set_key_);
}

TEST(FreedSecrets, RunFileReadLeavesNoCopy) {
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  // The private key first, then more than any fixed read buffer holds.
  dir.Write("session.json", "{\"wg_uapi\": \"private_key=" + kPrivateHex + "\\n\", \"routes\": [" +
                                std::string(100 << 10, ' ') + "]}",
            0600);
  std::string text;
  {
    FreedBlocks freed(kPrivateHex);
    auto read = state::ReadRunFile(dir.File("session.json"));
    EXPECT_EQ(freed.Stop(), 0);
    ASSERT_TRUE(read) << read.error().message();
    text = std::move(*read);
  }
  EXPECT_NE(text.find(kPrivateHex), std::string::npos);
}

// The command line's own copies of a password, short enough to live inside
// a string object or not, with options before and after it; the body wipes
// the one it is given, as connect does.
TEST(FreedSecrets, CommandLineLeavesNoCopyOfThePassword) {
  for (const std::string& password : {std::string("pw-Q7v!x9Lk"), "pw-" + std::string(40, 'P') + "-long"}) {
    cli::Command root("ketctl", "test");
    auto connect = std::make_unique<cli::Command>(
        "connect <server> <username> <password>", "log in",
        [](const std::vector<std::string>& args) -> base::Status {
          base::Wipe(const_cast<std::string&>(args.at(2)));
          return {};
        },
        cli::ArgRule::Exact(3));
    connect->AddBoolFlag("verbose", 'v', "more");
    root.Add(std::move(connect));
    std::vector<std::string> args = {"connect", "-v", "srv", "user", password, "--verbose"};
    FreedBlocks freed(password);
    const base::Status st = cli::Execute(root, args);
    EXPECT_EQ(freed.Stop(), 0) << password.size();
    EXPECT_TRUE(st) << st.error().message();
    base::Wipe(args[4]);
  }
}

// A session file read back: the reader's own buffers (its token text,
// which grows as it reads, and its string buffer) leave nothing behind,
// for a token in the file's first string or its last.
TEST(FreedSecrets, SessionParseLeavesNoCopyOfTheToken) {
  const std::string token = "tok-" + std::string(300, 'T') + "-e1";
  const std::string texts[] = {
      "{\"token\": \"" + token + "\", \"server\": \"a\", \"routes\": [\"10.0.0.0/8\"]}",
      "{\"server\": \"" + std::string(500, 's') + "\", \"mtu\": 1, \"token\": \"" + token + "\"}",
      "{\"token\": \"short\", \"token\": \"" + token + "\", \"token\": \"x\"}",
  };
  for (const std::string& text : texts) {
    std::optional<state::Session> kept;
    {
      FreedBlocks freed(token);
      auto session = state::ParseSession(text);
      ASSERT_TRUE(session) << session.error().message();
      kept = std::move(*session);
      EXPECT_EQ(freed.Stop(), 0) << text.substr(0, 40);
    }
  }
}

// The session read as it is parsed: its pieces, and its text where it is
// read whole (bytes beyond ASCII), go without a copy of the key.
TEST(FreedSecrets, SessionLoadLeavesNoCopy) {
  testutil::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  ::setenv("KETCTL_RUN_DIR", dir.path().c_str(), 1);
  for (const char* server : {"vpn.example.net", "vpn.\xc3\xa9xample.net"}) {
    SCOPED_TRACE(server);
    dir.Write("session.json",
              std::string("{\"server\": \"") + server + "\", \"wg_uapi\": \"private_key=" +
                  kPrivateHex + "\\n\", \"routes\": [" + std::string(100 << 10, ' ') + "]}",
              0600);
    std::string uapi;
    {
      FreedBlocks freed(kPrivateHex);
      auto session = state::LoadSession();
      EXPECT_EQ(freed.Stop(), 0);
      ASSERT_TRUE(session) << session.error().message();
      uapi = std::move(session->WgUAPI);
    }
    EXPECT_NE(uapi.find(kPrivateHex), std::string::npos);
  }
  ::unsetenv("KETCTL_RUN_DIR");
}

}  // namespace
}  // namespace ketctl
