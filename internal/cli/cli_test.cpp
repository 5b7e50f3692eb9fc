/*
 * Drives Execute with whole command lines and compares the returned error, the two output streams
 * and the bodies that ran. RunTree builds a small tree anew for each line, gives its commands
 * bodies that record their call or fail, captures the streams in MemFile objects and returns the
 * results as an Outcome. A new tree matters because parsed options stay stored in it. Expected
 * texts are written out literally, so a change of wording in the parser shows up here.
 * EditDistance and UsageText are also called directly.
 */
#include "internal/cli/cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ketctl::cli {
namespace {

// A FILE* that collects what is written to it.
class MemFile {
 public:
  // open_memstream keeps pointers to buf_ and len_ and writes the buffer's address and size there,
  // which is also why a MemFile must not be copied.
  MemFile() : f_(::open_memstream(&buf_, &len_)) {}
  // The stream is closed first, since closing still flushes into the buffer; the buffer is the
  // caller's to free.
  ~MemFile() {
    if (f_ != nullptr) std::fclose(f_);
    std::free(buf_);
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  std::FILE* get() const { return f_; }
  std::string str() {
    // buf_ and len_ are brought up to date only by a flush or a close.
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  // Must stay below buf_ and len_: members are initialised in this order, and their initial values
  // could otherwise overwrite what open_memstream stored.
  std::FILE* f_;
};

struct Outcome {
  std::string out;
  std::string err;
  std::string error;  // the returned error's message, empty on success
  std::vector<std::string> ran;  // "name:arg,arg" for each body that ran
};

// Runs args against a tree shaped like the program's, with bodies that only
// record their call (and `daemon`, which fails).
Outcome RunTree(const std::vector<std::string>& args) {
  Outcome o;
  // The bodies refer to o, which is declared before root and so outlives the tree. For connect a b
  // c the entry reads connect:a,b,c.
  auto record = [&o](std::string name) {
    return [&o, name](const std::vector<std::string>& a) -> base::Status {
      std::string s = name + ":";
      for (std::size_t i = 0; i < a.size(); ++i) s += (i ? "," : "") + a[i];
      o.ran.push_back(s);
      return {};
    };
  };
  Command root("ketctl", "Root of the test tree");
  root.Add(std::make_unique<Command>("connect <server> <username> <password>", "Connect",
                                     record("connect"), ArgRule::Exact(3)));
  root.Add(std::make_unique<Command>("disconnect", "Disconnect", record("disconnect")));
  root.Add(std::make_unique<Command>("status", "Status", record("status")));
  root.Add(std::make_unique<Command>(
      "daemon", "Daemon", [](const std::vector<std::string>&) -> base::Status {
        return base::Fail("daemon: boom");
      }));
  MemFile out, err;
  const base::Status st = Execute(root, args, Output{out.get(), err.get()});
  o.out = out.str();
  o.err = err.str();
  if (!st) o.error = st.error().message();
  return o;
}

TEST(CliEditDistance, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"", "", 0},        {"stat", "status", 2}, {"STATUS", "status", 0}, {"demon", "daemon", 1},
      {"kitten", "sitting", 3}, {"", "abc", 3},  {"abc", "", 3},          {"conect", "connect", 1},
      {"disconect", "connect", 4},
  };
  for (const Case& c : cases) {
    // Both directions are checked, as the distance is symmetric while the row kept by EditDistance
    // is not: it follows the second text.
    EXPECT_EQ(EditDistance(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EditDistance(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(CliExecute, SuggestionsFollowInsertionOrderAndSkipHelp) {
  struct Case {
    const char* word;
    const char* suggested;  // the lines after "Did you mean this?", or "" for none
  };
  // d lists disconnect before daemon, the order of RunTree and not of the alphabet; C also finds
  // completion, added after the program's commands. hel is one edit from help and still yields
  // nothing.
  const Case cases[] = {
      {"stat", "\tstatus\n"},
      {"d", "\tdisconnect\n\tdaemon\n"},
      {"C", "\tconnect\n\tcompletion\n"},
      {"CONECT", "\tconnect\n"},
      {"demon", "\tdaemon\n"},
      {"hel", ""},       // the help command is never suggested
      {"__comp", ""},    // nor a hidden one
      {"zzzzzz", ""},
  };
  for (const Case& c : cases) {
    const Outcome o = RunTree({c.word});
    std::string msg = "unknown command \"" + std::string(c.word) + "\" for \"ketctl\"";
    if (*c.suggested != '\0') msg += "\n\nDid you mean this?\n" + std::string(c.suggested);
    EXPECT_EQ(o.error, msg) << c.word;
    EXPECT_EQ(o.err, "Error: " + msg + "\nRun 'ketctl --help' for usage.\n") << c.word;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.ran.empty());
  }
}

TEST(CliExecute, UnknownWordIsQuotedWithEscapes) {
  const Outcome o = RunTree({"a\"b\n"});
  EXPECT_EQ(o.error, "unknown command \"a\\\"b\\n\" for \"ketctl\"");
}

TEST(CliExecute, OptionParsing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" for success
    std::string ran;    // the recorded call, "" for none
  };
  // -hx sets h first, so the message has only -x left, while -xh fails on its first letter.
  // Shorthands are read as single bytes: é is C3 A9, and C3 is reported as U+00C3, itself C3 83 in
  // UTF-8. After -- even --help is an argument, and a lone - is one too.
  const std::vector<Case> cases = {
      {{"status", "-x"}, "unknown shorthand flag: 'x' in -x", ""},
      {{"status", "-hx"}, "unknown shorthand flag: 'x' in -x", ""},
      {{"status", "-xh"}, "unknown shorthand flag: 'x' in -xh", ""},
      {{"status", "-\n"}, "unknown shorthand flag: '\\n' in -\n", ""},
      {{"status", "-'"}, "unknown shorthand flag: '\\'' in -'", ""},
      {{"status", "-\xc3\xa9"}, "unknown shorthand flag: '\xc3\x83' in -\xc3\xa9", ""},
      {{"status", "--bogus"}, "unknown flag: --bogus", ""},
      {{"status", "--bogus=1"}, "unknown flag: --bogus", ""},
      {{"status", "---x"}, "bad flag syntax: ---x", ""},
      {{"status", "--=x"}, "bad flag syntax: --=x", ""},
      {{"status", "--help=maybe"},
       "invalid argument \"maybe\" for \"-h, --help\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax",
       ""},
      {{"status", "--help=false", "a"}, "", "status:a"},
      {{"status", "-h=0"}, "", "status:"},
      {{"status", "-", "x"}, "", "status:-,x"},
      {{"status", "a", "--", "-x", "--help"}, "", "status:a,-x,--help"},
      {{"connect", "a", "-h=F", "b", "c"}, "", "connect:a,b,c"},
      {{"connect", "a", "b"}, "accepts 3 arg(s), received 2", ""},
      {{"connect", "a", "b", "c", "d"}, "accepts 3 arg(s), received 4", ""},
      {{"connect", "a", "b", "--", "-c"}, "", "connect:a,b,-c"},
      {{"status", "extra", "words"}, "", "status:extra,words"},
  };
  for (const Case& c : cases) {
    const Outcome o = RunTree(c.args);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(o.error, c.error) << label;
    EXPECT_EQ(o.ran.empty() ? "" : o.ran[0], c.ran) << label;
    if (!c.error.empty()) {
      EXPECT_TRUE(o.err.starts_with("Error: " + c.error + "\nUsage:\n")) << label << o.err;
      // One line feed ends the usage text and Run adds the other.
      EXPECT_TRUE(o.err.ends_with("\n\n")) << label;
    }
  }
}

TEST(CliExecute, HelpFlagBeatsArgumentCheck) {
  // connect wants three arguments and gets one; Run looks at the help option before it counts
  // them.
  const Outcome o = RunTree({"connect", "only-one", "--help"});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.out.starts_with("Connect\n\nUsage:\n  ketctl connect <server> <username> "
                                "<password> [flags]\n"));
  EXPECT_TRUE(o.ran.empty());
}

// Words before the command are scanned before any help option exists, so an
// option there takes the next word as its value, and the root handles it.
TEST(CliExecute, OptionBeforeCommandStaysWithTheRoot) {
  Outcome o = RunTree({"-h", "status"});
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(o.out.starts_with("Root of the test tree\n\nUsage:\n  ketctl [command]\n"));
  EXPECT_TRUE(o.ran.empty());

  // --bogus is taken to have the value status, so no command word remains, and the root's own
  // parsing then rejects the option.
  o = RunTree({"--bogus", "status"});
  EXPECT_EQ(o.error, "unknown flag: --bogus");
  EXPECT_TRUE(o.err.starts_with("Error: unknown flag: --bogus\nUsage:\n  ketctl [command]\n"));

  // Now stat is the first command word, and Find refuses it before any option is parsed.
  o = RunTree({"--bogus", "status", "stat"});
  EXPECT_TRUE(o.error.starts_with("unknown command \"stat\" for \"ketctl\"")) << o.error;

  // An empty word names no command: the root shows its help.
  o = RunTree({""});
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(o.out.starts_with("Root of the test tree\n\n"));
}

TEST(CliExecute, BodyErrorGetsUsage) {
  const Outcome o = RunTree({"daemon", "x"});
  EXPECT_EQ(o.error, "daemon: boom");
  EXPECT_EQ(o.err,
            "Error: daemon: boom\n"
            "Usage:\n"
            "  ketctl daemon [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for daemon\n"
            "\n");
}

TEST(CliExecute, HelpCommand) {
  // The topic list goes to io.err, yet the command succeeds. x`y contains a back quote and so
  // appears in double quotes.
  Outcome o = RunTree({"help", "bogus", "x`y"});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("Unknown help topic [`bogus` \"x`y\"]\nUsage:\n  ketctl [command]\n"))
      << o.err;
  // No empty line follows here: the help body writes the usage text as it is.
  EXPECT_TRUE(o.err.ends_with("for more information about a command.\n"));

  o = RunTree({"help", "help"});
  EXPECT_EQ(o.out,
            "Help provides help for any command in the application.\n"
            "Simply type ketctl help [path to command] for full details.\n"
            "\n"
            "Usage:\n"
            "  ketctl help [command] [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for help\n");

  // Extra words after a command with an argument rule are not looked at.
  o = RunTree({"help", "connect", "x"});
  EXPECT_TRUE(o.out.starts_with("Connect\n\nUsage:\n  ketctl connect")) << o.out;

  o = RunTree({"help", "completion", "zsh"});
  EXPECT_TRUE(o.out.starts_with("Generate the autocompletion script for zsh\n\n")) << o.out;
}

TEST(CliExecute, CompletionCommands) {
  Outcome o = RunTree({"completion"});
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(o.out.starts_with("Generate the autocompletion script for the specified shell\n\n"
                                "Usage:\n  ketctl completion [command]\n"));

  o = RunTree({"completion", "bash", "extra"});
  EXPECT_EQ(o.error, "unknown command \"extra\" for \"ketctl completion bash\"");

  o = RunTree({"completion", "fish", "--no-descriptions"});
  EXPECT_EQ(o.error, "");
  EXPECT_NE(o.out.find("__completeNoDesc"), std::string::npos);
  o = RunTree({"completion", "fish"});
  EXPECT_EQ(o.out.find("__completeNoDesc"), std::string::npos);
  // The blank after the name tells __complete apart from __completeNoDesc.
  EXPECT_NE(o.out.find("__complete "), std::string::npos);
}

TEST(CliExecute, CompletionRequestTakesRawWords) {
  Outcome o = RunTree({"__complete", "status", "-"});
  EXPECT_EQ(o.error, "");
  // RunTree declares no options on status, so both lines stem from the help option.
  EXPECT_EQ(o.out, "--help\thelp for status\n-h\thelp for status\n");
  o = RunTree({"__completeNoDesc", "d"});
  EXPECT_EQ(o.out, "disconnect\ndaemon\n");
}

TEST(CliUsage, OptionColumnFollowsTheLongestOption) {
  Command root("tool", "Tool");
  Command& sub = root.Add(std::make_unique<Command>(
      "sub", "Sub", [](const std::vector<std::string>&) -> base::Status { return {}; }));
  sub.AddBoolFlag("a-rather-long-option", 0, "long one");
  sub.AddBoolFlag("verbose", 'v', "talk more");
  // The longest head, six blanks plus --a-rather-long-option, is 28 wide, so descriptions start
  // after 31 characters; -h, --help with its two blanks is 12 wide and gets 16 more. Lines are
  // sorted by name, which puts help, added last by UsageText, in the middle.
  EXPECT_EQ(sub.UsageText(),
            "Usage:\n"
            "  tool sub [flags]\n"
            "\n"
            "Flags:\n"
            "      --a-rather-long-option   long one\n"
            "  -h, --help                   help for sub\n"
            "  -v, --verbose                talk more\n");
}

}  // namespace
}  // namespace ketctl::cli
