#include "terminal/shell.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include "helpers.h"
#include "textproc/guard.h"

extern char** environ;

namespace terminal {
namespace {

using testing::logCapture;
using testing::scopedEnv;
using bridgekit::tempDir;
using testing::addExecutable;
using strings = std::vector<std::string>;
using envMap = std::map<std::string, std::string>;

// The settings every shell gets; marker is the marker with the shell's key.
envMap common(const std::string& marker) {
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

envMap with(envMap base, const envMap& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

TEST(ShellConfig, EveryShellGetsAMarkerWithAKeyOfItsOwn) {
  const std::regex form("__VOREL_PROMPT__[a-p]{16}");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const auto marker = resolveShellConfig().promptMarker;
    EXPECT_TRUE(std::regex_match(marker, form)) << marker;
    seen.insert(marker);
  }
  EXPECT_EQ(seen.size(), 20u);
  // The prompts as documented, 16 letters of key longer.
  const scopedEnv shell("SHELL", "/bin/zsh");
  const scopedEnv noBash("PATH", "");
  EXPECT_EQ(resolveShellConfig().env.at("PS1").size(), 24u + 16);
}

TEST(ShellConfig, ResolvesFromPathAndShell) {
  const tempDir withBash;
  addExecutable(withBash, "bash");
  const tempDir withoutBash;
  addExecutable(withoutBash, "zsh");
  // A file called bash that may not be run is no bash.
  std::ofstream(withoutBash.file("bash")) << "not a program\n";
  const std::string bashPath = withBash.file("bash");
  const strings bashArgs = {"--noprofile", "--norc", "-i"};
  enum { commonOnly, bashFromPath, bashFromShell, zsh };

  struct {
    const char* name;
    std::string path;
    std::optional<std::string> shell;
    shellConfig want;  // env: see settings
    int settings;
  } const cases[] = {
      {"bash on PATH wins over SHELL", withBash.path(), "/bin/zsh", {bashPath, bashArgs, {}, "bash", "", ""},
       bashFromPath},
      {"zsh", withoutBash.path(), "/bin/zsh", {"/bin/zsh", {"-f", "-i"}, {}, "zsh", "", ""}, zsh},
      {"fish", withoutBash.path(), "/usr/local/bin/fish", {"/usr/local/bin/fish", {}, {}, "bash", "", ""},
       commonOnly},
      {"bash named by SHELL, trimmed", withoutBash.path(), " /usr/local/bin/bash\t",
       {"/usr/local/bin/bash", bashArgs, {}, "bash", "", ""}, bashFromShell},
      {"both zsh and bash in SHELL", withoutBash.path(), "/opt/bash/bin/zsh",
       {"/opt/bash/bin/zsh", {"-f", "-i"}, {}, "zsh", "", ""}, zsh},
      {"SHELL unset", withoutBash.path(), std::nullopt, {"/bin/sh", {"-i"}, {}, "sh", "", ""}, commonOnly},
      {"SHELL blank", withoutBash.path(), " \t ", {"/bin/sh", {"-i"}, {}, "sh", "", ""}, commonOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scopedEnv path("PATH", c.path);
    const scopedEnv shell("SHELL", c.shell);
    const auto got = resolveShellConfig();
    const auto& m = got.promptMarker;
    const envMap bashPrompt = {{"PS1", m + "${__vorel_ec}__\\w$ "}};
    envMap want = common(m);
    switch (c.settings) {
      case bashFromPath:
        want = with(want, with(bashPrompt, {{"BASH_SILENCE_DEPRECATION_WARNING", "1"}, {"BASH_ENV", ""}}));
        break;
      case bashFromShell: want = with(want, with(bashPrompt, {{"BASH_ENV", ""}})); break;
      case zsh:
        want = with(want, {{"PS1", m + "%?__%~$ "},
                           {"RPROMPT", ""},
                           {"RPS1", ""},
                           {"PROMPT_COMMAND", ""},
                           {"PROMPT_EOL_MARK", ""}});
        break;
      default: break;
    }
    EXPECT_EQ(got.path, c.want.path);
    EXPECT_EQ(got.args, c.want.args);
    EXPECT_EQ(got.env, want);
    EXPECT_EQ(got.shellType, c.want.shellType);
    EXPECT_EQ(got.initCmd, "");
  }
}

TEST(LookPath, SearchesPathInOrder) {
  const tempDir first;
  const tempDir second;
  addExecutable(second, "tool");
  addExecutable(first, "other");
  const auto pathVar = first.path() + ":" + second.path();
  EXPECT_EQ(lookPath("tool", pathVar).path, second.file("tool"));
  EXPECT_EQ(lookPath("/any/where", pathVar).path, "/any/where");
  const auto missing = lookPath("nosuch", pathVar);
  EXPECT_EQ(missing.err.message(), "exec: \"nosuch\": executable file not found in $PATH");
}

TEST(MergeEnv, KeepsInheritedOrderAndAppendsNewKeys) {
  struct {
    const char* name;
    strings base;
    envMap overrides;
    strings want;
  } const cases[] = {
      {"later value, first place", {"A=1", "B=2", "A=3"}, {{"B", "x"}}, {"A=3", "B=x"}},
      {"new key last", {"A=1", "B=2", "A=3"}, {{"B", "x"}, {"C", "y"}}, {"A=3", "B=x", "C=y"}},
      {"value holding =", {"K=a=b"}, {{"Z", "1"}}, {"K=a=b", "Z=1"}},
      {"empty values stay", {"E="}, {{"F", ""}}, {"E=", "F="}},
      {"inherited PS1 replaced, HOME kept", {"HOME=/home/me", "PS1=$ "}, {{"PS1", "new"}},
       {"HOME=/home/me", "PS1=new"}},
      {"no overrides: base unchanged", {"NOEQ", "=x", "A=1"}, {}, {"NOEQ", "=x", "A=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mergeEnv(c.base, c.overrides), c.want);
  }
}

TEST(MergeEnv, DropsMalformedEntriesWithWarnings) {
  const logCapture log;
  EXPECT_EQ(mergeEnv({"NOEQ", "=x", "K=v"}, {{"Z", "1"}, {"", "ignored"}}), (strings{"K=v", "Z=1"}));
  EXPECT_EQ(log.lines(), (strings{"warning: skipping malformed env entry: \"NOEQ\"",
                                  "warning: skipping empty env key",
                                  "warning: skipped 2 malformed environment entries",
                                  "warning: skipping override with empty key"}));
}

TEST(MergeEnv, EmptyOverridesLogNothing) {
  const logCapture log;
  EXPECT_EQ(mergeEnv({"NOEQ"}, {}), strings{"NOEQ"});
  EXPECT_TRUE(log.lines().empty());
}

// What shell prints for script (standard output and error), and its exit
// status.
struct shellRun {
  std::string output;
  int status = -1;
};
shellRun runShell(const std::string& shell, const std::string& script) {
  int out[2];
  if (::pipe(out) != 0) return {"<pipe failed>"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {shell.c_str(), "-c", script.c_str(), nullptr};
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, shell.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  shellRun got;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.output.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (err != 0) return {"<spawn failed>"};
  int status = 0;
  ::waitpid(pid, &status, 0);
  got.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return got;
}

// What sh prints for printf %s followed by word.
std::string shPrintf(const std::string& word) { return runShell("/bin/sh", "printf %s " + word).output; }

// A command of several lines, typed as one line, must do in every shell
// what the lines do as a script: same output, same status.
TEST(OneLineCommand, RunsLikeTheLinesItStandsFor) {
  const char* const scripts[] = {
      "true\nfalse",
      "x=1\necho \"$x\"",
      "printf '%s\\n' 'a!b' \"c\\\\d\" '50%' \"it's\"\necho \"\\$HOME is $((6 * 7))\"",
      "if true\nthen echo yes\nfi",
      "cat <<EOF\nhere doc\nEOF",
      "echo a\n\techo tab\r\necho crlf",
      "exit 4\necho never",
  };
  std::vector<std::string> shells;
  for (const char* name : {"sh", "dash", "bash", "zsh"}) {
    const char* path = std::getenv("PATH");
    if (auto found = lookPath(name, path ? path : ""); !found.err) shells.push_back(found.path);
  }
  for (const auto& shell : shells) {
    for (const std::string script : scripts) {
      SCOPED_TRACE(shell + ": " + script);
      const auto line = textproc::oneLineCommand(script);
      EXPECT_EQ(line.find_first_of("\n\r\t'!", line.find("'") + 1), line.rfind("'")) << line;
      // The lines run as a script (line ends made plain, as the terminal
      // would make them).
      std::string plain = script;
      for (auto at = plain.find('\r'); at != std::string::npos; at = plain.find('\r', at)) plain.erase(at, 1);
      const auto want = runShell(shell, plain);
      const auto got = runShell(shell, line);
      EXPECT_EQ(got.output, want.output);
      EXPECT_EQ(got.status, want.status);
    }
  }
}

TEST(ShellEscapePath, QuotesOnlyWhatTheShellWouldReadOtherwise) {
  EXPECT_EQ(textproc::shellEscapePath(""), "");
  EXPECT_EQ(textproc::shellEscapePath("/Users/me/project"), "/Users/me/project");
  EXPECT_EQ(textproc::shellEscapePath("~/x"), "~/x");
  EXPECT_EQ(textproc::shellEscapePath("/a=b%c,d"), "/a=b%c,d");
  EXPECT_EQ(textproc::shellEscapePath("/Users/me/my project"), "'/Users/me/my project'");
  EXPECT_EQ(textproc::shellEscapePath("/tmp/it's"), "'/tmp/it'\"'\"'s'");
}

TEST(ShellEscapePath, RoundTripsThroughARealShell) {
  const char* const paths[] = {
      "/Users/me/project", "/Users/me/my project", "/tmp/it's", "a$b`c`", "back\\slash", "new\nline\ttab",
      "quo\"te", "\xc3\xbcn\xc3\xaf c\xc3\xb6" "d\xc3\xa9", "!#*?[]{}()<>|&;", "''", "-dash"};
  for (const std::string path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(shPrintf(textproc::shellEscapePath(path)), path);
  }
}

}  // namespace
}  // namespace terminal
