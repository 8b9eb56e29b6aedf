// Which shell a terminal session runs, with which arguments, environment
// and start-up files.
//
// Every configuration makes the shell print the managed prompt: a cancel of
// any escape sequence that output left open (CAN, then ST), the prompt
// marker with a key of its own, the previous command's exit status and the
// working directory, so that command execution can see where a command
// ends whatever the output before it. The key is made anew for every shell
// and is never shown to the bridge, so a marker that a program prints (a
// file holding one, say) is not taken for the shell's prompt.
//
// The shells read start-up files of the sidecar's own, written into the
// session's private folder, in place of the user's: bash its --rcfile, zsh
// the .zshrc of its ZDOTDIR, any other shell the file named by ENV (what
// POSIX shells read when interactive). That is where the prompt is set, as a
// variable of the shell that is not exported: the key reaches the shell on
// descriptor 9 (read once by the start-up file and closed), never through
// the environment or the command line, which its children could read. A
// command run by the shell itself can still read the prompt, and so the key
// (echo "$PS1"). The files also turn off history expansion ("!" in a command
// is itself, as in a script) and fix the line editing: emacs keys, no mode
// string in the prompt, no bell, whatever the user's ~/.inputrc says, so
// that clearing the input line before a command always works.
//
// bash is run when found on PATH, then the shell SHELL names when that is
// zsh or bash, and /bin/sh otherwise: a shell of another family (fish, csh,
// nushell) would neither print this prompt nor run the commands an agent
// writes.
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

// The descriptor on which a shell reads its prompt's key at its start.
inline constexpr int shellKeyFd = 9;

struct shellConfig {
  std::string path;                        // program to start; argument zero as well
  std::vector<std::string> args;           // arguments after argument zero
  std::map<std::string, std::string> env;  // set or override in the shell's environment
  std::vector<std::string> unsetEnv;       // left out of the inherited environment
  std::string shellType;                   // "bash", "zsh" or "sh"
  std::string initCmd;                     // typed in after start; empty for every resolved shell
  std::string promptMarker;                // what every prompt of this shell begins with: the marker and its key
  // The start-up files to write into the folder given to the resolver, by
  // name; args and env name them there.
  std::map<std::string, std::string> files;
  std::string keyInput;  // what the shell reads on shellKeyFd: the key and a line feed
};

// The configuration of this platform's resolver, for a shell whose private
// folder is folder.
shellConfig resolveShellConfig(std::string_view folder);
// The Unix resolver: bash from PATH, else SHELL when it names zsh or bash,
// else /bin/sh.
shellConfig resolveShellConfigPlatform(std::string_view folder);

// base (entries "KEY=value") with overrides applied: inherited keys keep
// their first position and take their last value, new keys follow.
// Malformed entries are logged and left out. Empty overrides return base as
// it is.
std::vector<std::string> mergeEnv(const std::vector<std::string>& base,
                                  const std::map<std::string, std::string>& overrides);

// base without the entries of the variables named.
std::vector<std::string> withoutEnv(std::vector<std::string> base, const std::vector<std::string>& names);

// The program a shell would run for name: name itself when it holds a "/",
// else the first regular executable file called name in the directories of
// pathVar (an empty directory is the working directory).
struct lookPathResult {
  std::string path;
  process::error err;
};
lookPathResult lookPath(std::string_view name, std::string_view pathVar);

}  // namespace terminal
