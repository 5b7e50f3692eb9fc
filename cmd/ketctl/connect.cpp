#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/ketctl/commands.h"
#include "internal/base/text.h"
#include "internal/runner/runner.h"

namespace ketctl::cmd {
namespace {


// The password stays readable in /proc/PID/cmdline for the whole life of the
// tunnel unless we blank it: overwrite the third positional argument after
// "connect" in the process's own argument memory, as database clients do.
void ScrubPassword() {
  const std::span<char*> argv = ProcessArgs();
  int positional = -1;  // -1 until the command word has been seen
  bool only_positional = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    char* arg = argv[i];
    if (arg == nullptr) break;
    const std::string_view a(arg);
    if (!only_positional && a == "--") {
      only_positional = true;
      continue;
    }
    if (!only_positional && a.size() > 1 && a[0] == '-') continue;
    if (positional < 0) {
      positional = 0;  // the command word itself
      continue;
    }
    if (++positional == 3) {
      std::memset(arg, 'x', a.size());
      // main's copy of the argument vector holds it at the same place.
      if (std::vector<std::string>* copy = ArgumentCopy(); copy != nullptr && i - 1 < copy->size()) {
        base::Wipe((*copy)[i - 1]);
      }
      return;
    }
  }
}

}  // namespace

base::Status RunConnect(const std::vector<std::string>& args) {
  // The password's other copies go first: the process's argument memory and
  // main's copy of it. The parser's vector is not const, only this view of
  // it; Connect wipes it once the login's client holds the copy it needs.
  ScrubPassword();
  return runner::Connect(args.at(0), args.at(1), const_cast<std::string&>(args.at(2)));
}

}  // namespace ketctl::cmd
