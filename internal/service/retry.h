// What the service does after an attempt, decided from the attempt's
// outcome alone, with the time passed in: so every case has a unit test
// and none needs a clock of its own.
#pragma once

#include <chrono>

namespace ketctl::service {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kFirstRetry{5};
inline constexpr std::chrono::seconds kLongestRetry{60};

// How a login ended (runner::LoginFailure plus the cases without one).
enum class LoginOutcome {
  kUp,           // logged in; the session runs
  kUnreachable,  // the provider or the WAN was not reached
  kRefused,      // the provider refused the password (HTTP 401/403)
  kFailed,       // any other failure of the login
  kNotConfigured,  // server, username or password not set: no login tried
};

// Whether the saved session is run after a login that did not come up.
// A refused login is not: the provider answered, and said no to this
// account; its session is not run behind its back (the saved copy stays).
bool FallBackToSaved(LoginOutcome outcome, bool have_saved);

// The retries while nothing runs: 5 s, doubling up to 60 s. A tunnel that
// came up and then ended starts the sequence afresh; a refused login waits
// the longest at once (a wrong password is tried once a minute at most).
class Backoff {
 public:
  // The wait after an attempt; was_up: a tunnel of that attempt came up.
  std::chrono::seconds Next(bool was_up, bool refused);
  // When the next attempt is due, for an attempt that ended at now.
  Clock::time_point NextAt(Clock::time_point now, bool was_up, bool refused) {
    return now + Next(was_up, refused);
  }

 private:
  std::chrono::seconds next_ = kFirstRetry;
};

}  // namespace ketctl::service
