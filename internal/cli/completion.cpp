// Shell completion. The scripts are thin: they hand the words typed so far
// to the program's hidden `__complete` command and offer what it prints, one
// candidate per line ("name" or "name<TAB>description"). The command tree
// stays the only place that knows what can be typed. No argument of this
// program is a file, so the scripts never fall back to file names.
#include <fmt/format.h>

#include <string>

#include "internal/base/text.h"
#include "internal/cli/cli.h"

namespace ketctl::cli {

namespace {

// Shell function names may not hold every character a program name can.
std::string Ident(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += ok ? c : '_';
  }
  return out;
}

// Bash has no place for descriptions; when several candidates are listed
// they are shown as "name  (description)", padded to one column. A single
// candidate is inserted as the bare name.
constexpr std::string_view kBash = R"SH(# bash completion for @PROG@
# Load it in the current shell with:  source <(@PROG@ completion bash)
# or save it as /etc/bash_completion.d/@PROG@.

__@ID@_complete() {
    (( COMP_CWORD > 0 )) || return 0
    local cur=${COMP_WORDS[COMP_CWORD]}
    local -a prior=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
    local out
    out=$("${COMP_WORDS[0]}" @REQ@ "${prior[@]}" "$cur" 2>/dev/null) || return 0
    COMPREPLY=()
    local -a names=() descs=()
    local line width=0
    while IFS= read -r line; do
        [[ -n $line ]] || continue
        if [[ $line == *$'\t'* ]]; then
            names+=("${line%%$'\t'*}")
            descs+=("${line#*$'\t'}")
        else
            names+=("$line")
            descs+=("")
        fi
        (( ${#names[-1]} > width )) && width=${#names[-1]}
    done <<<"$out"
    local i
    if (( ${#names[@]} < 2 )); then
        COMPREPLY=("${names[@]}")
        return 0
    fi
    for i in "${!names[@]}"; do
        if [[ -n ${descs[i]} ]]; then
            COMPREPLY+=("$(printf '%-*s  (%s)' "$width" "${names[i]}" "${descs[i]}")")
        else
            COMPREPLY+=("${names[i]}")
        fi
    done
    return 0
}

complete -F __@ID@_complete @PROG@
)SH";

constexpr std::string_view kZsh = R"SH(#compdef @PROG@
# zsh completion for @PROG@
# Load it in the current shell with:  source <(@PROG@ completion zsh)
# or save it as _@PROG@ in a directory of $fpath (compinit must be loaded).

_@ID@() {
    local -a lines cands
    local line name
    lines=("${(@f)$("${words[1]}" @REQ@ "${(@Q)words[2,CURRENT-1]}" "${(Q)words[CURRENT]}" 2>/dev/null)}")
    for line in "${lines[@]}"; do
        [[ -n $line ]] || continue
        name=${line%%$'\t'*}
        name=${name//:/\\:}
        if [[ $line == *$'\t'* ]]; then
            cands+=("$name:${line#*$'\t'}")
        else
            cands+=("$name")
        fi
    done
    (( ${#cands} )) || return 1
    _describe -t values '@PROG@' cands
}

if [[ ${funcstack[1]} == _@ID@ ]]; then
    _@ID@ "$@"
elif (( ${+functions[compdef]} )); then
    compdef _@ID@ @PROG@
fi
)SH";

// fish shows the "name<TAB>description" lines as they come.
constexpr std::string_view kFish = R"SH(# fish completion for @PROG@
# Load it in the current shell with:  @PROG@ completion fish | source
# or save it as ~/.config/fish/completions/@PROG@.fish.

function __@ID@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    $tokens[1] @REQ@ $tokens[2..-1] $current 2>/dev/null
end

complete -c @PROG@ -e
complete -c @PROG@ -f -a '(__@ID@_complete)'
)SH";

// Empty arguments reach native programs intact from PowerShell 7.3 on.
constexpr std::string_view kPowerShell = R"SH(# powershell completion for @PROG@
# Load it in the current shell with:
#   @PROG@ completion powershell | Out-String | Invoke-Expression
# or add that line to $PROFILE.

Register-ArgumentCompleter -Native -CommandName '@PROG@' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @($commandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $cursorPosition } |
        ForEach-Object { $_.ToString() })
    $program = $words[0]
    $last = $words.Count - 1
    if ($wordToComplete -ne '') { $last-- }
    $prior = @()
    if ($last -ge 1) { $prior = @($words[1..$last]) }
    & $program @REQ@ @prior $wordToComplete 2>$null | ForEach-Object {
        if ($_ -eq '') { return }
        $parts = $_ -split "`t", 2
        $name = $parts[0]
        $desc = if ($parts.Count -gt 1 -and $parts[1] -ne '') { $parts[1] } else { $name }
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $desc)
    }
}
)SH";

std::string Fill(std::string_view tmpl, const std::string& prog, bool descriptions) {
  std::string out(tmpl);
  const std::pair<std::string_view, std::string> subst[] = {
      {"@PROG@", prog},
      {"@ID@", Ident(prog)},
      {"@REQ@", descriptions ? "__complete" : "__completeNoDesc"},
  };
  for (const auto& [key, value] : subst) {
    for (std::size_t pos = out.find(key); pos != std::string::npos;
         pos = out.find(key, pos + value.size())) {
      out.replace(pos, key.size(), value);
    }
  }
  return out;
}

void Offer(std::vector<std::string>& out, const std::string& name, std::string_view desc,
           std::string_view prefix, bool descriptions) {
  if (!base::HasPrefix(name, prefix)) return;
  out.push_back(descriptions && !desc.empty() ? fmt::format("{}\t{}", name, desc) : name);
}

void OfferChildren(std::vector<std::string>& out, const Command& cmd, std::string_view prefix,
                   bool descriptions, bool with_help) {
  for (const auto& c : cmd.Children()) {
    if (c->hidden()) continue;
    const bool is_help = cmd.Parent() == nullptr && c->Name() == "help";
    if (!c->Available() && !(with_help && is_help)) continue;
    Offer(out, c->Name(), c->Short(), prefix, descriptions);
  }
}

}  // namespace

std::string CompletionScript(const Command& root, std::string_view shell, bool descriptions) {
  const std::string prog = root.Name();
  if (shell == "bash") return Fill(kBash, prog, descriptions);
  if (shell == "zsh") return Fill(kZsh, prog, descriptions);
  if (shell == "fish") return Fill(kFish, prog, descriptions);
  if (shell == "powershell") return Fill(kPowerShell, prog, descriptions);
  return {};
}

std::vector<std::string> CompletionCandidates(Command& root, std::span<const std::string> words,
                                              bool descriptions) {
  std::vector<std::string> out;
  if (words.empty()) return out;
  const std::string& cur = words.back();
  Command* cmd = &root;
  std::vector<std::string> positional;
  bool options_done = false;
  for (const std::string& w : words.first(words.size() - 1)) {
    if (!options_done && w == "--") {
      options_done = true;
      continue;
    }
    // Every option of this program is boolean: none takes the next word.
    if (!options_done && w.size() > 1 && w[0] == '-') continue;
    if (positional.empty()) {
      Command* next = cmd->FindChild(w);
      if (next != nullptr && !next->hidden()) {
        cmd = next;
        continue;
      }
    }
    positional.push_back(w);
  }

  const bool is_help = cmd->Parent() == &root && cmd->Name() == "help";
  if (!options_done && !cur.empty() && cur[0] == '-') {
    cmd->EnsureHelpFlag();
    for (const Flag& f : cmd->Flags()) {
      Offer(out, "--" + f.name, f.usage, cur, descriptions);
      if (f.shorthand != 0) Offer(out, std::string{'-', f.shorthand}, f.usage, cur, descriptions);
    }
    return out;
  }
  if (is_help) {
    // The words after `help` name a command path.
    Command* target = &root;
    for (const std::string& w : positional) {
      target = target->FindChild(w);
      if (target == nullptr || target->hidden()) return out;
    }
    OfferChildren(out, *target, cur, descriptions, false);
    return out;
  }
  if (positional.empty() && cmd->HasAvailableChildren()) {
    OfferChildren(out, *cmd, cur, descriptions, true);
  }
  return out;
}

}  // namespace ketctl::cli
