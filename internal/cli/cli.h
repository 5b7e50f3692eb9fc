// The command tree and its parser. A program declares its commands (use
// line, short description, argument rule, body) and hands the command line
// to Execute, which adds the built-in `help` and `completion` commands, finds
// the command, parses its options, checks the argument count and runs the
// body. Help, usage and error texts follow the wording users of Go command
// line tools know, byte for byte, because scripts and users match on them.
//
// Ownership: a Command owns its subcommands; the tree lives as long as the
// root. Nothing here keeps global state.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ketctl::cli {

// Where the parser writes its own texts (help, usage, errors, completion
// scripts). Bodies of the program's commands write wherever they like.
struct Output {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

using Body = std::function<base::Status(const std::vector<std::string>& args)>;

// How many positional arguments a command accepts.
struct ArgRule {
  enum class Kind { kAny, kExact, kNone };
  Kind kind = Kind::kAny;
  int count = 0;

  static ArgRule Any() { return {}; }
  static ArgRule Exact(int n) { return {Kind::kExact, n}; }
  // No positional argument at all; the first one is reported as an unknown
  // command of this command.
  static ArgRule None() { return {Kind::kNone, 0}; }
};

// A boolean option. Only booleans exist in this program: `--name` sets it,
// `--name=false` clears it.
struct Flag {
  std::string name;
  char shorthand = 0;  // 0: none
  std::string usage;
  bool value = false;
};

class Command {
 public:
  Command(std::string use, std::string short_desc, Body body = {},
          ArgRule args = ArgRule::Any());
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The first word of the use line.
  std::string Name() const;
  // Names from the root down to this command, joined by blanks.
  std::string Path() const;
  const std::string& Use() const { return use_; }
  const std::string& Short() const { return short_; }
  const std::string& Long() const { return long_; }
  void SetLong(std::string text) { long_ = std::move(text); }

  bool Runnable() const { return static_cast<bool>(body_); }
  const Body& body() const { return body_; }
  void SetBody(Body body) { body_ = std::move(body); }
  const ArgRule& args() const { return args_; }

  // A hidden command is never listed, suggested nor completed.
  bool hidden() const { return hidden_; }
  void SetHidden(bool h) { hidden_ = h; }
  // With raw arguments nothing is parsed as an option: every word after the
  // command's name reaches the body.
  bool raw_args() const { return raw_args_; }
  void SetRawArgs(bool r) { raw_args_ = r; }

  // Adds a subcommand and returns it.
  Command& Add(std::unique_ptr<Command> child);
  // Subcommands in the order they were added.
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  Command* Parent() const { return parent_; }
  Command* FindChild(std::string_view name) const;
  bool HasAvailableChildren() const;
  // Listed in help and offered as a suggestion or a completion.
  bool Available() const;

  void AddBoolFlag(std::string name, char shorthand, std::string usage);
  // The option's value after parsing; false when there is no such option.
  bool FlagValue(std::string_view name) const;
  Flag* FindFlag(std::string_view name);
  Flag* FindShorthand(char c);
  const std::vector<Flag>& Flags() const { return flags_; }
  // Declares `-h, --help` unless present already. Execute does this for the
  // command it runs; until then words before the command are scanned as if
  // the command had no help option.
  void EnsureHelpFlag();

  // The command's help: long (else short) description, an empty line and
  // the usage block.
  std::string HelpText();
  // "Usage:" and the sections that apply, ending with a line feed.
  std::string UsageText();

 private:
  std::string use_;
  std::string short_;
  std::string long_;
  Body body_;
  ArgRule args_;
  bool hidden_ = false;
  bool raw_args_ = false;
  std::vector<Flag> flags_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
};

// Runs the command line (the arguments after the program's name) against
// the tree under root. Adds `help`, `completion` and the hidden completion
// request commands to root first (once). Returns the parser's error or the
// body's; the "Error: ..." line and usage block have already been written to
// io.err by then, and the caller writes the message once more and exits 1.
base::Status Execute(Command& root, std::span<const std::string> args, const Output& io = {});

// Levenshtein distance of the two texts, ASCII letters compared without case.
int EditDistance(std::string_view a, std::string_view b);

// The completion script for bash, zsh, fish or powershell; empty for any
// other shell. The script asks the program itself for candidates through
// the hidden `__complete` (or `__completeNoDesc`) command.
std::string CompletionScript(const Command& root, std::string_view shell, bool descriptions);

// Candidates for the last word of words (the words after the program's name,
// the last one being the word under the cursor), one per element, as
// "name" or "name\tdescription".
std::vector<std::string> CompletionCandidates(Command& root, std::span<const std::string> words,
                                              bool descriptions);

}  // namespace ketctl::cli
