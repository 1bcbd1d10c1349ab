/*
 * Produces shell completion. CompletionScript fills one of four script templates with the program
 * name. Each script calls the hidden __complete command, whose raw handler passes the words to
 * CompletionOutput. CompletionOutput replays the words before the cursor as dispatch does,
 * tracking the command, its visible flags, a pending flag value and the positionals. It then
 * offers flag values, flag names, help targets, child commands or argument values for the word
 * under the cursor. A final directive line closes the output, and its bits tell the scripts
 * whether to add a space and whether to fall back to file names.
 */
#include <algorithm>
#include <optional>
#include <ostream>

#include "cli/command.hpp"
#include "platform/term.hpp"

namespace lumora::cli {
namespace {

// Completion directives, a bit set shared with the scripts.
constexpr int kDirectiveDefault = 0;  // the shell may offer file names
// Read by the bash and zsh scripts; the fish and PowerShell scripts test only bit 4.
constexpr int kDirectiveNoSpace = 2;  // no space after the candidate: it goes on
constexpr int kDirectiveNoFiles = 4;  // the shell must not offer file names

// @P@ is replaced by the program name and @F@ by its function-safe form. The script joins words
// that readline split at "=". It strips the "key=" part from candidates, because CompletionOutput
// prefixes values with the whole "--flag=" lead. It offers file names only when there are no
// candidates and bit 4 is clear.
constexpr std::string_view kBashScript = R"SH(# bash completion for @P@
#
# Load in the current shell:   source <(@P@ completion bash)
# Load for every new session:  @P@ completion bash > /etc/bash_completion.d/@P@

__@F@_complete() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local out line directive=0 strip="" i
    local -a words=()
    COMPREPLY=()
    # readline splits key=value at "=": put such words back together.
    for (( i = 1; i <= COMP_CWORD; i++ )); do
        if (( ${#words[@]} )) && [[ ${COMP_WORDS[i]} == "=" || ${words[-1]} == *= ]]; then
            words[-1]+="${COMP_WORDS[i]}"
        else
            words+=("${COMP_WORDS[i]}")
        fi
    done
    (( ${#words[@]} )) || words=("")
    # The candidates replace only the part after the "=".
    [[ ${words[-1]} == *=* && $cur != *=* ]] && strip="${words[-1]%=*}="
    out=$(@P@ __complete "${words[@]}" 2>/dev/null) || return 0
    while IFS= read -r line; do
        case "$line" in
            :*) directive="${line#:}" ;;
            "") ;;
            *) line="${line%%$'\t'*}"; COMPREPLY+=("${line#"$strip"}") ;;
        esac
    done <<< "$out"
    (( directive & 2 )) && compopt -o nospace 2>/dev/null
    if (( ${#COMPREPLY[@]} == 0 && (directive & 4) == 0 )); then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    return 0
}

complete -F __@F@_complete @P@
)SH";

// Passes the words from the first argument up to the cursor. Colons in names are escaped because
// _describe splits name from description at a colon. Bit 2 adds -S '' so no suffix follows the
// candidate.
constexpr std::string_view kZshScript = R"SH(#compdef @P@
# zsh completion for @P@
#
# Load in the current shell:   source <(@P@ completion zsh)
# Load for every new session:  @P@ completion zsh > "${fpath[1]}/_@P@"
# (run "autoload -U compinit; compinit" once in ~/.zshrc if completion is off)

_@F@() {
    local -a candidates
    local out line name desc directive=0
    out=$(@P@ __complete "${(@)words[2,CURRENT]}" 2>/dev/null) || return 1
    for line in "${(@f)out}"; do
        if [[ $line == :* ]]; then
            directive=${line#:}
            continue
        fi
        [[ -z $line ]] && continue
        name=${line%%$'\t'*}
        # Without a description the entry has no colon: no dangling "--".
        if [[ $line == *$'\t'* ]]; then
            candidates+=("${name//:/\\:}:${line#*$'\t'}")
        else
            candidates+=("${name//:/\\:}")
        fi
    done
    if (( ${#candidates} )); then
        if (( directive & 2 )); then
            _describe -t values '@P@' candidates -S ''
        else
            _describe -t commands '@P@' candidates
        fi
    elif (( (directive & 4) == 0 )); then
        _files
    fi
}

if [[ "${funcstack[1]}" == "_@F@" ]]; then
    _@F@ "$@"
else
    compdef _@F@ @P@
fi
)SH";

// Drops the program token and adds the current token as the last word. The "name\tdescription"
// lines are echoed for fish to use directly, and path completion is the fallback.
constexpr std::string_view kFishScript = R"SH(# fish completion for @P@
#
# Load in the current shell:   @P@ completion fish | source
# Load for every new session:  @P@ completion fish > ~/.config/fish/completions/@P@.fish

function __@F@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -e tokens[1]
    set -l directive 0
    set -l found 0
    for line in (@P@ __complete $tokens "$current" 2>/dev/null)
        if string match -q -- ':*' "$line"
            set directive (string sub -s 2 -- "$line")
        else if test -n "$line"
            set found 1
            echo $line
        end
    end
    if test $found -eq 0; and test (math "bitand($directive, 4)") -eq 0
        __fish_complete_path "$current"
    end
end

complete -c @P@ -f -a '(__@F@_complete)'
)SH";

// Collects only the elements that start before the cursor. An empty word is passed as '""' on
// older PowerShell, which drops empty native arguments. When bit 4 forbids files and there is no
// result, one blank candidate is returned.
constexpr std::string_view kPowerShellScript = R"SH(# powershell completion for @P@
#
# Load in the current session:  @P@ completion powershell | Out-String | Invoke-Expression
# Load for every new session:   add the line above to your PowerShell profile ($PROFILE).

Register-ArgumentCompleter -CommandName '@P@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $words = @()
    foreach ($element in ($CommandAst.CommandElements | Select-Object -Skip 1)) {
        if ($element.Extent.StartOffset -ge $CursorPosition) { break }
        $words += $element.Extent.Text
    }
    if ($WordToComplete -eq '') {
        # Older PowerShell drops empty arguments of native commands.
        $legacy = $PSVersionTable.PSVersion -lt [version]'7.3' -or $PSNativeCommandArgumentPassing -eq 'Legacy'
        if ($legacy) { $words += '""' } else { $words += '' }
    }

    $directive = 0
    $results = @()
    foreach ($line in (& '@P@' __complete @words 2>$null)) {
        if ($line -like ':*') { $directive = [int]$line.Substring(1); continue }
        if ($line -eq '') { continue }
        $parts = $line -split "`t", 2
        $name = $parts[0]
        $desc = $name
        if ($parts.Count -gt 1 -and $parts[1] -ne '') { $desc = $parts[1] }
        $results += [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $desc)
    }
    if ($results.Count -eq 0 -and ($directive -band 4) -ne 0) {
        # An empty result keeps PowerShell from offering file names.
        return [System.Management.Automation.CompletionResult]::new(' ', ' ', 'ParameterValue', ' ')
    }
    $results
}
)SH";

// For program "my-app", @P@ becomes "my-app" and @F@ becomes "my_app". Any other '@', such as in
// "${words[@]}" or "@()", is copied unchanged.
std::string fillTemplate(std::string_view text, std::string_view program) {
  // Shell function names: the program name with characters other than
  // letters, digits and underscores replaced.
  std::string function_name;
  for (char c : program) {
    // Any byte outside ASCII letters and digits, including non-ASCII bytes, becomes '_'.
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    function_name += word ? c : '_';
  }
  std::string out;
  out.reserve(text.size() + 256);
  // Every run of the program fills the help texts, so copy between markers
  // in blocks rather than character by character.
  for (std::size_t i = 0; i < text.size();) {
    // find returns npos when no '@' is left; clamping it to the size makes the append copy the
    // rest.
    const std::size_t at = std::min(text.find('@', i), text.size());
    out.append(text, i, at - i);
    i = at;
    if (i >= text.size()) break;
    // The bound check ensures both characters after '@' exist before they are read.
    if (i + 2 < text.size() && text[i + 2] == '@' && (text[i + 1] == 'P' || text[i + 1] == 'F')) {
      out += text[i + 1] == 'P' ? std::string_view(program) : std::string_view(function_name);
      i += 3;
      continue;
    }
    // A lone '@' is copied, and the scan resumes at the next character.
    out += text[i++];
  }
  return out;
}

std::string firstLine(std::string_view text) {
  // Text without a newline is returned whole.
  return std::string(text.substr(0, text.find('\n')));
}

// A candidate without a description has no tab, which the zsh script tests for.
void addCandidate(std::string& out, std::string_view name, std::string_view description) {
  out += name;
  if (!description.empty()) {
    out += '\t';
    out += firstLine(description);
  }
  out += '\n';
}

// Children a user may complete: the available ones and `help`.
void addChildCandidates(std::string& out, const Command& command, std::string_view prefix) {
  for (Command* child : command.Children()) {
    // help is not IsAvailable below the root, so it is let through here; hidden children never
    // are.
    if (child->Hidden() || !(child->IsAvailable() || child->Name() == "help")) continue;
    // The prefix match is case-sensitive, unlike SuggestionsFor.
    if (child->Name().starts_with(prefix)) addCandidate(out, child->Name(), child->Short());
  }
}

// Adds the completer's values that begin with `prefix`, each after `lead`;
// returns the directive bit for values that go on (ending in "=").
// Values come from outside (catalogues, the journal, installed skills) and
// reach the shell as they are. A name that a listing would show escaped
// (control and bidirectional characters, bytes that are not UTF-8) is left
// out, since its escaped form would not be the name; a description is
// escaped as a listing escapes it, on one line.
std::optional<std::string> shellCandidate(const std::string& value) {
  // The name is the part before the first tab, or the whole value when there is none.
  const std::size_t tab = value.find('\t');
  const std::string_view name = std::string_view(value).substr(0, tab);
  // A name is rejected when it holds a newline or when Printable would change it.
  if (name.find('\n') != std::string_view::npos || term::Printable(name) != name) {
    return std::nullopt;
  }
  // A value without a description passes through unchanged.
  if (tab == std::string::npos) return value;
  constexpr term::Escaping kOneLine{.keep_newline = false,
                                    .keep_tab = false,
                                    .letters = term::Escaping::Letters::kLineBreaks};
  return std::string(name) + "\t" +
         term::Printable(std::string_view(value).substr(tab + 1), kOneLine);
}

int addValueCandidates(std::string& out, const ValueCompleter& complete,
                       const std::vector<std::string>& positionals, std::string_view lead,
                       std::string_view prefix) {
  int directive = 0;
  // The completer gets the positionals and the typed prefix; its results are filtered by the
  // prefix again here.
  for (const std::string& value : complete({positionals, std::string(prefix)})) {
    if (!value.starts_with(prefix)) continue;
    const std::optional<std::string> candidate = shellCandidate(value);
    if (!candidate) continue;
    // The lead, such as "--model=", is prepended so each line is a whole shell word.
    out += std::string(lead) + *candidate + '\n';
    // Only the name part is tested: a value like "key=" sets the no-space bit so the user keeps
    // typing.
    if (value.substr(0, value.find('\t')).ends_with('=')) directive = kDirectiveNoSpace;
  }
  return directive;
}

void addFlagCandidates(std::string& out, Command& command, std::string_view prefix) {
  // Local flags, then inherited ones, all sorted by name.
  std::vector<const Flag*> flags = command.LocalFlags();
  for (const Flag* flag : command.InheritedFlags()) flags.push_back(flag);
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* flag : flags) {
    std::string long_form = "--" + flag->name;
    if (long_form.starts_with(prefix)) addCandidate(out, long_form, flag->usage);
    // Prefix "-" offers both "--help" and "-h"; prefix "--h" offers only "--help".
    if (flag->shorthand != 0 && !prefix.starts_with("--")) {
      std::string short_form = std::string("-") + flag->shorthand;
      if (short_form.starts_with(prefix)) addCandidate(out, short_form, flag->usage);
    }
  }
}

// The long help of `completion <shell>`.
std::string shellLong(std::string_view shell, std::string_view program) {
  // Appended to the bash, zsh and fish texts; the PowerShell branch returns without it.
  constexpr std::string_view kReload =
      "\n\nYou will need to start a new shell for this setting to take effect.";
  std::string_view text;
  if (shell == "bash") {
    text =
        "Generate the autocompletion script for the bash shell.\n\n"
        "To load completions in your current shell session:\n\n"
        "\tsource <(@P@ completion bash)\n\n"
        "To load completions for every new session, execute once:\n\n"
        "\t@P@ completion bash > /etc/bash_completion.d/@P@";
  } else if (shell == "zsh") {
    text =
        "Generate the autocompletion script for the zsh shell.\n\n"
        "If shell completion is not already enabled in your environment you will need\n"
        "to enable it.  You can execute the following once:\n\n"
        "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n\n"
        "To load completions in your current shell session:\n\n"
        "\tsource <(@P@ completion zsh)\n\n"
        "To load completions for every new session, execute once:\n\n"
        "\t@P@ completion zsh > \"${fpath[1]}/_@P@\"";
  } else if (shell == "fish") {
    text =
        "Generate the autocompletion script for the fish shell.\n\n"
        "To load completions in your current shell session:\n\n"
        "\t@P@ completion fish | source\n\n"
        "To load completions for every new session, execute once:\n\n"
        "\t@P@ completion fish > ~/.config/fish/completions/@P@.fish";
  } else {
    // Any shell other than the first three gets the PowerShell text.
    return fillTemplate(
        "Generate the autocompletion script for powershell.\n\n"
        "To load completions in your current shell session:\n\n"
        "\t@P@ completion powershell | Out-String | Invoke-Expression\n\n"
        "To load completions for every new session, add the output of the above command\n"
        "to your powershell profile.",
        program);
  }
  return fillTemplate(text, program) + std::string(kReload);
}

}  // namespace

std::string CompletionScript(std::string_view shell, std::string_view program) {
  if (shell == "bash") return fillTemplate(kBashScript, program);
  if (shell == "zsh") return fillTemplate(kZshScript, program);
  if (shell == "fish") return fillTemplate(kFishScript, program);
  if (shell == "powershell") return fillTemplate(kPowerShellScript, program);
  // An unknown shell yields an empty string, so the shell handlers print nothing for it.
  return {};
}

std::string CompletionOutput(Command& root, const std::vector<std::string>& words) {
  std::string out;
  // The last word is the one under the cursor; only the words before it are replayed. With no
  // words, current is empty and nothing is replayed.
  const std::string current = words.empty() ? std::string() : words.back();
  const std::size_t before = words.empty() ? 0 : words.size() - 1;

  Command* command = &root;
  FlagScope scope = command->VisibleFlags();
  std::vector<std::string> positionals;
  bool after_dashes = false;
  bool value_pending = false;  // the word under the cursor is a flag's value
  const Flag* pending_flag = nullptr;
  for (std::size_t i = 0; i < before; ++i) {
    const std::string& word = words[i];
    // Skips the word that is the value of the previous flag.
    if (value_pending) {
      value_pending = false;
      continue;
    }
    // After "--", every word is a positional: no flags and no commands.
    if (!after_dashes && word == "--") {
      after_dashes = true;
      continue;
    }
    // A lone "-" is not a flag and falls through to positional handling.
    if (!after_dashes && word.size() >= 2 && word[0] == '-') {
      if (word[1] == '-') {
        // "--flag=value" carries its value, so nothing is pending.
        if (word.find('=') == std::string::npos) {
          const Flag* flag = FindFlag(scope, std::string_view(word).substr(2));
          // Unlike Dispatcher::consumesNextWord, an unknown long flag is not taken to consume the
          // next word.
          value_pending = flag != nullptr && flag->kind != FlagKind::kBool;
          pending_flag = flag;
        }
      } else {
        // Walks grouped shorthands. With bool v and string m, "-vm" leaves m waiting for the next
        // word, while "-mfoo" holds its value inline.
        for (std::size_t k = 1; k < word.size(); ++k) {
          const Flag* flag = FindShorthand(scope, word[k]);
          // An unknown letter ends the walk, and no value is pending.
          if (flag == nullptr) break;
          if (flag->kind == FlagKind::kBool) continue;
          value_pending = k + 1 == word.size();
          pending_flag = flag;
          break;
        }
      }
      continue;
    }
    // As in dispatch, a word may name a child only before any positional. A hidden child is not
    // entered, so its name becomes a positional.
    if (positionals.empty() && !after_dashes) {
      Command* child = command->FindChild(word);
      if (child != nullptr && !child->Hidden()) {
        command = child;
        scope = command->VisibleFlags();
        continue;
      }
    }
    positionals.push_back(word);
  }

  // By default, runnable commands let the shell offer files and groups do not.
  int directive = command->Runnable() ? kDirectiveDefault : kDirectiveNoFiles;
  const auto equals = current.find('=');
  // The current word is a flag's value. Without a completer, the default lets the shell offer file
  // names.
  if (value_pending) {
    directive = kDirectiveDefault;
    if (pending_flag != nullptr && pending_flag->complete) {
      directive = kDirectiveNoFiles |
                  addValueCandidates(out, pending_flag->complete, positionals, "", current);
    }
  } else if (!after_dashes && current.starts_with("--") && equals != std::string::npos) {
    const Flag* flag = FindFlag(scope, std::string_view(current).substr(2, equals - 2));
    directive = kDirectiveNoFiles;
    if (flag != nullptr && flag->complete) {
      directive |= addValueCandidates(out, flag->complete, positionals,
                                      std::string_view(current).substr(0, equals + 1),
                                      std::string_view(current).substr(equals + 1));
    }
  } else if (!after_dashes && current.starts_with("-")) {
    // A dash word that contains '=' but is not a long flag gets no candidates.
    if (equals == std::string::npos) addFlagCandidates(out, *command, current);
    directive = kDirectiveNoFiles;
  } else if (command->Parent() == &root && command->Name() == "help") {
    // `help` completes the path of the command to explain.
    Command* target = &root;
    // Follows the positionals as a command path. An unknown name leaves target null, so nothing is
    // offered.
    for (const std::string& name : positionals) {
      target = target->FindChild(name);
      if (target == nullptr) break;
    }
    if (target != nullptr) addChildCandidates(out, *target, current);
    directive = kDirectiveNoFiles;
  } else if (positionals.empty() && command->HasAvailableChildren()) {
    addChildCandidates(out, *command, current);
    directive = kDirectiveNoFiles;
  } else if (positionals.empty() && command->ArgCompleter()) {
    directive = kDirectiveNoFiles |
                addValueCandidates(out, command->ArgCompleter(), positionals, "", current);
  }
  // The directive line always comes last, even when there are no candidates.
  out += ':' + std::to_string(directive) + '\n';
  return out;
}

void AddCompletionCommands(Command& root) {
  // Copied by value into the lambdas, which run after this function returns.
  const std::string program(root.Name());
  root.AddCommand(
      "completion", "Generate the autocompletion script for the specified shell",
      [program](Command& completion) {
        // The long texts are made only when a help text or a manual page shows them.
        completion.SetLongFrom([program] {
          return "Generate the autocompletion script for " + program +
                 " for the specified shell.\n"
                 "See each sub-command's help for details on how to use the "
                 "generated script.";
        });
        // The string literals have static storage, so the captured views stay valid in the
        // lambdas.
        for (std::string_view shell : {"bash", "zsh", "fish", "powershell"}) {
          Command& sub = completion.AddCommand(
              std::string(shell), "Generate the autocompletion script for " + std::string(shell));
          // The shell text is built only when a help text or manual page asks for it.
          sub.SetLongFrom([shell, program] { return shellLong(shell, program); });
          sub.SetHandler(
              [shell, program](Command& self, const std::vector<std::string>&) -> Status {
                self.Out() << CompletionScript(shell, program);
                return {};
              });
        }
      });
  // Raw, so words starting with '-' reach the handler unparsed. Hidden, so it is never listed,
  // suggested or completed. It holds the root by reference, so the root must outlive it.
  root.AddCommand("__complete [words...]", "Print completion candidates for the shell scripts",
                  [&root](Command& complete) {
                    complete.SetRawArgs(true);
                    complete.SetHandler(
                        [&root](Command& self, const std::vector<std::string>& words) -> Status {
                          self.Out() << CompletionOutput(root, words);
                          return {};
                        });
                  })
      .SetHidden(true);
}

}  // namespace lumora::cli
