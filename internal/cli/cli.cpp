#include "internal/cli/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/base/secret.h"
#include "internal/base/text.h"

namespace ketctl::cli {

namespace {

constexpr std::size_t kMinNamePadding = 11;

// Drops trailing Unicode white space.
std::string_view TrimRightSpace(std::string_view s) {
  // Scans forward because runes vary in length: end moves past each rune that is not white space,
  // so "a b  " leaves it at 3 and a text of blanks only at 0.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    const char32_t r = base::DecodeRune(s, i, &len);
    i += len;
    if (!base::IsSpace(r)) end = i;
  }
  return s.substr(0, end);
}

void Write(std::FILE* f, std::string_view s) {
  // Failures to write (a closed pipe) are not the command's failure.
  if (!s.empty()) (void)std::fwrite(s.data(), 1, s.size(), f);
}

bool IsLongFlag(std::string_view s) { return s.size() >= 2 && s.substr(0, 2) == "--"; }

// True when the word names a boolean option of cmd, so that no value follows
// it. Unknown options are assumed to take the next word as their value.
bool TakesNoValueLong(Command& cmd, std::string_view name) {
  return cmd.FindFlag(name) != nullptr;
}
bool TakesNoValueShort(Command& cmd, std::string_view shorthands) {
  return shorthands.size() == 1 && cmd.FindShorthand(shorthands[0]) != nullptr;
}

// Does word (an option, alone in its argument) swallow the next argument?
bool SwallowsNext(Command& cmd, std::string_view s) {
  if (s.find('=') != std::string_view::npos) return false;
  // Callers test for "--" first: here it would count as a long option with an empty name and
  // swallow a word.
  if (IsLongFlag(s)) return !TakesNoValueLong(cmd, s.substr(2));
  return s.size() == 2 && s[0] == '-' && !TakesNoValueShort(cmd, s.substr(1));
}

// Copies of the arguments: any of them may be a password (connect's third),
// so their storage, the strings' own included, is wiped as it goes.
using Args = std::vector<std::string, base::WipingAllocator<std::string>>;

// The words of args that are not options or option values, up to "--".
std::vector<std::string_view> StripFlags(Command& cmd, std::span<const std::string> args) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i++];
    if (s == "--") break;
    if (SwallowsNext(cmd, s)) {
      if (args.size() - i <= 1) break;
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

// Drops the first occurrence of x as a command word from args.
void DropFirst(Command& cmd, Args& args, std::string_view x) {
  for (std::size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    if (s == "--") break;
    if (SwallowsNext(cmd, s)) {
      ++pos;
      continue;
    }
    if (!s.empty() && s[0] == '-') continue;
    if (s == x) {
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(pos));
      break;
    }
  }
}

std::string Suggestions(const Command& root, std::string_view word) {
  const std::string lower = base::ToLowerASCII(word);
  std::string out;
  for (const auto& child : root.Children()) {
    if (!child->Available()) continue;
    const std::string name = child->Name();
    // Two edits catch typing slips (demon, daemon); the prefix test catches short beginnings such
    // as d for disconnect, which is far more than two edits away.
    if (EditDistance(word, name) <= 2 || base::HasPrefix(base::ToLowerASCII(name), lower)) {
      out += fmt::format("\t{}\n", name);
    }
  }
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

struct Found {
  Command* cmd;
  Args args;
  std::optional<base::Error> err;
};

// Walks down the tree by the command words of args.
Found Find(Command& root, std::span<const std::string> args) {
  Command* cmd = &root;
  Args rest(args.begin(), args.end());
  for (;;) {
    const std::vector<std::string_view> words = StripFlags(*cmd, rest);
    if (words.empty()) break;
    Command* next = cmd->FindChild(words[0]);
    if (next == nullptr) break;
    DropFirst(*cmd, rest, std::string(words[0]));
    cmd = next;
  }
  Found found{cmd, std::move(rest), std::nullopt};
  // A command that takes any arguments but has subcommands refuses, at the
  // root, a first word that names none of them.
  if (cmd->args().kind == ArgRule::Kind::kAny && !cmd->Children().empty() &&
      cmd->Parent() == nullptr) {
    const std::vector<std::string_view> words = StripFlags(*cmd, found.args);
    if (!words.empty()) {
      found.err = base::Error(fmt::format("unknown command {} for {}{}", base::Quote(words[0]),
                                          base::Quote(cmd->Path()),
                                          Suggestions(*cmd, words[0])));
    }
  }
  return found;
}

bool ParseBool(std::string_view s, bool* v) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, s) != std::end(kTrue)) {
    *v = true;
    return true;
  }
  if (std::ranges::find(kFalse, s) != std::end(kFalse)) {
    *v = false;
    return true;
  }
  return false;
}

base::Status SetFlag(Flag& f, std::string_view value) {
  bool v = false;
  if (!ParseBool(value, &v)) {
    const std::string flag_name =
        f.shorthand != 0 ? fmt::format("-{}, --{}", f.shorthand, f.name) : "--" + f.name;
    return base::Fail(fmt::format("invalid argument {} for {} flag: strconv.ParseBool: parsing {}: "
                                  "invalid syntax",
                                  base::Quote(value), base::Quote(flag_name), base::Quote(value)));
  }
  f.value = v;
  return {};
}

// A byte as a quoted character literal: 'x', '\n' or '\x01', bytes from
// 0x80 up read as the code points U+0080..U+00FF.
std::string QuoteChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Both quote characters are settled before Quote is used, because inside single quotes it is the
  // single one that needs the backslash.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (u >= 0x80) {
    // U+0080 to U+00A0 are control characters and the no-break space, and U+00AD is the soft
    // hyphen; none shows as a plain visible character, so they are escaped.
    if (u <= 0xA0 || u == 0xAD) return fmt::format("'\\u{:04x}'", u);
    std::string s = "'";
    base::AppendRune(s, u);
    return s + "'";
  }
  // The escape inside Quote's double quotes, between single quotes (built by
  // appending: g++ 12 at -O3 misreads "'" + substr as an overlapping copy).
  const std::string q = base::Quote(std::string(1, c));
  std::string out = "'";
  // Cuts off the quotes at both ends: for a line feed q is the four characters "\n" and the middle
  // two are copied.
  out.append(q, 1, q.size() - 2);
  out += '\'';
  return out;
}

// Parses options out of args; gives back the positional arguments.
base::Result<Args> ParseFlags(Command& cmd, std::span<const std::string> args) {
  Args positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      break;
    }
    if (s[1] == '-') {
      const std::string_view body = std::string_view(s).substr(2);
      if (body.empty() || body[0] == '-' || body[0] == '=') {
        return base::Fail(fmt::format("bad flag syntax: {}", s));
      }
      const std::size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      Flag* f = cmd.FindFlag(name);
      if (f == nullptr) return base::Fail(fmt::format("unknown flag: --{}", name));
      auto st = SetFlag(*f, eq == std::string_view::npos ? "true" : body.substr(eq + 1));
      if (!st) return base::Fail(st.error());
      continue;
    }
    std::string_view shorts = std::string_view(s).substr(1);
    while (!shorts.empty()) {
      const char c = shorts[0];
      Flag* f = cmd.FindShorthand(c);
      if (f == nullptr) {
        return base::Fail(fmt::format("unknown shorthand flag: {} in -{}", QuoteChar(c), shorts));
      }
      std::string_view value = "true";
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        shorts = {};
      } else {
        shorts.remove_prefix(1);
      }
      auto st = SetFlag(*f, value);
      if (!st) return base::Fail(st.error());
    }
  }
  return positional;
}

base::Status CheckArgs(const Command& cmd, const std::vector<std::string>& args) {
  switch (cmd.args().kind) {
    case ArgRule::Kind::kAny:
      return {};
    case ArgRule::Kind::kExact:
      if (static_cast<int>(args.size()) != cmd.args().count) {
        return base::Fail(
            fmt::format("accepts {} arg(s), received {}", cmd.args().count, args.size()));
      }
      return {};
    case ArgRule::Kind::kNone:
      if (!args.empty()) {
        return base::Fail(fmt::format("unknown command {} for {}", base::Quote(args[0]),
                                      base::Quote(cmd.Path())));
      }
      return {};
  }
  return {};
}

// A list of texts in brackets, each in back quotes ([`a` `b`]), or in
// double quotes (base::Quote) where back quotes cannot hold the text.
std::string QuoteTopics(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    const std::string& a = args[i];
    bool backquote = true;
    for (std::size_t j = 0; j < a.size();) {
      std::size_t len = 1;
      const char32_t r = base::DecodeRune(a, j, &len);
      if ((r == base::kRuneError && len == 1) || r == U'`' || r == 0xFEFF ||
          (r < 0x20 && r != U'\t') || r == 0x7F) {
        backquote = false;
        break;
      }
      j += len;
    }
    out += backquote ? "`" + a + "`" : base::Quote(a);
  }
  return out + "]";
}

void ReportError(const Output& io, const base::Error& err) {
  Write(io.err, fmt::format("Error: {}\n", err.message()));
}

// args is emptied (wiped) before the body runs: the body holds the only
// copy of what it was given while it runs, which may be for the whole
// life of a tunnel.
base::Status Run(Command& cmd, Args args, const Output& io) {
  Args parsed_args;
  if (cmd.raw_args()) {
    parsed_args.assign(args.begin(), args.end());
  } else {
    cmd.EnsureHelpFlag();
    auto parsed = ParseFlags(cmd, args);
    if (!parsed) {
      ReportError(io, parsed.error());
      Write(io.err, cmd.UsageText() + "\n");
      return base::Fail(parsed.error());
    }
    if (cmd.FlagValue("help") || !cmd.Runnable()) {
      Write(io.out, cmd.HelpText());
      return {};
    }
    parsed_args = std::move(*parsed);
  }
  // The body's own vector, sized once so that it never moves its strings,
  // and wiped when the body is done with it.
  std::vector<std::string> positional;
  struct WipeOnExit {
    std::vector<std::string>& args;
    ~WipeOnExit() {
      for (std::string& a : args) base::Wipe(a);
    }
  } wipe{positional};
  positional.reserve(parsed_args.size());
  for (const std::string& a : parsed_args) positional.push_back(a);
  parsed_args.clear();
  args.clear();
  base::Status st = CheckArgs(cmd, positional);
  if (st) st = cmd.body()(positional);
  if (!st) {
    ReportError(io, st.error());
    Write(io.err, cmd.UsageText() + "\n");
  }
  return st;
}

void AddBuiltins(Command& root, const Output& io) {
  // A help command marks the built-ins as added, so a second Execute on the same root adds
  // nothing. A program that declares its own help gets no completion commands either.
  if (root.FindChild("help") != nullptr) return;

  // Commands can be neither copied nor moved, so the bodies can keep a plain pointer to the root
  // that owns them. io is copied, but its streams must stay open while the bodies can run.
  Command* rootp = &root;
  auto help = std::make_unique<Command>(
      "help [command]", "Help about any command",
      [rootp, io](const std::vector<std::string>& args) -> base::Status {
        // Find gets only the words after help. An unknown topic goes to io.err and still counts as
        // success; with no words Find stays at the root, whose help is shown.
        Found found = Find(*rootp, args);
        if (found.err) {
          Write(io.err, fmt::format("Unknown help topic {}\n", QuoteTopics(args)));
          Write(io.err, rootp->UsageText());
          return {};
        }
        found.cmd->EnsureHelpFlag();
        Write(io.out, found.cmd->HelpText());
        return {};
      });
  help->SetLong("Help provides help for any command in the application.\nSimply type " +
                root.Name() + " help [path to command] for full details.");
  root.Add(std::move(help));

  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell", Body{},
      ArgRule::None());
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    auto sub = std::make_unique<Command>(
        shell, fmt::format("Generate the autocompletion script for {}", shell), Body{},
        ArgRule::None());
    // The body needs its own command's option, so it is set once the command exists. Moving the
    // unique_ptr into completion leaves the object where it is, and subp stays valid.
    Command* subp = sub.get();
    std::string name = shell;
    sub->AddBoolFlag("no-descriptions", 0, "disable completion descriptions");
    sub->SetBody([rootp, subp, name, io](const std::vector<std::string>&) -> base::Status {
      Write(io.out, CompletionScript(*rootp, name, !subp->FlagValue("no-descriptions")));
      return {};
    });
    completion->Add(std::move(sub));
  }
  root.Add(std::move(completion));

  for (const bool desc : {true, false}) {
    auto req = std::make_unique<Command>(
        desc ? "__complete" : "__completeNoDesc",
        "Request shell completion choices for the specified command line",
        [rootp, io, desc](const std::vector<std::string>& args) -> base::Status {
          std::vector<std::string> words = args;
          if (words.empty()) words.emplace_back();
          for (const std::string& c : CompletionCandidates(*rootp, words, desc)) {
            Write(io.out, c + "\n");
          }
          return {};
        });
    req->SetHidden(true);
    // Without this, a typed --help would make Run print the help of __complete instead of passing
    // the word on.
    req->SetRawArgs(true);
    root.Add(std::move(req));
  }
}

}  // namespace

Command::Command(std::string use, std::string short_desc, Body body, ArgRule args)
    : use_(std::move(use)), short_(std::move(short_desc)), body_(std::move(body)), args_(args) {}

std::string Command::Name() const {
  const std::size_t sp = use_.find(' ');
  return use_.substr(0, sp);
}

std::string Command::Path() const {
  return parent_ == nullptr ? Name() : parent_->Path() + " " + Name();
}

Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// Finds hidden commands too, which is how the completion requests are reached; the first added
// wins among equal names.
Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

bool Command::HasAvailableChildren() const {
  return std::ranges::any_of(children_, [](const auto& c) { return c->Available(); });
}

// Calls HasAvailableChildren, which calls back here one level down, so a command without a body is
// available only when one of its children is.
bool Command::Available() const {
  if (hidden_) return false;
  // The help command is listed but never suggested.
  if (parent_ != nullptr && Name() == "help" && parent_->Parent() == nullptr) return false;
  return Runnable() || HasAvailableChildren();
}

void Command::AddBoolFlag(std::string name, char shorthand, std::string usage) {
  flags_.push_back(Flag{std::move(name), shorthand, std::move(usage), false});
}

bool Command::FlagValue(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return f.value;
  }
  return false;
}

Flag* Command::FindFlag(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Flag* Command::FindShorthand(char c) {
  for (Flag& f : flags_) {
    // The test for 0 keeps a NUL byte in a word from matching options that have no shorthand.
    if (f.shorthand != 0 && f.shorthand == c) return &f;
  }
  return nullptr;
}

void Command::EnsureHelpFlag() {
  if (FindFlag("help") == nullptr) AddBoolFlag("help", 'h', "help for " + Name());
}

std::string Command::UsageText() {
  EnsureHelpFlag();
  const bool has_children = HasAvailableChildren();
  std::string s = "Usage:";
  if (Runnable()) {
    std::string line = parent_ == nullptr ? use_ : parent_->Path() + " " + use_;
    if (!flags_.empty() && line.find("[flags]") == std::string::npos) line += " [flags]";
    s += "\n  " + line;
  }
  if (has_children) s += "\n  " + Path() + " [command]";
  if (has_children) {
    std::size_t pad = kMinNamePadding;
    for (const auto& c : children_) {
      if (!c->hidden()) pad = std::max(pad, c->Name().size());
    }
    std::vector<const Command*> listed;
    for (const auto& c : children_) {
      if (c->Available() || (!c->hidden() && c->Name() == "help")) listed.push_back(c.get());
    }
    std::ranges::stable_sort(listed, {}, [](const Command* c) { return c->Name(); });
    s += "\n\nAvailable Commands:";
    for (const Command* c : listed) {
      s += fmt::format("\n  {:<{}} {}", c->Name(), pad, c->Short());
    }
  }
  if (!flags_.empty()) {
    std::vector<const Flag*> sorted;
    for (const Flag& f : flags_) sorted.push_back(&f);
    std::ranges::stable_sort(sorted, {}, [](const Flag* f) { return f->name; });
    // The description column starts three blanks after the longest option.
    std::vector<std::string> heads;
    std::size_t width = 0;
    for (const Flag* f : sorted) {
      // Both forms are 8 characters long up to the name, so the names line up.
      heads.push_back(f->shorthand != 0 ? fmt::format("  -{}, --{}", f->shorthand, f->name)
                                        : fmt::format("      --{}", f->name));
      width = std::max(width, heads.back().size());
    }
    std::string block;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      block += fmt::format("{:<{}}   {}\n", heads[i], width, sorted[i]->usage);
    }
    s += "\n\nFlags:\n";
    s += TrimRightSpace(block);
  }
  if (has_children) {
    s += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                     Path());
  }
  s += "\n";
  return s;
}

std::string Command::HelpText() {
  std::string s;
  const std::string_view text = TrimRightSpace(long_.empty() ? short_ : long_);
  if (!text.empty()) {
    s.append(text);
    s += "\n\n";
  }
  if (Runnable() || !children_.empty()) s += UsageText();
  return s;
}

int EditDistance(std::string_view a, std::string_view b) {
  const std::string x = base::ToLowerASCII(a);
  const std::string y = base::ToLowerASCII(b);
  // Keeps one row of the table: after round i, row[j] is the distance between the first i bytes of
  // x and the first j of y.
  std::vector<int> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= x.size(); ++i) {
    // diag holds row[j - 1] from the round before, which the loop has already overwritten. For ab
    // and b: the row starts 0 1, becomes 1 1 after a, and on b the match takes diag 1 at no cost,
    // giving 1.
    int diag = row[0];
    row[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const int up = row[j];
      const int cost = x[i - 1] == y[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[y.size()];
}

base::Status Execute(Command& root, std::span<const std::string> args, const Output& io) {
  AddBuiltins(root, io);
  Found found = Find(root, args);
  if (found.err) {
    ReportError(io, *found.err);
    Write(io.err, fmt::format("Run '{} --help' for usage.\n", found.cmd->Path()));
    return base::Fail(*found.err);
  }
  return Run(*found.cmd, std::move(found.args), io);
}

}  // namespace ketctl::cli
