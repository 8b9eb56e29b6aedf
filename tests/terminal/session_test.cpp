// Sessions on real shells: start, environment, descriptors, the end of the
// stream, close, the interrupt, and the pump held by a full queue.
#include "terminal/session.h"
#include "terminal/actions.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "helpers.h"

namespace terminal {
namespace {

using namespace std::chrono_literals;
using bridgekit::tempDir;
using testing::childProcesses;
using testing::logCapture;
using testing::readToEnd;
using testing::readUntil;
using testing::scopedEnv;
using testing::startShell;

class SessionTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(childProcesses(), std::vector<int>{}) << "a shell was left behind"; }
};

// A pseudo-terminal program: /bin/sh running script.
ptyCommand shScript(std::string script) {
  ptyCommand cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"-c", std::move(script)};
  return cmd;
}

// Runs line, which prints tag<number>, and returns the number. The echo of
// the typed line quotes the brackets, so only the output matches.
int shellNumber(terminalSession& s, const std::string& tag, const std::string& line) {
  s.writePTY(line + "\n");
  std::string out;
  std::smatch m;
  const std::regex re(tag + "<(\\d+)>");
  while (!std::regex_search(out, m, re)) {
    std::string more;
    if (!readUntil(s, ">", &more)) return -1;
    out += more;
  }
  return std::stoi(m[1]);
}

TEST_F(SessionTest, StartsBashInTheDirectoryWithTheManagedPrompt) {
  const tempDir dir;
  auto created = newTerminalSession("t", dir.path());
  ASSERT_FALSE(created.err) << created.err.message();
  auto& s = *created.session;
  EXPECT_EQ(s.name(), "t");
  EXPECT_EQ(s.shellType(), "bash");
  EXPECT_FALSE(s.promptSynced());
  EXPECT_FALSE(s.isRunning());
  EXPECT_EQ(s.getCols(), 500);
  // The first output holds the marker.
  EXPECT_TRUE(s.drainUntilPrompt(10s));
  const auto real = std::filesystem::canonical(dir.path()).string();
  s.writePTY("printf 'PWD<%s> SIZE<%s>\\n' \"$(pwd -P)\" \"$(stty size)\"\n");
  EXPECT_TRUE(readUntil(s, "PWD<" + real + "> SIZE<24 500>"));
}

// A shell resized after drawing its prompt draws it again, and a first run
// would count that prompt as the end of its command: the size is in place
// before the program starts.
TEST_F(SessionTest, PseudoTerminalHasItsSizeBeforeTheProgramStarts) {
  auto cmd = shScript("stty size");
  cmd.rows = initialRows;
  cmd.cols = initialCols;
  auto started = startPTY(cmd);
  ASSERT_FALSE(started.err) << started.err.message();
  std::string out;
  std::array<char, 256> buf{};
  for (;;) {
    const auto r = started.handle->Read(buf);
    out.append(buf.data(), r.n);
    if (r.eof || r.err) break;
  }
  (void)started.handle->Wait();
  EXPECT_NE(out.find("24 500"), std::string::npos) << out;
}

// The waiter closes the master as soon as the shell is reaped, which may
// fall between two Reads of the pump: the next Read still hands on what the
// shell wrote last, then reports the end; nothing else reaches the master.
TEST_F(SessionTest, ReadAfterTheReapAndCloseDrainsTheLastOutput) {
  auto cmd = shScript("printf 'tail-%s' $((6*7)); exit 3");
  auto started = startPTY(cmd);
  ASSERT_FALSE(started.err) << started.err.message();
  auto& pty = *started.handle;
  EXPECT_EQ(pty.Wait().message(), "exit status 3");
  ASSERT_FALSE(pty.Close());
  EXPECT_EQ(pty.Fd(), -1);
  EXPECT_TRUE(pty.Write(std::string_view("x")).err);
  std::string out;
  std::array<char, 4> buf{};  // several Reads for the drain
  ioResult r;
  while (!(r = pty.Read(buf)).eof && !r.err) out.append(buf.data(), r.n);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(out, "tail-42");
  // Once drained, the master is gone for good.
  EXPECT_EQ(pty.Read(buf).err.message(), "file already closed");
}

// Whether the shell is at its prompt with nothing after it rests on the
// probe: while output waits on the master it has no count; once read, the
// count includes that read, so a chunk that has left the master is never
// both unseen there and uncounted.
TEST_F(SessionTest, TheProbeCountsAReadTogetherWithTheOutputItTook) {
  auto cmd = shScript("printf ready; read -r x");
  auto started = startPTY(cmd);
  ASSERT_FALSE(started.err) << started.err.message();
  auto& pty = *started.handle;
  auto* probe = dynamic_cast<outputProbe*>(&pty);
  ASSERT_NE(probe, nullptr);
  std::array<char, 64> buf{};
  std::string out;
  std::uint64_t reads = 0;
  while (out.find("ready") == std::string::npos) {
    const auto r = pty.Read(buf);
    ASSERT_FALSE(r.eof || r.err);
    out.append(buf.data(), r.n);
    ++reads;
  }
  EXPECT_EQ(probe->ReadsIfDrained(), reads);
  ASSERT_FALSE(pty.Write(std::string_view("x\n")).err);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (probe->ReadsIfDrained().has_value() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(probe->ReadsIfDrained(), std::nullopt) << "the echo waits on the master";
  const auto r = pty.Read(buf);
  ASSERT_GT(r.n, 0u);
  (void)pty.Wait();
  (void)pty.Close();
}

TEST_F(SessionTest, BlankDirectoryInheritsTheWorkingDirectory) {
  auto s = startShell("t", " \t ");
  ASSERT_TRUE(s);
  const auto cwd = std::filesystem::canonical(std::filesystem::current_path()).string();
  s->writePTY("printf 'PWD<%s>\\n' \"$(pwd -P)\"\n");
  EXPECT_TRUE(readUntil(*s, "PWD<" + cwd + ">"));
}

TEST_F(SessionTest, EnvironmentHoldsTheSettingsAndKeepsTheRest) {
  const scopedEnv home("HOME", "/home/someone else");
  const scopedEnv ps1("PS1", "inherited$ ");
  auto s = startShell("t");
  ASSERT_TRUE(s);
  s->writePTY(
      "printf 'ENV<%s|%s|%s|%s|%s|%s>\\n' \"$TERM\" \"$HOME\" \"$GIT_CONFIG_VALUE_0\" \"${BASH_ENV-unset}\" "
      "\"$PAGER\" \"$BASH_SILENCE_DEPRECATION_WARNING\"; false\n");
  // The managed prompt reports the status of the command before it.
  std::string out;
  ASSERT_TRUE(readUntil(*s, s->promptMarker() + "1__", &out));
  EXPECT_NE(out.find("ENV<xterm-256color|/home/someone else|always||cat|1>"), std::string::npos) << out;
}

// The prompt's key was in PS1, which bash exports: a child could read it
// and end a run early with a status of its own.
TEST_F(SessionTest, ThePromptsKeyStaysInTheShellAndItsFolderGoesWithIt) {
  const scopedEnv ps1("PS1", "inherited$ ");
  auto s = startShell("t");
  ASSERT_TRUE(s);
  ASSERT_NE(s->files(), nullptr);
  const auto folder = s->files()->path();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // What a child finds in its environment and in the shell's.
  EXPECT_EQ(shellNumber(*s, "FOUND",
                        "echo FOUND'<'$( (env; tr '\\0' '\\n' </proc/$$/environ) 2>/dev/null | "
                        "grep -c -e __VOREL_PROMPT__ -e '^PS1=')'>'"),
            0);
  s->close();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(SessionTest, StartFailuresAreErrors) {
  const tempDir noBash;
  const tempDir notAProgram;
  std::filesystem::create_directory(notAProgram.file("zsh"));
  struct {
    const char* name;
    std::optional<std::string> path;  // PATH; nullopt keeps it
    std::optional<std::string> shell;
    std::string workDir;
    std::string want;
  } const cases[] = {
      {"missing program", noBash.path(), "/nonexistent/bash", "", "exec /nonexistent/bash: no such file or directory"},
      {"bare name not on PATH", noBash.path(), "nosuchzsh", "",
       "exec: \"nosuchzsh\": executable file not found in $PATH"},
      {"a directory", noBash.path(), notAProgram.file("zsh"), "",
       "exec " + notAProgram.file("zsh") + ": permission denied"},
      {"missing directory", std::nullopt, std::nullopt, "/nonexistent/dir",
       "chdir /nonexistent/dir: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<scopedEnv> path, shell;
    if (c.path) path.emplace("PATH", *c.path);
    if (c.shell) shell.emplace("SHELL", *c.shell);
    const auto created = newTerminalSession("t", c.workDir);
    EXPECT_EQ(created.session, nullptr);
    EXPECT_EQ(created.err.message(), c.want);
    EXPECT_EQ(childProcesses(), std::vector<int>{});
  }
}

// The descriptors of a process: number to what it refers to.
std::map<int, std::string> descriptorsOf(int pid) {
  std::map<int, std::string> fds;
#if defined(__linux__)
  const auto dir = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::error_code ec;
    fds[std::stoi(entry.path().filename().string())] = std::filesystem::read_symlink(entry.path(), ec).string();
  }
#elif defined(__APPLE__)
  const std::string cmd = "lsof -nP -a -p " + std::to_string(pid) + " -d 0-65535 -F fn";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[4096];
    int fd = -1;
    while (std::fgets(line, sizeof line, p)) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      if (l.size() > 1 && l[0] == 'f') fd = std::stoi(l.substr(1));
      if (l.size() > 1 && l[0] == 'n' && fd >= 0) fds[fd] = l.substr(1);
    }
    ::pclose(p);
  }
#endif
  return fds;
}

TEST_F(SessionTest, ShellInheritsNoDescriptorOfTheSidecar) {
  const tempDir dir;
  auto other = startShell("other");  // its master is open in this process
  ASSERT_TRUE(other);
  const auto fileA = dir.file("a");
  const auto fileB = dir.file("b");
  const int withFlag = ::open(fileA.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  // One without the flag, as a careless library might open it.
  const int withoutFlag = ::open(fileB.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(withFlag, 0);
  ASSERT_GE(withoutFlag, 0);
  auto s = startShell("t");
  ASSERT_TRUE(s);
  const int pid = shellNumber(*s, "PID", "echo PID'<'$$'>'");
  ASSERT_GT(pid, 0);
  const auto fds = descriptorsOf(pid);
  ::close(withFlag);
  ::close(withoutFlag);
  if (fds.empty()) GTEST_SKIP() << "cannot list the descriptors of a process here";
  ASSERT_TRUE(fds.count(0) && fds.count(1) && fds.count(2));
  // Every descriptor is the shell's terminal: bash keeps a copy of it above
  // the standard streams (fd 255), and nothing else.
  for (const auto& [fd, target] : fds) EXPECT_EQ(target, fds.at(0)) << "descriptor " << fd;
}

TEST_F(SessionTest, ShellInheritsNoSignalDispositionOrMaskOfTheSidecar) {
#if !defined(__linux__)
  GTEST_SKIP() << "reads /proc";
#endif
  // The sidecar ignores SIGPIPE and its threads may block signals.
  struct sigaction ignore {
  }, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);
  auto s = startShell("t");
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_TRUE(s);
  // A command run by the shell shows what the shell was given.
  s->writePTY("grep -E '^Sig(Blk|Ign)' /proc/self/status | tr -d '\\t' | tr '\\n' ' '; echo END'<'\n");
  std::string out;
  ASSERT_TRUE(readUntil(*s, "END<", &out));
  EXPECT_NE(out.find("SigBlk:0000000000000000 SigIgn:0000000000000000 END<"), std::string::npos) << out;
}

TEST_F(SessionTest, ShellThatExitsClosesTheQueueAfterItsLastOutput) {
  const logCapture log;
  auto s = startShell("t");
  ASSERT_TRUE(s);
  s->writePTY("echo bye-$((6*7)); exit 3\n");
  std::string out;
  ASSERT_TRUE(readToEnd(*s, &out));
  EXPECT_NE(out.find("bye-42"), std::string::npos) << out;
  EXPECT_TRUE(log.waitFor("terminal \"t\" exited: exit status 3"));
  // A later drain sees the end at once.
  EXPECT_FALSE(s->drainUntilPrompt(10s));
  EXPECT_TRUE(log.contains("terminal \"t\" drainUntilPrompt: channel closed after 0 bytes"));
}

TEST_F(SessionTest, KilledShellHandsOnItsRemainingOutputThenEnds) {
  auto s = startShell("t");
  ASSERT_TRUE(s);
  // The shell is gone right after its output: the pump must still deliver it.
  s->writePTY("echo last-$((3+4)); kill -9 $$\n");
  std::string out;
  ASSERT_TRUE(readToEnd(*s, &out));
  EXPECT_NE(out.find("last-7"), std::string::npos) << out;
}

TEST_F(SessionTest, ExitedShellEndsTheStreamWhileABackgroundJobHoldsTheTerminal) {
  auto s = startShell("t");
  ASSERT_TRUE(s);
  const int job = shellNumber(*s, "JOB", "sleep 30 & echo JOB'<'$!'>'");
  ASSERT_GT(job, 0);
  s->writePTY("exit\n");
  EXPECT_TRUE(readToEnd(*s));
  ::kill(job, SIGKILL);
}

TEST_F(SessionTest, CloseReturnsWhileABackgroundJobHoldsTheTerminal) {
  auto s = startShell("t");
  ASSERT_TRUE(s);
  const int job = shellNumber(*s, "JOB", "sleep 30 & echo JOB'<'$!'>'");
  ASSERT_GT(job, 0);
  // A bare blocking read of the master would wait for the job to end.
  const auto start = std::chrono::steady_clock::now();
  s->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(s->isClosed());
  EXPECT_FALSE(s->isRunning());
  // A second close has nothing left to do.
  s->close();
  EXPECT_TRUE(readToEnd(*s, nullptr, 1s));
  ::kill(job, SIGKILL);
}

// The interrupt is a signal to the terminal's foreground process group (the
// command the shell waits for), not a character typed into the terminal.
TEST_F(SessionTest, TheInterruptReachesTheForegroundCommandWithoutTyping) {
  auto s = startShell("i");
  ASSERT_TRUE(s);
  s->writePTY("sh -c 'trap \"echo G\"\"OT; exit 7\" INT; echo REA\"\"DY; while :; do sleep 0.1; done'\n");
  ASSERT_TRUE(readUntil(*s, "READY"));
  sendInterrupt(*s);
  EXPECT_TRUE(readUntil(*s, "GOT"));
}

TEST_F(SessionTest, APumpWithNobodyReadingHoldsTheShellAndLosesNothing) {
  auto s = startShell("p");
  ASSERT_TRUE(s);
  s->writePTY("head -c 3000000 /dev/zero | tr '\\0' a; echo E''ND\n");
  auto& q = s->outputChan();
  while (q.size() < q.capacity()) std::this_thread::sleep_for(1ms);
  std::string out;
  ASSERT_TRUE(readUntil(*s, "END", &out, 60s));
  std::size_t longest = 0;
  for (std::size_t at = 0, run = 0; at < out.size(); ++at)
    longest = std::max(longest, run = out[at] == 'a' ? run + 1 : 0);
  EXPECT_EQ(longest, 3000000u);
}

}  // namespace
}  // namespace terminal
