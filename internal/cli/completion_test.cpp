// The candidates offered for the word being completed.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "internal/cli/cli.h"

namespace ketctl::cli {
namespace {

// Completes each list of words against a small command tree. Results are compared as whole
// vectors, so the order of the candidates counts too: they come in the order the commands joined
// the tree.
TEST(CliCompletion, Candidates) {
  struct Case {
    // The last word is the one being completed and may be empty; those before it choose the
    // command.
    std::vector<std::string> words;
    bool desc;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"d"}, true, {"disconnect\tDisconnect", "daemon\tDaemon"}},
      {{"d"}, false, {"disconnect", "daemon"}},
      {{""}, false, {"connect", "disconnect", "status", "daemon", "help", "completion"}},
      {{"h"}, false, {"help"}},
      {{"--help", "st"}, false, {"status"}},
      {{"status", ""}, false, {}},
      {{"connect", "a", ""}, false, {}},
      {{"bogus", ""}, false, {}},
      {{"completion", ""}, false, {"bash", "zsh", "fish", "powershell"}},
      {{"completion", "bash", "--n"}, true, {"--no-descriptions\tdisable completion descriptions"}},
      {{"completion", "bash", "-"}, false, {"--no-descriptions", "--help", "-h"}},
      {{"help", "c"}, false, {"connect", "completion"}},
      {{"help", "completion", "p"}, false, {"powershell"}},
      {{"help", "bogus", ""}, false, {}},
      {{"status", "--", "-"}, false, {}},
  };
  for (const Case& c : cases) {
    // A new tree for each case: Execute adds commands to it, and these must not carry over into
    // the next one.
    Command root("ketctl", "Root");
    root.Add(std::make_unique<Command>("connect <a> <b> <c>", "Connect",
                                       [](const std::vector<std::string>&) -> base::Status {
                                         return {};
                                       },
                                       ArgRule::Exact(3)));
    for (const char* name : {"disconnect", "status", "daemon"}) {
      std::string desc = name;
      // 'd' - 'a' + 'A' is 'D', which gives the "Disconnect" the first case expects. This holds
      // for names that begin with a small letter, as these do.
      desc[0] = static_cast<char>(desc[0] - 'a' + 'A');
      root.Add(std::make_unique<Command>(
          name, desc, [](const std::vector<std::string>&) -> base::Status { return {}; }));
    }
    // Execute adds the help and completion commands; what it prints is not
    // looked at here.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> sink(std::fopen("/dev/null", "w"),
                                                                &std::fclose);
    ASSERT_NE(sink, nullptr);
    ASSERT_TRUE(Execute(root, std::vector<std::string>{"--help"}, Output{sink.get(), sink.get()}));
    std::string label;
    // Brackets keep an empty last word visible: {"status", ""} is labelled [status][].
    for (const auto& w : c.words) label += "[" + w + "]";
    EXPECT_EQ(CompletionCandidates(root, c.words, c.desc), c.want) << label;
  }
}

}  // namespace
}  // namespace ketctl::cli
