/*
 * Tests how resolveShellConfig picks a shell program, its arguments, environment, files and prompt
 * key for a given folder, and the helpers around it: lookPath, mergeEnv, withoutEnv, and the
 * textproc command-unit and path-quoting functions. Environment-driven cases set PATH, SHELL,
 * ZDOTDIR and ENV through scopedEnv, which restores them at scope end, so each case sees only what
 * it sets. The last tests run real shells through runShell, which spawns a shell with -c and
 * collects its combined output and status.
 */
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

// Passed to posix_spawn in runShell so each spawned shell gets this process's current environment,
// including what scopedEnv has set.
extern char** environ;

namespace terminal {
namespace {

using bridgekit::tempDir;
using testing::addExecutable;
using testing::logCapture;
using testing::scopedEnv;
using strings = std::vector<std::string>;
using envMap = std::map<std::string, std::string>;

// The settings every shell gets in its environment.
envMap common() {
  // Compared by exact equality with resolveShellConfig's env, so any variable it adds or drops
  // fails ResolvesFromPathAndShell.
  return {
      {"TERM", "xterm-256color"},
      {"PS2", ""},
      {"PROMPT_COMMAND", "__vorel_ec=$?"},
      {"PAGER", "cat"},
      {"MANPAGER", "cat"},
      {"GIT_PAGER", "cat"},
      {"GH_PAGER", "cat"},
      {"SYSTEMD_PAGER", "cat"},
      {"BAT_PAGER", "cat"},
      {"DELTA_PAGER", "cat"},
      {"PSQL_PAGER", "cat"},
      {"AWS_PAGER", ""},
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

// Entries of more replace same-named ones in base: with(common(), zshEnv) turns PROMPT_COMMAND
// from "__vorel_ec=$?" into "".
envMap with(envMap base, const envMap& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

// Only file names are compared; contents are checked only for the key, in the test below.
std::set<std::string> namesOf(const std::map<std::string, std::string>& files) {
  std::set<std::string> names;
  for (const auto& [name, text] : files) names.insert(name);
  return names;
}

// The key reaches the shell on its descriptor alone: no prompt, marker or
// key in the environment (the environment of a process is readable by its
// children).
TEST(ShellConfig, EveryShellGetsAKeyOfItsOwnOutsideItsEnvironment) {
  // "__VOREL_PROMPT__" is exactly 16 characters, followed by 16 letters from a to p.
  const std::regex form("__VOREL_PROMPT__[a-p]{16}");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const auto cfg = resolveShellConfig("/f");
    EXPECT_TRUE(std::regex_match(cfg.promptMarker, form)) << cfg.promptMarker;
    // substr(16) drops that 16-character prefix, leaving the random letters, which the key input
    // ends with a newline.
    EXPECT_EQ(cfg.keyInput, cfg.promptMarker.substr(16) + "\n");
    for (const auto& [k, v] : cfg.env) EXPECT_EQ(v.find("__VOREL_PROMPT__"), std::string::npos) << k;
    for (const auto& [name, text] : cfg.files) EXPECT_EQ(text.find(cfg.keyInput), std::string::npos) << name;
    EXPECT_EQ(cfg.unsetEnv, strings{"PS1"});
    seen.insert(cfg.promptMarker);
  }
  // Twenty calls must give twenty different markers; a repeated key would leave fewer in the set.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(ShellConfig, ResolvesFromPathAndShell) {
  const tempDir withBash;
  addExecutable(withBash, "bash");
  const tempDir withoutBash;
  addExecutable(withoutBash, "zsh");
  // A file called bash that may not be run is no bash.
  std::ofstream(withoutBash.file("bash")) << "not a program\n";
  const std::string bashPath = withBash.file("bash");
  const strings bashArgs = {"--noprofile", "--rcfile", "/f/bashrc", "-i"};
  const strings shArgs = {"-i"};
  const strings zshArgs = {"-d", "-i"};
  const std::set<std::string> bashFiles = {"bashrc", "inputrc"};
  const std::set<std::string> shFiles = {"inputrc", "shrc"};
  const std::set<std::string> zshFiles = {".zshrc"};
  const envMap bashEnv = {{"INPUTRC", "/f/inputrc"}, {"BASH_ENV", ""}};
  const envMap shEnv = {{"INPUTRC", "/f/inputrc"}, {"ENV", "/f/shrc"}};
  const envMap zshEnv = {
      {"ZDOTDIR", "/f"}, {"RPROMPT", ""}, {"RPS1", ""}, {"PROMPT_COMMAND", ""}, {"PROMPT_EOL_MARK", ""}};

  // path becomes PATH and shell becomes SHELL, nullopt unsetting it. In the case where SHELL is
  // /opt/bash/bin/zsh, the expected type is zsh although "bash" appears in the folder name.
  struct {
    const char* name;
    std::string path;
    std::optional<std::string> shell;
    std::string program;
    strings args;
    std::string shellType;
    envMap env;
    std::set<std::string> files;
  } const cases[] = {
      {"bash on PATH wins over SHELL", withBash.path(), "/bin/zsh", bashPath, bashArgs, "bash",
       with(bashEnv, {{"BASH_SILENCE_DEPRECATION_WARNING", "1"}}), bashFiles},
      {"zsh", withoutBash.path(), "/bin/zsh", "/bin/zsh", zshArgs, "zsh", zshEnv, zshFiles},
      // A shell of another family would print no managed prompt.
      {"fish: sh instead", withoutBash.path(), "/usr/local/bin/fish", "/bin/sh", shArgs, "sh", shEnv, shFiles},
      {"bash named by SHELL, trimmed", withoutBash.path(), " /usr/local/bin/bash\t", "/usr/local/bin/bash", bashArgs,
       "bash", bashEnv, bashFiles},
      {"both zsh and bash in SHELL", withoutBash.path(), "/opt/bash/bin/zsh", "/opt/bash/bin/zsh", zshArgs, "zsh",
       zshEnv, zshFiles},
      {"SHELL unset", withoutBash.path(), std::nullopt, "/bin/sh", shArgs, "sh", shEnv, shFiles},
      {"SHELL blank", withoutBash.path(), " \t ", "/bin/sh", shArgs, "sh", shEnv, shFiles},
  };
  // Unset for the whole loop: a user's ZDOTDIR or ENV would add __vorel_saved_* entries and break
  // the exact env comparison.
  const scopedEnv noZdotdir("ZDOTDIR", std::nullopt);
  const scopedEnv noEnv("ENV", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each case's PATH and SHELL are restored before the next case
    // sets its own.
    const scopedEnv path("PATH", c.path);
    const scopedEnv shell("SHELL", c.shell);
    const auto got = resolveShellConfig("/f");
    EXPECT_EQ(got.path, c.program);
    EXPECT_EQ(got.args, c.args);
    EXPECT_EQ(got.env, with(common(), c.env));
    EXPECT_EQ(got.shellType, c.shellType);
    EXPECT_EQ(namesOf(got.files), c.files);
    EXPECT_EQ(got.initCmd, "");
  }

  // The user's own ZDOTDIR and ENV go back in place for the shells the
  // commands start.
  const scopedEnv path("PATH", withoutBash.path());
  // Set only after the table, since the expected envs above hold no saved entries.
  const scopedEnv zdotdir("ZDOTDIR", "/home/me/.config/zsh");
  const scopedEnv env("ENV", "/home/me/.shrc");
  const scopedEnv zsh("SHELL", "/bin/zsh");
  EXPECT_EQ(resolveShellConfig("/f").env.at("__vorel_saved_zdotdir"), "/home/me/.config/zsh");
  // An empty SHELL falls back to /bin/sh, whose config carries ENV's old value as
  // __vorel_saved_env.
  const scopedEnv sh("SHELL", "");
  EXPECT_EQ(resolveShellConfig("/f").env.at("__vorel_saved_env"), "/home/me/.shrc");
}

TEST(LookPath, SearchesPathInOrder) {
  const tempDir first;
  const tempDir second;
  addExecutable(second, "tool");
  addExecutable(first, "other");
  // first holds no "tool", so the search must go on to the second folder.
  const auto pathVar = first.path() + ":" + second.path();
  EXPECT_EQ(lookPath("tool", pathVar).path, second.file("tool"));
  // A name with a slash comes back as given, without searching PATH, even though no such file
  // exists.
  EXPECT_EQ(lookPath("/any/where", pathVar).path, "/any/where");
  const auto missing = lookPath("nosuch", pathVar);
  EXPECT_EQ(missing.err.message(), "exec: \"nosuch\": executable file not found in $PATH");
}

// A repeated key keeps the position of its first occurrence with its last value; an override of an
// existing key takes that place, and a new key goes after the inherited ones.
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
      {"inherited PS1 replaced, HOME kept",
       {"HOME=/home/me", "PS1=$ "},
       {{"PS1", "new"}},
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
  // Malformed base entries are dropped only when overrides are given; each gets its own warning,
  // then a count, then the warning for the empty override key.
  EXPECT_EQ(mergeEnv({"NOEQ", "=x", "K=v"}, {{"Z", "1"}, {"", "ignored"}}), (strings{"K=v", "Z=1"}));
  EXPECT_EQ(log.lines(),
            (strings{"warning: skipping malformed env entry: \"NOEQ\"", "warning: skipping empty env key",
                     "warning: skipped 2 malformed environment entries", "warning: skipping override with empty key"}));
}

// Matching is by whole name: PS1X stays, a bare "PS1" with no '=' is dropped, and NOEQ is kept.
TEST(WithoutEnv, LeavesOutTheNamedVariablesOnly) {
  EXPECT_EQ(withoutEnv({"PS1=$ ", "HOME=/h", "PS1X=x", "NOEQ", "PS1"}, {"PS1"}),
            (strings{"HOME=/h", "PS1X=x", "NOEQ"}));
}

// With no overrides the base comes back untouched, malformed entries included, and nothing is
// logged.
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
// Standard output and error share one pipe, so got.output interleaves them in the order the shell
// wrote.
shellRun runShell(const std::string& shell, const std::string& script) {
  int out[2];
  // A pipe or spawn failure leaves status at -1, so it can never equal a real exit status.
  if (::pipe(out) != 0) return {"<pipe failed>"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  // The child's copy of the read end is closed so that only the parent reads the pipe.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {shell.c_str(), "-c", script.c_str(), nullptr};
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, shell.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  shellRun got;
  char buf[256];
  // The read reaches end of file only because the parent closed its write end above; after a
  // failed spawn it ends at once.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.output.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (err != 0) return {"<spawn failed>"};
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL (9) gives 137.
  got.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return got;
}

// What sh prints for printf %s followed by word.
std::string shPrintf(const std::string& word) { return runShell("/bin/sh", "printf %s " + word).output; }

// A command, made one unit and read from a file as the shell is told to
// read it, must do in every shell what its lines do as a script: same
// output, same status.
TEST(CommandUnit, RunsFromItsFileLikeTheLinesItStandsFor) {
  // The cases cover quoting, an arithmetic expansion, a compound command, a here-document, a tab
  // and a CRLF line end, and an exit that must stop the lines after it.
  const char* const scripts[] = {
      "true\nfalse",
      "x=1\necho \"$x\"",
      "printf '%s\\n' 'a!b' \"c\\\\d\" '50%' \"it's\"\necho \"\\$HOME is $((6 * 7))\"",
      "if true\nthen echo yes\nfi",
      "cat <<'EOF'\nhere doc's $x\nEOF",
      "echo a\n\techo tab\r\necho crlf",
      "exit 4\necho never",
      "echo one line with a\ttab",
  };
  struct shell {
    std::string path;
    std::string type;
  };
  std::vector<shell> shells;
  // Shells missing from PATH are skipped; sh and dash are both run with the sh way of sourcing.
  for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"sh", "sh"}, {"dash", "sh"}, {"bash", "bash"}, {"zsh", "zsh"}}) {
    const char* path = std::getenv("PATH");
    if (auto found = lookPath(name, path ? path : ""); !found.err) shells.push_back({found.path, type});
  }
  const tempDir dir;
  const auto file = dir.file("command-1");
  for (const auto& sh : shells) {
    for (const std::string script : scripts) {
      SCOPED_TRACE(sh.path + ": " + script);
      // Truncated each time, so the file holds only the current unit.
      std::ofstream(file, std::ios::trunc) << textproc::commandUnit(script);
      // The lines run as a script (line ends made plain, as the terminal
      // would make them).
      std::string plain = script;
      // The search resumes at the same index, since erase shifts the next character there:
      // "\t\r\necho" becomes "\t\necho".
      for (auto at = plain.find('\r'); at != std::string::npos; at = plain.find('\r', at)) plain.erase(at, 1);
      const auto want = runShell(sh.path, plain);
      // The same shell sources the unit file the way sourceCommandFile writes it for that shell
      // type.
      const auto got = runShell(sh.path, textproc::sourceCommandFile(file, sh.type));
      EXPECT_EQ(got.output, want.output);
      EXPECT_EQ(got.status, want.status);
    }
    // A change of directory in front holds for the whole unit.
    SCOPED_TRACE(sh.path);
    // With the cd failing, && skips the whole unit: if only its first line were tied to the cd,
    // "b" would still print.
    EXPECT_EQ(runShell(sh.path, "cd /nonexistent 2>/dev/null && " + textproc::commandUnit("echo a\necho b")).output,
              "");
  }
}

// A path is quoted only when it holds a character the shell treats specially; '=', '%', ',' and a
// leading '~' stay bare.
TEST(ShellEscapePath, QuotesOnlyWhatTheShellWouldReadOtherwise) {
  EXPECT_EQ(textproc::shellEscapePath(""), "");
  EXPECT_EQ(textproc::shellEscapePath("/Users/me/project"), "/Users/me/project");
  EXPECT_EQ(textproc::shellEscapePath("~/x"), "~/x");
  EXPECT_EQ(textproc::shellEscapePath("/a=b%c,d"), "/a=b%c,d");
  EXPECT_EQ(textproc::shellEscapePath("/Users/me/my project"), "'/Users/me/my project'");
  // Inside single quotes a quote is written as '"'"': close, a double-quoted quote, reopen.
  EXPECT_EQ(textproc::shellEscapePath("/tmp/it's"), "'/tmp/it'\"'\"'s'");
}

TEST(ShellEscapePath, RoundTripsThroughARealShell) {
  const char* const paths[] = {"/Users/me/project",
                               "/Users/me/my project",
                               "/tmp/it's",
                               "a$b`c`",
                               "back\\slash",
                               "new\nline\ttab",
                               "quo\"te",
                               "\xc3\xbcn\xc3\xaf c\xc3\xb6"
                               "d\xc3\xa9",
                               "!#*?[]{}()<>|&;",
                               "''",
                               "-dash"};
  // sh must print each escaped path back byte for byte; an unquoted metacharacter, expansion or
  // split would change the output.
  for (const std::string path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(shPrintf(textproc::shellEscapePath(path)), path);
  }
}

}  // namespace
}  // namespace terminal
