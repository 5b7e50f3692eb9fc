// The configuration socket as a client sees it: connect, speak get=1 and
// set=1, read the errno= replies. A device on an in-memory TUN and bind
// (configured, never up), its socket in a directory of the test's own.
#include "internal/wg/ipc/control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/fd.h"
#include "internal/wg/conn/testing/fake_bind.h"
#include "internal/wg/device/device.h"
#include "internal/wg/device/logger.h"
#include "internal/wg/tun/testing/fake_tun.h"
#include "tests/support/testutil.h"

namespace ketctl::wg {
namespace {

constexpr std::string_view kIfName = "ctltest0";
// A private key in hex, clamped already so that get shows it as it is.
const std::string kPrivateHex = "a8" + std::string(60, 'a') + "6a";
// The get reply of a device with nothing configured.
constexpr std::string_view kNothingSet = "errno=0\n\n";

// One connection to the socket.
class Client {
 public:
  explicit Client(const std::string& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  bool connected() const { return connected_; }

  // Sends all of s, in one or more writes; false once the server is gone.
  bool Send(std::string_view s) const {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_.get(), s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void EndRequests() const { ::shutdown(fd_.get(), SHUT_WR); }

  // The next reply, up to and including the blank line that ends it; what
  // came before the connection ended otherwise. The wait only keeps a
  // broken server from hanging the test.
  std::string Reply() {
    for (;;) {
      if (const auto end = in_.find("\n\n"); end != std::string::npos) {
        std::string reply = in_.substr(0, end + 2);
        in_.erase(0, end + 2);
        return reply;
      }
      if (!Fill()) return std::exchange(in_, {});
    }
  }
  // Whether the server has begun to answer, read nothing.
  bool AnswerWaiting() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 10'000) == 1;
  }
  // Whether the server closed the connection with nothing more to say.
  bool Closed() {
    while (Fill()) {
    }
    return in_.empty();
  }

 private:
  bool Fill() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  base::UniqueFd fd_;
  bool connected_ = false;
  std::string in_;
};

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = Device::Create(std::make_shared<testing::FakeTun>(),
                             std::make_unique<testing::FakeBind>(std::make_shared<testing::FakeNetwork>(),
                                                                 *IpAddress::Parse("127.0.0.1")),
                             std::make_shared<Logger>(Logger::Level::kSilent));
    ASSERT_TRUE(device_);
    auto control = ControlSocket::Listen(Handler(), kIfName, dir_.File("run"));
    ASSERT_TRUE(control) << control.error().message();
    control_ = std::move(*control);
  }
  void TearDown() override {
    if (control_) control_->Close();
    if (device_) device_->Close();
  }

  // The device's configuration, as the engine serves it.
  UapiHandler Handler() {
    Device* d = device_.get();
    return {.Get = [d] { return d->IpcGet(); },
            .Set = [d](std::string_view text) { return d->IpcSet(text); }};
  }
  std::string path() const { return control_->path(); }
  // A get on a connection of its own.
  std::string Get() {
    Client c(path());
    EXPECT_TRUE(c.Send("get=1\n\n"));
    return c.Reply();
  }

  testutil::TempDir dir_;
  std::unique_ptr<Device> device_;
  std::unique_ptr<ControlSocket> control_;
};

TEST_F(ControlTest, SocketIsOwnerOnlyAndGoesOnClose) {
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.File("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(path(), dir_.File("run") + "/ctltest0.sock");
  // A second listener under the same name finds it answered and keeps off.
  auto again = ControlSocket::Listen(Handler(), kIfName, dir_.File("run"));
  EXPECT_FALSE(again);
  control_->Close();
  EXPECT_NE(::access(path().c_str(), F_OK), 0);
  EXPECT_FALSE(Client(path()).connected());
}

TEST_F(ControlTest, SetThenGet) {
  EXPECT_EQ(Get(), kNothingSet);
  {
    // One client at a time: this one leaves before the next comes.
    Client c(path());
    ASSERT_TRUE(c.Send("set=1\nprivate_key=" + kPrivateHex + "\nfwmark=51\n\n"));
    EXPECT_EQ(c.Reply(), "errno=0\n\n");
  }
  EXPECT_EQ(Get(), "private_key=" + kPrivateHex + "\nfwmark=51\nerrno=0\n\n");
}

// Requests arrive in whatever pieces the client writes them; lines are put
// together across them, and one connection carries request after request.
TEST_F(ControlTest, RequestsInPiecesOnOneConnection) {
  Client c(path());
  const std::string set = "set=1\nfwmark=7\n\n";
  for (std::size_t i = 0; i < set.size(); ++i) ASSERT_TRUE(c.Send(set.substr(i, 1)));
  EXPECT_EQ(c.Reply(), "errno=0\n\n");
  ASSERT_TRUE(c.Send("get"));
  ASSERT_TRUE(c.Send("=1\n"));
  ASSERT_TRUE(c.Send("\nget=1\n\nset=1\nfwmark=0\n\nget=1\n\n"));
  EXPECT_EQ(c.Reply(), "fwmark=7\nerrno=0\n\n");
  EXPECT_EQ(c.Reply(), "fwmark=7\nerrno=0\n\n");
  EXPECT_EQ(c.Reply(), "errno=0\n\n");
  EXPECT_EQ(c.Reply(), kNothingSet);
  c.EndRequests();
  EXPECT_TRUE(c.Closed());
}

// What a set cannot apply comes back as its errno, and nothing of it is
// applied when it was cut short.
TEST_F(ControlTest, ErrnoReplies) {
  struct Case {
    const char* name;
    std::string request;
    bool end_requests;  // the client shuts its side after the request
    std::string reply;
    bool closed;  // the server ends the connection after its reply
  };
  const Case cases[] = {
      {"unknown key", "set=1\nno_such_key=1\n\n", false, "errno=22\n\n", false},
      {"unusable value", "set=1\nlisten_port=nope\n\n", false, "errno=22\n\n", false},
      {"line without =", "set=1\nfwmark\n\n", false, "errno=71\n\n", false},
      {"set cut short", "set=1\nfwmark=9\n", true, "errno=5\n\n", true},
      {"unknown operation", "put=1\n\n", false, "errno=22\n\n", true},
      {"no operation", "\n", false, "errno=22\n\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(path());
    ASSERT_TRUE(client.Send(c.request));
    if (c.end_requests) client.EndRequests();
    EXPECT_EQ(client.Reply(), c.reply);
    if (c.closed) {
      EXPECT_TRUE(client.Closed());
    } else {
      // Still serving on the same connection.
      ASSERT_TRUE(client.Send("get=1\n\n"));
      EXPECT_EQ(client.Reply(), kNothingSet);
    }
  }
  EXPECT_EQ(Get(), kNothingSet);
}

// A request past the bound is refused without reading on, and the socket
// serves the next client.
TEST_F(ControlTest, OversizedRequestRefused) {
  {
    Client c(path());
    ASSERT_TRUE(c.Send("set=1\nfwmark=3\n"));
    const std::string line(64 << 10, 'x');
    for (std::size_t sent = 0; sent <= kControlMaxRequest && c.Send(line); sent += line.size()) {
    }
    EXPECT_EQ(c.Reply(), "errno=5\n\n");
    EXPECT_TRUE(c.Closed());
  }
  EXPECT_EQ(Get(), kNothingSet);
}

// Sets kPeers peers, so that a get reply outgrows the socket's buffer, and
// returns their public_key lines in order.
constexpr int kPeers = 1000;
std::string SetManyPeers(const std::string& path) {
  std::string set = "set=1\n";
  std::string want;
  for (int i = 0; i < kPeers; ++i) {
    const std::string key = fmt::format("{:064x}", i + 1);
    const std::string ip = fmt::format("10.{}.{}.1/32", i / 256, i % 256);
    set += "public_key=" + key + "\nallowed_ip=" + ip + "\n";
    want += "public_key=" + key + "\n";
  }
  set += "\n";
  Client c(path);
  EXPECT_TRUE(c.Send(set));
  EXPECT_EQ(c.Reply(), "errno=0\n\n");
  return want;
}

// A get reply larger than the socket's buffer goes out in as many writes as
// the client's reading allows, whole and in order.
TEST_F(ControlTest, LargeReplyArrivesWhole) {
  const std::string want = SetManyPeers(path());
  const std::string got = Get();
  ASSERT_GT(got.size(), std::size_t{212992});  // Linux's default socket buffer
  EXPECT_TRUE(got.ends_with("\nerrno=0\n\n"));
  std::string keys;
  for (std::size_t at = 0; (at = got.find("public_key=", at)) != std::string::npos;) {
    const std::size_t nl = got.find('\n', at);
    keys.append(got, at, nl + 1 - at);
    at = nl;
  }
  EXPECT_EQ(keys, want);
}

// A client that asks and never reads its reply holds the socket only for
// its budget, and closing the socket does not wait for it at all.
TEST_F(ControlTest, ClientThatNeverReadsHoldsNothingUp) {
  SetManyPeers(path());
  {
    Client stuck(path());
    ASSERT_TRUE(stuck.Send("get=1\n\nget=1\n\n"));
    ASSERT_TRUE(stuck.AnswerWaiting());
    EXPECT_TRUE(Get().ends_with("\nerrno=0\n\n"));  // served once the budget is spent
  }
  std::future<void> closed;
  Client stuck(path());  // gone before closed's end is awaited, should Close hang
  ASSERT_TRUE(stuck.Send("get=1\n\nget=1\n\n"));
  ASSERT_TRUE(stuck.AnswerWaiting());
  closed = std::async(std::launch::async, [this] { control_->Close(); });
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// A client that goes away mid-request changes nothing; the next is served.
TEST_F(ControlTest, ClientGoneMidRequest) {
  {
    Client c(path());
    ASSERT_TRUE(c.Send("set=1\nreplace_peers=true\nfwmark=4"));
  }
  EXPECT_EQ(Get(), kNothingSet);
}

}  // namespace
}  // namespace ketctl::wg
