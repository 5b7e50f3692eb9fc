#include "internal/service/retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace ketctl::service {
namespace {

using std::chrono::seconds;

TEST(Backoff, DoublesToAMinuteAndStartsAfreshAfterATunnelThatWasUp) {
  struct Step {
    bool was_up, refused;
    int want_s;
  };
  const std::vector<Step> steps = {
      {false, false, 5},  {false, false, 10}, {false, false, 20}, {false, false, 40},
      {false, false, 60}, {false, false, 60}, {true, false, 5},   {false, false, 10},
      {false, true, 60},  {false, false, 60}, {true, false, 5},
  };
  Backoff b;
  const Clock::time_point t0{};
  Clock::time_point now = t0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Clock::time_point at = b.NextAt(now, steps[i].was_up, steps[i].refused);
    EXPECT_EQ(at - now, seconds(steps[i].want_s));
    now = at;
  }
}

TEST(FallBackToSaved, OnlyWhenTheProviderDidNotSayNo) {
  struct Case {
    LoginOutcome outcome;
    bool have_saved, want;
  };
  const Case cases[] = {
      {LoginOutcome::kUnreachable, true, true},    {LoginOutcome::kUnreachable, false, false},
      {LoginOutcome::kFailed, true, true},         {LoginOutcome::kNotConfigured, true, true},
      {LoginOutcome::kRefused, true, false},       {LoginOutcome::kUp, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FallBackToSaved(c.outcome, c.have_saved), c.want)
        << static_cast<int>(c.outcome) << " " << c.have_saved;
  }
}

}  // namespace
}  // namespace ketctl::service
