#include "terminal/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <unordered_map>

#include "process/format.h"
#include "process/log.h"
#include "process/random.h"
#include "textproc/prompt.h"
#include "textproc/unicode.h"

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

// The settings every managed shell gets: the marker prompt with the exit
// status of the previous command, no continuation prompt, and pagers and
// git kept from waiting for a user who is not there. The prompt is the form
// every POSIX shell expands (dash knows neither PROMPT_COMMAND nor \w).
std::map<std::string, std::string> commonSettings(const std::string& marker) {
  return {
      {"TERM", "xterm-256color"},
      {"PS1", marker + "${?}__${PWD}$ "},
      {"PS2", ""},
      {"PROMPT_COMMAND", "__vorel_ec=$?"},
      {"PAGER", "cat"},
      {"LESS", "FRX"},
      {"GIT_PAGER", "cat"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"CLICOLOR", "1"},
      {"CLICOLOR_FORCE", "1"},
      {"GIT_CONFIG_COUNT", "1"},
      {"GIT_CONFIG_KEY_0", "color.ui"},
      {"GIT_CONFIG_VALUE_0", "always"},
  };
}

const std::vector<std::string> bashArgs = {"--noprofile", "--norc", "-i"};

// bash shows the home directory as "~".
std::string bashPrompt(const std::string& marker) { return marker + "${__vorel_ec}__\\w$ "; }

std::string getenvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool isExecutableFile(const std::string& path) {
  struct stat st{};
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

shellConfig resolveShellConfig() { return resolveShellConfigPlatform(); }

shellConfig resolveShellConfigPlatform() {
  shellConfig cfg;
  cfg.promptMarker = newPromptMarker();
  cfg.env = commonSettings(cfg.promptMarker);
  if (auto bash = lookPath("bash", getenvOr("PATH")); !bash.err) {
    cfg.path = std::move(bash.path);
    cfg.args = bashArgs;
    cfg.shellType = "bash";
    cfg.env["PS1"] = bashPrompt(cfg.promptMarker);
    cfg.env["BASH_SILENCE_DEPRECATION_WARNING"] = "1";
    cfg.env["BASH_ENV"] = "";
    return cfg;
  }
  const std::string shell(textproc::trimSpace(getenvOr("SHELL")));
  if (!shell.empty()) {
    // A bare name is looked up in PATH when the shell starts.
    cfg.path = shell;
    cfg.shellType = "bash";
    if (shell.find("zsh") != std::string::npos) {
      cfg.shellType = "zsh";
      cfg.args = {"-f", "-i"};
      cfg.env["PS1"] = cfg.promptMarker + "%?__%~$ ";
      cfg.env["RPROMPT"] = "";
      cfg.env["RPS1"] = "";
      cfg.env["PROMPT_COMMAND"] = "";
      // No partial-line mark ("%" and a row of blanks) before each prompt:
      // it shows as a line of its own in every command's output.
      cfg.env["PROMPT_EOL_MARK"] = "";
    } else if (shell.find("bash") != std::string::npos) {
      cfg.args = bashArgs;
      cfg.env["PS1"] = bashPrompt(cfg.promptMarker);
      cfg.env["BASH_ENV"] = "";
    }
    return cfg;
  }
  cfg.path = "/bin/sh";
  cfg.args = {"-i"};
  cfg.shellType = "sh";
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

}  // namespace terminal
