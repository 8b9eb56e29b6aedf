// devbridge run as a user runs it, against the real sidecar on a temporary
// folder: what each command prints and the exit status, for a success and a
// failure of each kind; and that no sidecar is left behind however devbridge
// ends.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "devbridge_harness.h"

namespace {

using namespace devbridgetest;
namespace fs = std::filesystem;
using bridgekit::tempDir;

// Streams the whole file in binary; a path that cannot be opened yields no characters, so the
// result is an empty string and the callers' find checks then fail on it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The folder every case starts from.
struct demoFolder {
  // Fixes the contents every case relies on: hello.txt is 6 bytes, ten.bin 10 bytes, docs holds
  // a.md, and empty has nothing in it. Only hello.txt and docs get explicit modes, because the
  // stat and ls cases match their permission strings exactly; ten.bin and empty keep whatever the
  // umask gives, which is why the ls pattern leaves their permission characters open.
  demoFolder() {
    std::ofstream(dir.file("hello.txt")) << "hello\n";
    std::ofstream(dir.file("ten.bin")) << "0123456789";
    fs::create_directory(dir.file("docs"));
    std::ofstream(dir.file("docs/a.md")) << "# a\n";
    fs::create_directory(dir.file("empty"));
    ::chmod(dir.file("hello.txt").c_str(), 0644);
    ::chmod(dir.file("docs").c_str(), 0755);
  }
  // Lets the after checks reach files by name without touching the tempDir member directly.
  std::string file(const std::string& name) const { return dir.file(name); }
  // Each demoFolder owns its own tempDir, so every run starts from the same contents and never
  // sees what an earlier case wrote.
  tempDir dir;
};

// One devbridge run: the commands are passed in order, status is the expected exit status, out
// must match all of standard output, and err only has to occur somewhere in standard error.
struct commandCase {
  const char* name;
  std::vector<std::string> commands;  // "{}" stands for the shared folder's path
  int status;
  std::string out;  // what standard output holds (a regular expression over it)
  std::string err;  // a piece of standard error
  // Left as nullptr when standard output and standard error are enough; the loop calls it only
  // when it is set, after devbridge has ended.
  std::function<void(const demoFolder&)> after = nullptr;
};

// Replaces each "{}" with folder, so "stat {}/x" with folder /t becomes "stat /t/x". The next
// search starts just past the inserted text, so a folder path that itself contains "{}" is not
// expanded again.
std::string expand(std::string text, const std::string& folder) {
  for (auto at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + folder.size()))
    text.replace(at, 2, folder);
  return text;
}

// Puts a backslash before every ECMAScript special character, using $& (the matched text) in the
// replacement; "a.b" becomes "a\.b". This lets a temporary path, or a usage string with brackets,
// be matched literally inside a regular expression.
std::string regexEscape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

// Runs every command case against a fresh demoFolder and checks the exit status, the stdout
// pattern, the stderr piece, and any after check.
TEST(Devbridge, EachCommandSucceedsAndFails) {
  tempDir local;
  std::ofstream(local.file("three")) << "abc";
  // Takes the errno number from the platform headers rather than a literal, since ENOTEMPTY's
  // value is not the same everywhere; the "{}" in it is expanded later, like every other err text.
  const std::string ENOTEMPTYline = "error " + std::to_string(ENOTEMPTY) + " ENOTEMPTY: remove {}/docs: ";
  // Matches the "YYYY-MM-DD HH:MM" part that stat and ls print, so the expected text does not
  // depend on when the files were made.
  const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d)";

  const std::vector<commandCase> cases = {
      {"ping", {"ping"}, 0, "pong\n", ""},
      {"ping with an argument", {"ping x"}, 1, "", "usage: ping\n"},

      {"stat",
       {"stat hello.txt"},
       0,
       "path   hello.txt\nkind   file\nmode   -rw-r--r-- \\(0x000001a4\\)\nsize   6\nmtime  " + time +
           R"(:\d\d [-+]\d{4} \(\d+\)\n)",
       ""},
      {"stat of what is missing",
       {"stat missing"},
       1,
       "",
       "error 2 ENOENT: lstat {}/missing: no such file or directory\n"},
      {"stat outside the folder",
       {"stat ../x"},
       1,
       "",
       "error 22 EINVAL: invalid path (../x leaves the shared folder)\n"},

      {"ls",
       {"ls"},
       0,
       "drwxr-xr-x +\\d+ " + time + " docs\ndrwx.{6} +\\d+ " + time + " empty\n-rw-r--r-- +6 " + time +
           " hello.txt\n-rw.{7} +10 " + time + " ten.bin\n",
       ""},
      {"ls of a file", {"ls hello.txt"}, 1, "", "error 20 ENOTDIR: "},

      {"cat", {"cat hello.txt", "cat ten.bin 8", "cat ten.bin 2 3"}, 0, "hello\n89234", ""},
      {"cat of a folder",
       {"cat docs"},
       1,
       "",
       "error 21 EISDIR: read {}/docs: is a directory (that is a folder: ls lists it)\n"},
      {"cat of more than a read may ask",
       {"cat ten.bin 0 67108865"},
       1,
       "",
       "error 22 EINVAL: invalid path (a read asks for at most 64 MiB, 67108864 bytes)\n"},

      {"put",
       {"put " + local.file("three") + " ten.bin 8"},
       0,
       "wrote 3 bytes\n",
       "",
       [](const demoFolder& d) { EXPECT_EQ(readFile(d.file("ten.bin")), "01234567abc"); }},
      {"put into a file that is not there",
       {"put " + local.file("three") + " new.txt"},
       1,
       "",
       "error 2 ENOENT: open {}/new.txt: no such file or directory (put writes only into a file that exists: "
       "make it with touch first)\n"},
      {"put of a local file that is not there",
       {"put " + local.file("none") + " ten.bin"},
       1,
       "",
       "put: " + local.file("none") + ": no such file or directory\n"},

      {"touch",
       {"touch new.txt 600"},
       0,
       "ok\n",
       "",
       [](const demoFolder& d) {
         // Zero-initialised so that a failed stat cannot leave garbage for the mode check that
         // follows.
         struct stat st {};
         ASSERT_EQ(::stat(d.file("new.txt").c_str(), &st), 0);
         // Masking with 07777 drops the file-type bits and keeps only the permission, setuid,
         // setgid and sticky bits, so the "600" given to touch is compared as octal 0600.
         EXPECT_EQ(st.st_mode & 07777, 0600u);
       }},
      {"touch of what exists",
       {"touch hello.txt"},
       1,
       "",
       "error 17 EEXIST: open {}/hello.txt: file exists (",
       [](const demoFolder& d) { EXPECT_EQ(readFile(d.file("hello.txt")), "hello\n"); }},
      {"touch with a bad mode", {"touch x 9"}, 1, "", "usage: touch PATH [MODE]\n"},

      {"mkdir",
       {"mkdir docs/sub"},
       0,
       "ok\n",
       "",
       [](const demoFolder& d) { EXPECT_TRUE(fs::is_directory(d.file("docs/sub"))); }},
      {"mkdir without its parent",
       {"mkdir no/sub"},
       1,
       "",
       "error 2 ENOENT: mkdir {}/no/sub: no such file or directory\n"},

      {"rm",
       {"rm hello.txt", "rm -r empty"},
       0,
       "ok\nok\n",
       "",
       [](const demoFolder& d) {
         // Both the plain file and the folder emptied by rm -r must be gone.
         EXPECT_FALSE(fs::exists(d.file("hello.txt")));
         EXPECT_FALSE(fs::exists(d.file("empty")));
       }},
      {"rm of a folder without -r",
       {"rm docs"},
       1,
       "",
       "error 22 EINVAL: invalid argument (docs is a folder: rm -r removes it once it is empty)\n"},
      {"rm of a folder that is not empty",
       {"rm docs -r"},
       1,
       "",
       ENOTEMPTYline + "directory not empty (docs is",
       [](const demoFolder& d) { EXPECT_TRUE(fs::exists(d.file("docs/a.md"))); }},

      {"mv",
       {"mv hello.txt docs/moved.txt"},
       0,
       "ok\n",
       "",
       [](const demoFolder& d) { EXPECT_EQ(readFile(d.file("docs/moved.txt")), "hello\n"); }},
      {"mv onto a folder", {"mv hello.txt docs"}, 1, "", "error 17 EEXIST: rename {}/hello.txt {}/docs: file exists ("},

      {"truncate",
       {"truncate ten.bin 4"},
       0,
       "ok\n",
       "",
       [](const demoFolder& d) { EXPECT_EQ(readFile(d.file("ten.bin")), "0123"); }},
      {"truncate to a negative size",
       {"truncate ten.bin -1"},
       1,
       "",
       "error 22 EINVAL: invalid path (the size -1 is negative)\n"},

      {"an unknown command", {"frobnicate"}, 1, "", "unknown command \"frobnicate\"; \"help\" lists the commands\n"},
      {"a failure does not stop the commands after it", {"stat missing", "cat hello.txt"}, 1, "hello\n", "ENOENT"},
  };
  // A new demoFolder for every case matters because put, rm, mv and truncate change the folder,
  // and a later case would otherwise see those changes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    demoFolder folder;
    const auto& root = folder.dir.path();
    std::vector<std::string> commands;
    // Commands get the raw path, since devbridge takes them as plain text.
    for (const auto& command : c.commands) commands.push_back(expand(command, root));
    // r holds the exit status, both output streams and the sidecar pid the harness reports for
    // this run.
    const auto r = devbridge(withCommands(root, commands));
    EXPECT_EQ(r.status, c.status) << r.err;
    // Here the path is escaped before expansion because out is a regular expression: a '.' in a
    // temporary folder name would otherwise match any character. regex_match makes the pattern
    // cover the whole of stdout.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(expand(c.out, regexEscape(root))))) << r.out;
    // err is searched as plain text, so it gets the raw path. An empty err expects nothing,
    // because find of an empty string returns 0.
    EXPECT_NE(r.err.find(expand(c.err, root)), std::string::npos) << r.err;
    // Every case, failures included, must have started a sidecar.
    EXPECT_GT(r.sidecar, 0) << r.err;
    // Runs only after devbridge has ended, so it sees the folder as the commands left it.
    if (c.after) c.after(folder);
  }
}

// With --json, every reply (success or error) comes out as one JSON line on stdout and parses as a
// sandbox::v1::Response.
TEST(Devbridge, JsonPrintsEveryReplyAsOneObject) {
  demoFolder folder;
  const auto r =
      devbridge(withCommands(folder.dir.path(), {"stat hello.txt", "stat missing", "cat ten.bin 0 4"}, {"--json"}));
  // Status 1 comes from "stat missing"; the commands after it still run and print.
  EXPECT_EQ(r.status, 1);
  std::vector<sandbox::v1::Response> replies;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    sandbox::v1::Response reply;
    // Each stdout line must parse on its own as exactly one Response.
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(line, &reply).ok()) << line;
    replies.push_back(reply);
  }
  ASSERT_EQ(replies.size(), 3u) << r.out;
  // Six bytes is "hello\n", as written by demoFolder.
  EXPECT_EQ(replies[0].stat().info().size(), 6u);
  // 0644 is 420, the same value the text form of stat prints as 0x000001a4.
  EXPECT_EQ(replies[0].stat().info().mode(), 0644u);
  // JsonStringToMessage accepts both the proto field names and their lowerCamelCase forms, so a
  // successful parse alone would not show which names devbridge printed.
  EXPECT_NE(r.out.find("\"mtime_unix\""), std::string::npos) << "schema field names";
  // Code 2 is ENOENT, the same number the text form shows for "stat missing".
  EXPECT_EQ(replies[1].error().code(), 2);
  EXPECT_EQ(replies[2].read_file().data(), "0123");
  // The error must not also be printed as text on stderr.
  EXPECT_EQ(r.err.find("error 2"), std::string::npos) << "an error reply prints once, as JSON";
}

TEST(Devbridge, CommandsFromAPipe) {
  demoFolder folder;
  // Commands come from standard input: the comment line and the blank line are skipped, the quoted
  // 'hello.txt' reaches stat without its quotes, and the last line has no line feed.
  auto r = devbridge({"--shared-folder", folder.dir.path()}, "ping\n# a comment\n\nstat 'hello.txt'\ncat ten.bin 0 2");
  EXPECT_EQ(r.status, 0) << r.err;
  // pong is followed directly by the stat output, so the comment and blank lines printed nothing.
  EXPECT_TRUE(r.out.starts_with("pong\npath   hello.txt\n")) << r.out;
  // "01" is bytes 0 and 1 of ten.bin, so the final unterminated line was still run.
  EXPECT_TRUE(r.out.ends_with("\n01")) << "the last line needs no line feed: " << r.out;

  // A failing first line does not stop the ping after it, but the status stays 1.
  r = devbridge({"--shared-folder", folder.dir.path()}, "stat missing\nping\n");
  EXPECT_EQ(r.status, 1);
  // The error goes only to stderr, so stdout holds just the pong.
  EXPECT_EQ(r.out, "pong\n");

  // The stat after quit would fail; an exit status of 0 therefore shows that it never ran.
  r = devbridge({"--shared-folder", folder.dir.path()}, "quit\nstat missing\n");
  EXPECT_EQ(r.status, 0) << "nothing runs after quit";
}

// Checks that help lists each command's usage and that log prints only sidecar lines not yet shown
// unless "all" is given.
TEST(Devbridge, HelpAndLog) {
  demoFolder folder;
  const auto r = devbridge(withCommands(folder.dir.path(), {"help", "log", "log", "log all"}));
  EXPECT_EQ(r.status, 0);
  // Each usage must begin a line and be followed by a space or line feed. This way "reset" is not
  // satisfied by "reset-all", and regexEscape keeps brackets literal.
  for (const char* usage : {"ping",
                            "stat [PATH]",
                            "ls [PATH]",
                            "cat PATH [OFFSET [SIZE]]",
                            "put LOCAL REMOTE [OFFSET]",
                            "touch PATH [MODE]",
                            "mkdir PATH [MODE]",
                            "rm [-r] PATH",
                            "mv FROM TO",
                            "truncate PATH SIZE",
                            "run [-t NAME] [-d DIR] [--max-token N] [--front] COMMAND",
                            "send-line [-t NAME] TEXT",
                            "send-key [-t NAME] KEYS",
                            "ctrl [-t NAME] LETTER",
                            "view [-t NAME] [--max-token N] [--front]",
                            "view-last [-t NAME] [--max-token N] [--front]",
                            "kill [-t NAME]",
                            "reset [-t NAME]",
                            "reset-all",
                            "log [all]",
                            "help [CMD]",
                            "quit",
                            "exit"})
    EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)" + regexEscape(usage) + "[ \n]"))) << usage;
  // The first "log" shows the sidecar's lines so far, the second only lines
  // that came since, "log all" every line again.
  const std::string starting = "sidecar starting ";
  // Counts the starting line in all of the output: it appears once for the first log, not at all
  // for the second, and once more for "log all", giving 2. The search restarts at at + 1 so the
  // same hit is not counted twice.
  std::size_t starts = 0;
  for (auto at = r.out.find(starting); at != std::string::npos; at = r.out.find(starting, at + 1)) ++starts;
  EXPECT_EQ(starts, 2u) << r.out;
  EXPECT_NE(r.out.find("ws connected\n"), std::string::npos) << r.out;
}

TEST(Devbridge, StartFailures) {
  tempDir folder;
  // The missing shared folder makes the sidecar exit with status 1 before it connects.
  auto r = devbridge({"--shared-folder", folder.file("missing"), "-c", "ping"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the sidecar exited with status 1 before it connected"), std::string::npos) << r.err;
  // Said once, and no log folder is kept for a sidecar that wrote no log file.
  const auto invalid = r.err.find("shared folder invalid");
  // The reason must appear exactly once: the second find starts just past the first hit and must
  // find nothing.
  ASSERT_NE(invalid, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("shared folder invalid", invalid + 1), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("log is kept"), std::string::npos) << r.err;

  // A bad option is a usage error, status 2, reported before anything starts.
  r = devbridge({"--bogus", "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("unknown option: --bogus\n")) << r.err;

  // A non-loopback listen address is also rejected as usage, with status 2.
  r = devbridge({"--listen", "0.0.0.0:8080"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("loopback only"), std::string::npos) << r.err;

  // A port that is taken.
  bridgekit::testBridge other;
  // The option is valid here, so the status is 1, not 2: it is the listen itself that fails on the
  // port other already holds.
  r = devbridge({"--listen", "127.0.0.1:" + std::to_string(other.port()), "-c", "ping"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:"), std::string::npos) << r.err;
}

TEST(Devbridge, WithoutAFolderItSharesAFreshOne) {
  // The -c commands run in order; the first ls prints nothing because the fresh folder is empty,
  // which is why stdout begins with touch's "ok".
  const auto r = devbridge({"-c", "ls", "-c", "touch a", "-c", "ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The file made by touch is listed with size 0.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("ok\n-rw.{7} 0 [-0-9: ]+ a\n"))) << r.out;
}

// A signal to devbridge stops the sidecar (SIGTERM, then a wait) before it
// leaves; a script stopped this way has not succeeded.
TEST(Devbridge, SignalsStopTheSidecarInOrder) {
  // SIGTERM and SIGINT must both stop the sidecar in the same orderly way.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    demoFolder folder;
    tempDir logs;
    // Without -c it waits for commands on its standard input.
    devbridgeChild child({"--shared-folder", folder.dir.path(), "--log-dir", logs.path()});
    // Waits until stderr reports the sidecar's pid; only then is there a sidecar to check on.
    ASSERT_TRUE(child.readUntil([](const std::string& err) { return sidecarPidIn(err) > 0; })) << child.sofar().err;
    const pid_t sidecar = sidecarPidIn(child.sofar().err);
    // The sidecar must still be alive before the signal, or the check after it would prove
    // nothing.
    ASSERT_FALSE(processGone(sidecar));
    ::kill(child.pid(), sig);
    const auto r = child.finish();
    // Ending by a signal counts as failure.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(processGone(sidecar));
    // No "killed" on stderr means devbridge never had to go beyond SIGTERM.
    EXPECT_EQ(r.err.find("killed"), std::string::npos) << "SIGTERM was enough: " << r.err;
    // The sidecar went through its own shutdown.
    const auto logFile = fs::directory_iterator(logs.path())->path();
    EXPECT_NE(readFile(logFile).find("sidecar shutting down"), std::string::npos) << readFile(logFile);
  }
}

// The session ends, and the sidecar's log folder, a temporary one, is kept
// for the failure to be looked into; a session that went well removes it.
TEST(Devbridge, ASidecarThatEndsOnItsOwnEndsTheSession) {
  // Kills the sidecar from outside and checks that devbridge notices, ends with status 1, and
  // keeps the log; it then checks that a clean run removes its log folder unless --keep-logs is
  // given.
  demoFolder folder;
  devbridgeChild child({"--shared-folder", folder.dir.path()});
  ASSERT_TRUE(child.readUntil([](const std::string& err) { return sidecarPidIn(err) > 0; }));
  const pid_t sidecar = sidecarPidIn(child.sofar().err);
  ::kill(sidecar, SIGKILL);
  // Waits until the sidecar is really gone, so the pings that follow meet a dead sidecar.
  ASSERT_TRUE(goneWithin(sidecar, 10s));
  child.write("ping\nping\n");
  const auto r = child.finish();
  EXPECT_EQ(r.status, 1);
  // Neither ping produced a pong.
  EXPECT_EQ(r.out, "");
  // 128 + SIGKILL (9) gives 137, the status reported for a sidecar ended by that signal.
  EXPECT_NE(r.err.find("the sidecar has exited with status " + std::to_string(128 + SIGKILL)), std::string::npos)
      << r.err;
  const auto kept = lineAfter(r.err, "devbridge: the sidecar's log is kept: ");
  ASSERT_FALSE(kept.empty()) << r.err;
  // The kept file is the sidecar's log from its start.
  EXPECT_NE(readFile(kept).find("sidecar starting"), std::string::npos) << kept;

  // Looked at while each child, and so its TMPDIR, is still there.
  devbridgeChild wellChild(withCommands(folder.dir.path(), {"log all"}));
  wellChild.closeInput();
  const auto well = wellChild.finish();
  EXPECT_EQ(well.status, 0) << well.err;
  // "log all" prints the line naming the log file; its folder is a temporary one.
  const auto logFile = lineAfter(well.out, " logging to ");
  ASSERT_FALSE(logFile.empty()) << well.out;
  // After a clean session, the log's whole folder must be gone.
  EXPECT_FALSE(fs::exists(fs::path(logFile).parent_path())) << logFile;

  // --keep-logs keeps the log even after a session that succeeded, and says where it is.
  devbridgeChild keepChild(withCommands(folder.dir.path(), {"ping"}, {"--keep-logs"}));
  keepChild.closeInput();
  const auto keep = keepChild.finish();
  EXPECT_EQ(keep.status, 0) << keep.err;
  const auto keptAnyway = lineAfter(keep.err, "devbridge: the sidecar's log is kept: ");
  ASSERT_FALSE(keptAnyway.empty()) << keep.err;
  EXPECT_TRUE(fs::exists(keptAnyway));
}

// Even when devbridge dies without stopping it, the sidecar sees its parent
// gone (PARENT_PID) and ends within the parent watch's period.
TEST(Devbridge, SidecarEndsWhenDevbridgeIsKilled) {
  // SIGKILL gives devbridge no chance to stop the sidecar; the sidecar must still end within 10
  // seconds on its own.
  demoFolder folder;
  devbridgeChild child({"--shared-folder", folder.dir.path()});
  ASSERT_TRUE(child.readUntil([](const std::string& err) { return sidecarPidIn(err) > 0; }));
  const pid_t sidecar = sidecarPidIn(child.sofar().err);
  ::kill(child.pid(), SIGKILL);
  child.finish();
  EXPECT_TRUE(goneWithin(sidecar, 10s));
}

// Ctrl-C at the prompt clears the line, however often, and only Ctrl-D or
// quit leave.
TEST(Devbridge, ConsoleOnATerminal) {
  demoFolder folder;
  consoleOnTerminal console(folder.dir.path());
  // The banner and the sidecar pid are printed before the first prompt.
  ASSERT_TRUE(console.waitFor("devbridge> "));
  const pid_t sidecar = sidecarPidIn(console.screen());
  ASSERT_GT(sidecar, 0) << console.screen();
  EXPECT_NE(console.screen().find("Type \"help\" for the commands"), std::string::npos);
  EXPECT_NE(console.screen().find("  mount reply    /mnt/shared (what devbridge told the sidecar"), std::string::npos);
  // Later waits search only the screen past this offset, so text printed earlier cannot satisfy
  // them.
  auto mark = console.screen().size();
  // Keys are typed only once the line editor is reading in raw mode; otherwise the terminal itself
  // would handle them.
  ASSERT_TRUE(console.waitRawMode());
  console.type("cat hello.txt\r");
  ASSERT_TRUE(console.waitFor("hello\r\n", mark));
  ASSERT_TRUE(console.waitFor("devbridge> ", mark));

  // Ctrl-C is tried both after typed text and on an empty line.
  for (const char* typed : {"stat missing", ""}) {
    SCOPED_TRACE(typed);
    mark = console.screen().size();
    ASSERT_TRUE(console.waitRawMode());
    console.type(typed);
    // Ctrl-C discards what the terminal has not handed on yet, as it should.
    ASSERT_TRUE(console.waitFor(typed, mark));
    console.type("\x03");
    // The echoed line ends in ^C and a new line, then a fresh prompt follows.
    ASSERT_TRUE(console.waitFor(std::string(typed) + "^C\r\n", mark));
    ASSERT_TRUE(console.waitFor("devbridge> ", mark));
  }
  mark = console.screen().size();
  ASSERT_TRUE(console.waitRawMode());
  console.type("ping\r");
  ASSERT_TRUE(console.waitFor("pong\r\n", mark));
  // No ENOENT anywhere on screen shows that the "stat missing" line cleared by Ctrl-C never ran.
  EXPECT_EQ(console.screen().find("ENOENT"), std::string::npos) << "the line cleared was not run";
  ASSERT_TRUE(console.waitFor("devbridge> ", mark));
  ASSERT_TRUE(console.waitRawMode());
  // Ctrl-D on an empty line leaves with status 0 and stops the sidecar.
  console.type("\x04");
  EXPECT_EQ(console.exitStatus(), 0) << console.screen();
  EXPECT_TRUE(processGone(sidecar));
}

// Tab completes commands, options, and paths in the shared folder, which the
// sidecar lists.
TEST(Devbridge, ConsoleCompletes) {
  demoFolder folder;
  // A name with a space, so that path completion has to escape it.
  std::ofstream(folder.file("docs/b c.md")) << "b\n";
  consoleOnTerminal console(folder.dir.path());
  ASSERT_TRUE(console.waitFor("devbridge> "));
  struct tabCase {
    const char* typed;  // Tab after it
    std::string shown;  // what the line then shows after the prompt
  };
  // A unique command or file completes and gets a trailing space; a folder gets "/" and no space;
  // the space in "b c.md" is shown escaped; options and help's argument complete too.
  const tabCase cases[] = {
      {"ca", "cat "},        {"cat h", "cat hello.txt "},
      {"ls do", "ls docs/"}, {"cat docs/b", "cat docs/b\\ c.md "},
      {"rm -", "rm -r "},    {"help view-l", "help view-last "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto mark = console.screen().size();
    ASSERT_TRUE(console.waitRawMode());
    console.type(c.typed);
    console.type("\t");
    ASSERT_TRUE(console.waitFor(c.shown, mark));
    // Ctrl-C empties the line, so the next case starts from a clean prompt.
    console.type("\x03");
    ASSERT_TRUE(console.waitFor("^C\r\n", mark));
    // Waits for the prompt printed after this case's ^C, not an earlier one.
    ASSERT_TRUE(console.waitFor("devbridge> ", console.screen().find("^C\r\n", mark)));
  }
  // Two candidates that share no more: a second Tab lists them.
  auto mark = console.screen().size();
  ASSERT_TRUE(console.waitRawMode());
  // "res" extends only to the shared prefix "reset"; the second Tab lists both candidates.
  console.type("res\t\t");
  ASSERT_TRUE(console.waitFor("reset", mark));
  ASSERT_TRUE(console.waitFor("reset-all", mark));
  // Ctrl-U (0x15) empties the line; "docs/a" then completes to the only match, a.md, and Enter
  // runs cat on it.
  console.type(
      "\x15"
      "cat docs/a\t\r");
  // "# a" is a.md's content, so the completed path was the right one.
  ASSERT_TRUE(console.waitFor("# a\r\n", mark));
  // The prompt after the file's text, in raw mode again: a Ctrl-D typed
  // while the line editor is not reading would be taken by the terminal.
  ASSERT_TRUE(console.waitFor("devbridge> ", console.screen().find("# a\r\n", mark)));
  ASSERT_TRUE(console.waitRawMode());
  console.type("\x04");
  EXPECT_EQ(console.exitStatus(), 0) << console.screen();
}

// The lines entered are kept in the history file, and the next session
// recalls them with the up arrow.
TEST(Devbridge, HistoryKeptAcrossSessions) {
  demoFolder folder;
  tempDir state;
  // The sub folder does not exist yet, so the history file's parent has to be created.
  const auto file = state.file("sub/history");
  {
    consoleOnTerminal console(folder.dir.path(), "dumb", {"--history", file});
    ASSERT_TRUE(console.waitFor("devbridge> "));
    ASSERT_TRUE(console.waitRawMode());
    console.type("cat ten.bin 0 3\r");
    // Searched from offset 0, since the first three bytes of ten.bin appear only once in this
    // session.
    ASSERT_TRUE(console.waitFor("012", 0));
    ASSERT_TRUE(console.waitRawMode());
    console.type("quit\r");
    EXPECT_EQ(console.exitStatus(), 0) << console.screen();
  }
  // The first session wrote its lines to the file given by --history.
  EXPECT_NE(readFile(file).find("cat"), std::string::npos) << readFile(file);
  consoleOnTerminal again(folder.dir.path(), "dumb", {"--history", file});
  ASSERT_TRUE(again.waitFor("devbridge> "));
  const auto mark = again.screen().size();
  ASSERT_TRUE(again.waitRawMode());
  // The first up arrow recalls quit and the second the cat line before it; Enter runs that line
  // again.
  again.type("\x1b[A\x1b[A\r");  // the line before quit
  ASSERT_TRUE(again.waitFor("012", mark));
  ASSERT_TRUE(again.waitFor("devbridge> ", mark));
  ASSERT_TRUE(again.waitRawMode());
  again.type("\x04");
  EXPECT_EQ(again.exitStatus(), 0) << again.screen();

  // Without --history the file is under HOME.
  consoleOnTerminal byDefault(folder.dir.path());
  ASSERT_TRUE(byDefault.waitFor("devbridge> "));
  ASSERT_TRUE(byDefault.waitRawMode());
  byDefault.type("ping\r");
  ASSERT_TRUE(byDefault.waitFor("pong"));
  ASSERT_TRUE(byDefault.waitRawMode());
  byDefault.type("\x04");
  EXPECT_EQ(byDefault.exitStatus(), 0) << byDefault.screen();
  // The default history path is HOME/.local/state/devbridge/history.
  EXPECT_NE(readFile(byDefault.home() + "/.local/state/devbridge/history").find("ping"), std::string::npos);
}

// At the console, a sidecar that ends on its own leaves its log kept, and
// the console names the file.
TEST(Devbridge, ConsoleKeepsTheLogOfAFailedSession) {
  demoFolder folder;
  consoleOnTerminal console(folder.dir.path());
  ASSERT_TRUE(console.waitFor("devbridge> "));
  const pid_t sidecar = sidecarPidIn(console.screen());
  ASSERT_GT(sidecar, 0) << console.screen();
  // The banner names the sidecar's log file before any command runs.
  const auto logFile = lineAfter(console.screen(), "  sidecar log    ");
  ASSERT_FALSE(logFile.empty()) << console.screen();
  ::kill(sidecar, SIGKILL);
  ASSERT_TRUE(goneWithin(sidecar, 10s));
  ASSERT_TRUE(console.waitRawMode());
  console.type("ping\r");
  // The next command after the sidecar's death ends the console with status 1.
  EXPECT_EQ(console.exitStatus(), 1) << console.screen();
  const auto kept = lineAfter(console.screen(), "devbridge: the sidecar's log is kept: ");
  // The banner line may hold more text after the path, so only the part before the first space is
  // compared.
  EXPECT_EQ(kept, logFile.substr(0, logFile.find(' '))) << console.screen();
  EXPECT_NE(readFile(kept).find("sidecar starting"), std::string::npos);
}

}  // namespace
