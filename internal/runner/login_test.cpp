// Which login failures count as a provider or WAN out of reach (the
// service then starts from the saved session at once), which as a refusal,
// and which as neither; wrapping keeps the kind.
#include <gtest/gtest.h>

#include "internal/api/client.h"
#include "internal/base/error.h"
#include "internal/httpc/client.h"
#include "internal/netcfg/netcfg.h"
#include "internal/runner/runner.h"

namespace ketctl::runner {
namespace {

TEST(ClassifyLoginError, Table) {
  const base::Error timed_out = base::WrapMessage(
      "Post \"https://api.x/cpe/getinfo\": operation timed out after 60000 milliseconds", httpc::ErrUnreachable());
  const base::Error refused =
      base::WrapMessage("getinfo: HTTP 401: bad password", api::ErrRefused());
  const base::Error no_route =
      base::WrapMessage("no default route: \"\"", netcfg::ErrNoDefaultRoute());
  struct Case {
    const char* name;
    base::Error err;
    LoginFailure want;
  };
  const Case cases[] = {
      {"time-out, refused connection or no name", timed_out, LoginFailure::kUnreachable},
      {"wrapped by the route list", base::Wrap("getroutes", timed_out), LoginFailure::kUnreachable},
      {"no default route", base::Wrap("wan route", no_route), LoginFailure::kUnreachable},
      {"password refused", refused, LoginFailure::kRefused},
      {"HTTP 500", base::Error("getinfo: HTTP 500: oops"), LoginFailure::kOther},
      {"same text, no kind", base::Error(timed_out.message()), LoginFailure::kOther},
      {"resolver's name", base::Error("resolve doh host: lookup doh.x: no such host"), LoginFailure::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyLoginError(c.err), c.want) << c.name;
  }
  EXPECT_EQ(base::Wrap("wan route", no_route).message(), "wan route: no default route: \"\"");
}

}  // namespace
}  // namespace ketctl::runner
