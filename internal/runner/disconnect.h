// The body of `ketctl disconnect`, run in a second process beside a running
// instance.
#pragma once

namespace ketctl::runner {

// Signals the running instance named by the pid file (state::SignalInstance),
// tears the rules down with the saved session or without one, and removes
// the session file and the pid file. Prints nothing and never fails; it does
// not wait for the signalled process, whose own teardown may overlap this
// one harmlessly.
void Disconnect();

}  // namespace ketctl::runner
