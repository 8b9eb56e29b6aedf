// Which shell a terminal session runs, with which arguments and environment.
//
// Every configuration makes the shell print the managed prompt: the prompt
// marker with a key of its own, the previous command's exit status and the
// working directory, so that command execution can see where a command
// ends. The key is made anew for every shell and is never shown to the
// bridge, so a marker that a program prints (a file holding one, say) is not
// taken for the shell's prompt. bash gets the status through its
// pre-prompt command, every other POSIX shell through the parameter
// expansion of PS1, zsh through its own prompt escapes. The configuration is
// computed anew for every session from PATH and SHELL as they are then.
//
// Thread safety: pure functions of the process environment; they read PATH,
// SHELL and the file system and keep no state.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "process/error.h"

namespace terminal {

struct shellConfig {
  std::string path;               // program to start; argument zero as well
  std::vector<std::string> args;  // arguments after argument zero
  std::map<std::string, std::string> env;  // set or override in the shell's environment
  std::string shellType;          // "bash", "zsh" or "sh"
  std::string initCmd;            // typed in after start; empty for every resolved shell
  std::string promptMarker;       // what every prompt of this shell begins with: the marker and its key
};

// The configuration of this platform's resolver.
shellConfig resolveShellConfig();
// The Unix resolver: bash from PATH, else SHELL (zsh, bash or anything),
// else /bin/sh.
shellConfig resolveShellConfigPlatform();

// base (entries "KEY=value") with overrides applied: inherited keys keep
// their first position and take their last value, new keys follow.
// Malformed entries are logged and left out. Empty overrides return base as
// it is.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base,
                                  const std::map<std::string, std::string>& overrides);

// The program a shell would run for name: name itself when it holds a "/",
// else the first regular executable file called name in the directories of
// pathVar (an empty directory is the working directory).
struct lookPathResult {
  std::string path;
  process::error err;
};
lookPathResult lookPath(std::string_view name, std::string_view pathVar);

}  // namespace terminal
