#include "terminal/shell.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <unordered_map>

#include "process/format.h"
#include "process/log.h"
#include "process/random.h"
#include "textproc/prompt.h"
#include "unicode/unicode.h"

namespace terminal {
namespace {

// The marker followed by a key of 16 letters from the system's random
// source: 64 bits that no program run in the shell is meant to print.
std::string newPromptMarker() {
  std::array<std::byte, 8> key;
  process::randomBytes(key);
  std::string marker(textproc::promptMarker);
  for (const auto byte : key) {
    const auto bits = std::to_integer<unsigned>(byte);
    marker += static_cast<char>('a' + (bits & 0xf));
    marker += static_cast<char>('a' + (bits >> 4));
  }
  return marker;
}

// What the prompt of every shell begins with, before the marker: CAN ends
// an escape sequence that the output before the prompt left open (a lone
// ESC, "ESC [", a cut CSI), and ST (ESC "\") one that only a terminator
// ends (an operating-system command: a title, a hyperlink). Without them
// the marker would be taken into the sequence, and the end of the command
// never seen.
constexpr std::string_view cancelSequence = "\x18\x1b\\";
static_assert(cancelSequence.front() == textproc::cancelCharacter);

// The settings every managed shell gets in its environment: no continuation
// prompt, the status for bash's prompt, and pagers, man and git kept from
// waiting for a user who is not there.
std::map<std::string, std::string> commonSettings() {
  return {
      {"TERM", "xterm-256color"},
      {"PS2", ""},
      {"PROMPT_COMMAND", "__vorel_ec=$?"},
      // Every pager a program may start prints and ends: those of the
      // common tools first, PAGER for the rest. The AWS command line turns
      // its pager off with an empty one.
      {"PAGER", "cat"},
      {"MANPAGER", "cat"},
      {"GIT_PAGER", "cat"},
      {"GH_PAGER", "cat"},
      {"SYSTEMD_PAGER", "cat"},
      {"BAT_PAGER", "cat"},
      {"DELTA_PAGER", "cat"},
      {"PSQL_PAGER", "cat"},
      {"AWS_PAGER", ""},
      // man's text at the screen's 500 columns: no words cut by hyphens, no
      // blanks spread across the width.
      {"MANOPT", "--no-hyphenation --no-justification"},
      {"LESS", "FRX"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"CLICOLOR", "1"},
      {"CLICOLOR_FORCE", "1"},
      {"GIT_CONFIG_COUNT", "1"},
      {"GIT_CONFIG_KEY_0", "color.ui"},
      {"GIT_CONFIG_VALUE_0", "always"},
  };
}

// The start of every start-up file: the key, read once from its descriptor,
// which is then closed so that no command of the shell inherits it.
std::string readKey() { return fmt::format("IFS= read -r __vorel_key <&{0}; exec {0}<&-\n", shellKeyFd); }

// The variable that pointed the shell at its start-up file goes back to
// what the user had, for the shells the commands start.
std::string restoreVariable(std::string_view name, std::string_view saved) {
  return fmt::format("if [ -n \"${{{1}+set}}\" ]; then {0}=${1}; export {0}; unset {1}; else unset {0}; fi\n", name,
                     saved);
}

// readline's settings for bash (and /bin/sh where that is bash), in place
// of the user's: emacs keys, no bell, no mode string in the prompt, no
// bracketed paste; 8-bit input kept as it is, so that UTF-8 text is typed
// as itself (readline before 8.1 made it meta keys). Readline before 7.0
// knows no "version" test and skips that part, which its defaults match.
constexpr std::string_view inputrcText =
    "set editing-mode emacs\n"
    "set bell-style none\n"
    "set input-meta on\n"
    "set output-meta on\n"
    "set convert-meta off\n"
    "$if version >= 7.0\n"
    "set show-mode-in-prompt off\n"
    "set enable-bracketed-paste off\n"
    "$endif\n";

// The marker inside a prompt setting in single quotes: the fixed marker,
// then the key the shell read, expanded outside the quotes.
std::string keyedMarker() { return std::string(textproc::promptMarker) + "'\"$__vorel_key\"'"; }

// bash decodes its prompt: \[ \] enclose what takes no room on the screen,
// \030 and \e are CAN and ESC, \\ a backslash; \w the directory with "~".
std::string bashStartup() {
  return readKey() +
         "set +H\n"
         "PS1='\\[\\030\\e\\\\\\]" +
         textproc::promptText(keyedMarker(), "${__vorel_ec}", "\\w") +
         "'\n"
         "unset __vorel_key\n";
}

// zsh: %{ %} enclose what takes no room; %? is the status, %~ the directory
// with "~". -d leaves out the system's start-up files but /etc/zshenv.
std::string zshStartup() {
  return readKey() + restoreVariable("ZDOTDIR", "__vorel_saved_zdotdir") +
         "setopt NO_BANG_HIST\n"
         "bindkey -e\n"
         "unset zle_bracketed_paste\n"
         "PS1='%{" +
         std::string(cancelSequence) + "%}" + textproc::promptText(keyedMarker(), "%?", "%~") +
         "'\n"
         "unset __vorel_key\n";
}

// Any other POSIX shell: the prompt by parameter expansion, which they all
// do (dash knows neither PROMPT_COMMAND nor \w). Where /bin/sh is bash,
// history expansion is on in it too.
std::string shStartup() {
  return readKey() + restoreVariable("ENV", "__vorel_saved_env") +
         "case $- in *H*) set +H ;; esac\n"
         "PS1='" +
         std::string(cancelSequence) + textproc::promptText(keyedMarker(), "${?}", "${PWD}") +
         "'\n"
         "unset __vorel_key\n";
}

std::string getenvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

lookPathResult lookPath(std::string_view name, std::string_view pathVar) {
  if (name.find('/') != std::string_view::npos) return {std::string(name), {}};
  if (!name.empty()) {
    std::size_t start = 0;
    for (;;) {
      const auto end = pathVar.find(':', start);
      auto dir = pathVar.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (dir.empty()) dir = ".";
      std::string candidate(dir);
      candidate += '/';
      candidate += name;
      if (isExecutableFile(candidate)) return {std::move(candidate), {}};
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return {{}, process::error("exec: " + process::quote(name) + ": executable file not found in $PATH")};
}

shellConfig resolveShellConfig(std::string_view folder) { return resolveShellConfigPlatform(folder); }

namespace {

std::string inFolder(std::string_view folder, std::string_view name) {
  return std::string(folder) + "/" + std::string(name);
}

void configureBash(shellConfig& cfg, std::string_view folder) {
  cfg.shellType = "bash";
  cfg.args = {"--noprofile", "--rcfile", inFolder(folder, "bashrc"), "-i"};
  cfg.files["bashrc"] = bashStartup();
  cfg.files["inputrc"] = std::string(inputrcText);
  cfg.env["INPUTRC"] = inFolder(folder, "inputrc");
  cfg.env["BASH_ENV"] = "";
}

void configureZsh(shellConfig& cfg, std::string_view folder) {
  cfg.shellType = "zsh";
  cfg.args = {"-d", "-i"};
  cfg.files[".zshrc"] = zshStartup();
  if (const char* user = std::getenv("ZDOTDIR")) cfg.env["__vorel_saved_zdotdir"] = user;
  cfg.env["ZDOTDIR"] = std::string(folder);
  cfg.env["RPROMPT"] = "";
  cfg.env["RPS1"] = "";
  cfg.env["PROMPT_COMMAND"] = "";
  // No partial-line mark ("%" and a row of blanks) before each prompt:
  // it shows as a line of its own in every command's output.
  cfg.env["PROMPT_EOL_MARK"] = "";
}

void configureSh(shellConfig& cfg, std::string_view folder) {
  cfg.path = "/bin/sh";
  cfg.shellType = "sh";
  cfg.args = {"-i"};
  cfg.files["shrc"] = shStartup();
  cfg.files["inputrc"] = std::string(inputrcText);
  if (const char* user = std::getenv("ENV")) cfg.env["__vorel_saved_env"] = user;
  cfg.env["ENV"] = inFolder(folder, "shrc");
  cfg.env["INPUTRC"] = inFolder(folder, "inputrc");
}

}  // namespace

shellConfig resolveShellConfigPlatform(std::string_view folder) {
  shellConfig cfg;
  cfg.promptMarker = newPromptMarker();
  cfg.keyInput = cfg.promptMarker.substr(textproc::promptMarker.size()) + "\n";
  cfg.env = commonSettings();
  // The prompt is the shell's own variable: one inherited from the
  // environment would stay exported in dash, its key with it.
  cfg.unsetEnv = {"PS1"};
  if (auto bash = lookPath("bash", getenvOr("PATH")); !bash.err) {
    cfg.path = std::move(bash.path);
    configureBash(cfg, folder);
    cfg.env["BASH_SILENCE_DEPRECATION_WARNING"] = "1";
    return cfg;
  }
  // A bare name is looked up in PATH when the shell starts.
  const std::string shell(unicode::trimSpace(getenvOr("SHELL")));
  if (shell.find("zsh") != std::string::npos) {
    cfg.path = shell;
    configureZsh(cfg, folder);
  } else if (shell.find("bash") != std::string::npos) {
    cfg.path = shell;
    configureBash(cfg, folder);
  } else {
    configureSh(cfg, folder);
  }
  return cfg;
}

std::vector<std::string> mergeEnv(const std::vector<std::string>& base,
                                  const std::map<std::string, std::string>& overrides) {
  if (overrides.empty()) return base;
  std::vector<std::string> order;
  std::unordered_map<std::string, std::string> values;
  int skipped = 0;
  for (const auto& entry : base) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) {
      process::logf("warning: skipping malformed env entry: {}", process::quote(entry));
      ++skipped;
      continue;
    }
    if (eq == 0) {
      process::logLine("warning: skipping empty env key");
      ++skipped;
      continue;
    }
    auto [it, inserted] = values.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
    if (inserted) order.push_back(it->first);
  }
  if (skipped > 0) process::logf("warning: skipped {} malformed environment entries", skipped);
  for (const auto& [key, value] : overrides) {
    if (key.empty()) {
      process::logLine("warning: skipping override with empty key");
      continue;
    }
    auto [it, inserted] = values.insert_or_assign(key, value);
    if (inserted) order.push_back(key);
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& key : order) out.push_back(key + "=" + values[key]);
  return out;
}

std::vector<std::string> withoutEnv(std::vector<std::string> base, const std::vector<std::string>& names) {
  std::erase_if(base, [&](const std::string& entry) {
    const std::string_view key = std::string_view(entry).substr(0, entry.find('='));
    return std::find(names.begin(), names.end(), key) != names.end();
  });
  return base;
}

}  // namespace terminal
