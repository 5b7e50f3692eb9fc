#include "internal/service/retry.h"

#include <algorithm>

namespace ketctl::service {

bool FallBackToSaved(LoginOutcome outcome, bool have_saved) {
  if (!have_saved) return false;
  switch (outcome) {
    case LoginOutcome::kUnreachable:
    case LoginOutcome::kFailed:
    case LoginOutcome::kNotConfigured: return true;
    case LoginOutcome::kUp:
    case LoginOutcome::kRefused: return false;
  }
  return false;
}

std::chrono::seconds Backoff::Next(bool was_up, bool refused) {
  if (was_up) next_ = kFirstRetry;
  if (refused) {
    next_ = kLongestRetry;
    return kLongestRetry;
  }
  const std::chrono::seconds wait = next_;
  next_ = std::min(next_ * 2, kLongestRetry);
  return wait;
}

}  // namespace ketctl::service
