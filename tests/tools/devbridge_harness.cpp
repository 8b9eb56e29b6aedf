/*
 * Starts devbridge the way a user would and collects what it prints, always against a deadline.
 * devbridgeChild launches it with posix_spawn and three pipes; readUntil polls stdout and stderr
 * into result_, and finish reads to the end (killing it after runLimit), reaps it and takes the
 * sidecar pid from stderr. consoleOnTerminal forks it onto a new pseudo-terminal and appends
 * everything read from the master to screen_, which waitFor searches from a caller's mark;
 * waitRawMode gates typing. Both destructors SIGKILL and reap a child that was not reaped yet, so
 * a failed assertion leaves no process behind.
 */
#include "devbridge_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <libproc.h>
#include <util.h>
#else
#include <pty.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

extern char** environ;

namespace devbridgetest {
namespace {

// Negative once the deadline has passed; callers treat any value of zero or less as having run out
// of time.
std::chrono::milliseconds millisUntil(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

// Reads one chunk of at most 4096 bytes per wakeup. POLLHUP and POLLERR also lead to a read, so
// that the final read of 0 closes the stream; EINTR leaves it open to retry. A closed stream is
// set to -1, which poll skips and the loops test for.
void drainInto(const pollfd& p, int& fd, std::string& into) {
  if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
  char buf[4096];
  const auto n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<std::size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

// Only the first match counts; -1 when devbridge never printed the connected line.
pid_t sidecarPidIn(const std::string& err) {
  static const std::regex line("sidecar pid ([0-9]+) connected");
  std::smatch m;
  return std::regex_search(err, m, line) ? static_cast<pid_t>(std::stol(m[1])) : -1;
}

// kill with signal 0 failing with ESRCH means no such process; any other failure, such as EPERM,
// means it still exists. A pid that can still be signalled may be a zombie, so its state is
// checked next.
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
#if defined(__APPLE__)
  proc_bsdinfo info{};
  return proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) == sizeof info && info.pbi_status == SZOMB;
#else
  // The state field follows the command name in parentheses. rfind is used because that name may
  // itself contain ')'. The state sits two characters after it, past a space, and 'Z' marks a
  // zombie.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
#endif
}

::testing::AssertionResult goneWithin(pid_t pid, std::chrono::milliseconds limit) {
  // Polls every 10 ms, since only a parent can waitpid for the process.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!processGone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline)
      return ::testing::AssertionFailure() << "process " << pid << " still runs";
    std::this_thread::sleep_for(10ms);
  }
  return ::testing::AssertionSuccess();
}

devbridgeChild::devbridgeChild(const std::vector<std::string>& args) {
  // Every child gets --sidecar with the built sidecar binary, ahead of the test's own arguments.
  std::vector<std::string> argv{DEVBRIDGE_BINARY, "--sidecar", SIDECAR_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // TMPDIR points at the object's temp folder; every other variable of the test's environment is
  // passed on unchanged.
  std::vector<std::string> env{"TMPDIR=" + tmp_.path()};
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).substr(0, 7) != "TMPDIR=") env.emplace_back(*e);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  int in[2], out[2], err[2];
  if (::pipe(in) || ::pipe(out) || ::pipe(err)) std::abort();
  // The dup2 file actions give the child fresh copies on 0, 1 and 2 without close-on-exec, so the
  // child keeps only its standard streams and no pipe end leaks into it.
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // When the spawn fails, pid_ is -1 and the destructor kills nothing. The child ends of the pipes
  // are still closed, so reads see end of file at once.
  if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

devbridgeChild::~devbridgeChild() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) ::close(fd);
}

void devbridgeChild::write(std::string_view text) const {
  // ASSERT in a void function returns only from here; a short write fails the test.
  ASSERT_EQ(::write(in_, text.data(), text.size()), ssize_t(text.size()));
}

// Gives devbridge end of file on its standard input, which ends a script piped into it.
void devbridgeChild::closeInput() {
  ::close(in_);
  in_ = -1;
}

bool devbridgeChild::readUntil(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // pred sees all of stderr read so far, not just the newest chunk. The result is pred's final
  // value, so false means a timeout, a poll error, or both streams ending without pred holding.
  while (!pred(result_.err) && (out_ >= 0 || err_ >= 0)) {
    const auto left = millisUntil(deadline);
    if (left <= 0ms) return false;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    drainInto(fds[0], out_, result_.out);
    drainInto(fds[1], err_, result_.err);
  }
  return pred(result_.err);
}

run devbridgeChild::finish() {
  // The predicate never holds, so readUntil returns false in every case; a stream still open then
  // means the deadline passed, and SIGKILL keeps waitpid from blocking.
  if (!readUntil([](const std::string&) { return false; }) && (out_ >= 0 || err_ >= 0)) {
    ADD_FAILURE() << "devbridge still runs after " << runLimit.count() << "s";
    ::kill(pid_, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  // Mirrors shell status: killed by SIGKILL (9) gives 128 + 9 = 137.
  result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result_.sidecar = sidecarPidIn(result_.err);
  return result_;
}

run devbridge(const std::vector<std::string>& args, std::string_view input) {
  devbridgeChild child(args);
  child.write(input);
  child.closeInput();
  auto r = child.finish();
  // The sidecar pid is known only when devbridge printed its connected line.
  if (r.sidecar > 0) {
    EXPECT_TRUE(processGone(r.sidecar)) << "sidecar " << r.sidecar << " left running";
  }
  return r;
}

std::vector<std::string> withCommands(const std::string& folder, const std::vector<std::string>& commands,
                                      std::vector<std::string> extra) {
  // Order: shared folder, extra arguments, then one -c pair per command, e.g. {"ls"} gives
  // --shared-folder F -c ls.
  std::vector<std::string> args{"--shared-folder", folder};
  args.insert(args.end(), extra.begin(), extra.end());
  for (const auto& c : commands) {
    args.push_back("-c");
    args.push_back(c);
  }
  return args;
}

std::string lineAfter(const std::string& text, const std::string& marker) {
  const auto at = text.find(marker);
  if (at == std::string::npos) return {};
  const auto from = at + marker.size();
  // Stops at the first \r or \n, so terminal output with CRLF endings yields just the text;
  // without a line end it runs to the end of text.
  const auto end = text.find_first_of("\r\n", from);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

consoleOnTerminal::consoleOnTerminal(const std::string& folder, const std::string& term,
                                     const std::vector<std::string>& extra) {
  std::vector<std::string> argv{DEVBRIDGE_BINARY, "--sidecar", SIDECAR_BINARY, "--shared-folder", folder};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Built from scratch: only these four variables, so the console does not see the test's own
  // environment.
  std::vector<std::string> env{"TERM=" + term, "HOME=" + home_.path(), "TMPDIR=" + tmp_.path(), "PATH=/usr/bin:/bin"};
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  for (auto& e : env) cenv.push_back(e.data());
  cargv.push_back(nullptr);
  cenv.push_back(nullptr);
  int slave = -1;
  if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  pid_ = ::fork();
  // setsid starts a new session and TIOCSCTTY makes the slave its controlling terminal, so Ctrl-C
  // typed on the master becomes SIGINT from the line discipline.
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on: the test runs threads.
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    // The slave becomes descriptors 0, 1 and 2; it is closed afterwards only when it is not one of
    // them.
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
    if (slave > 2) ::close(slave);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(slave);
}

consoleOnTerminal::~consoleOnTerminal() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(master_);
}

::testing::AssertionResult consoleOnTerminal::waitRawMode() {
  // Polls the terminal's local flags every 5 ms until ICANON is clear. A failing tcgetattr also
  // ends the loop, and that counts as success.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  termios t{};
  while (::tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return ::testing::AssertionFailure() << "still cooked";
    std::this_thread::sleep_for(5ms);
  }
  return ::testing::AssertionSuccess();
}

void consoleOnTerminal::type(std::string_view keys) {
  ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
}

::testing::AssertionResult consoleOnTerminal::waitFor(const std::string& text, std::size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // screen_ keeps everything ever read, so text that arrived before this call is found too when it
  // lies after from.
  while (screen_.find(text, from) == std::string::npos) {
    const auto left = millisUntil(deadline);
    pollfd p{master_, POLLIN, 0};
    // Fails on the deadline, on a poll error, or on a poll with nothing ready, and shows the whole
    // screen so far.
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return ::testing::AssertionFailure() << "no " << text << " in: " << screen_;
    char buf[4096];
    const auto n = ::read(master_, buf, sizeof buf);
    // A read of 0 or an error means the terminal ended before the text appeared.
    if (n <= 0) return ::testing::AssertionFailure() << "the terminal closed; no " << text << " in: " << screen_;
    screen_.append(buf, static_cast<std::size_t>(n));
  }
  return ::testing::AssertionSuccess();
}

int consoleOnTerminal::exitStatus() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  // WNOHANG polls every 10 ms; draining meanwhile lets a child blocked writing to a full terminal
  // go on and exit.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    drain();
    std::this_thread::sleep_for(10ms);
  }
  reaped_ = true;
  drain();  // what it wrote last
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void consoleOnTerminal::drain() {
  pollfd p{master_, POLLIN, 0};
  char buf[4096];
  // A zero timeout returns as soon as nothing more is ready to read.
  while (::poll(&p, 1, 0) > 0) {
    const auto n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return;
    screen_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace devbridgetest
