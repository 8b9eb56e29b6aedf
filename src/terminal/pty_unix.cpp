// Pseudo-terminals and shell processes on Unix.
//
// Spawning: everything the child needs (program path, argv, envp, working
// directory, descriptors) is prepared before fork, because a child forked
// from a threaded process may only make async-signal-safe calls. The parent
// blocks every signal around fork so that no handler of the sidecar runs in
// the child; the child sets every disposition to the default and then
// empties its mask, so the shell inherits neither the sidecar's handlers,
// its ignored SIGPIPE nor its mask. A failure in the child (chdir, exec) is
// written to a close-on-exec pipe: the parent reads end of file when exec
// succeeded, or the failure, which startPTY then returns.
//
// Descriptors: ours are created close-on-exec under spawnMutex, and every
// fork happens under it too, so no shell inherits one between its creation
// and the setting of FD_CLOEXEC. The child also closes every descriptor
// above its standard streams (but the report pipe), which keeps out any
// that a library opened without the flag. The one descriptor a shell is
// meant to inherit, its private input, is a pipe that holds only what the
// caller put in it, given the number the caller asked for.
//
// Reaping: the handle first waits for the child's end without reaping it
// (waitid with WNOWAIT), then reaps it under the handle's lock. Kill and
// Signal take that lock and refuse after the reap, so a signal never goes to
// a recycled pid.
#if defined(__APPLE__)
// select() with descriptor sets of any size (see waitReady); before any
// system header.
#define _DARWIN_UNLIMITED_SELECT 1
#endif
#include "terminal/pty.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#if defined(__linux__)
#include <poll.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "process/fd.h"
#include "process/log.h"
#include "process/mutex.h"
#include "terminal/shell.h"

namespace terminal {
namespace {

process::mutex spawnMutex;

const char* const closedText = "file already closed";

// What a reader may still take from the master once the shell has ended:
// more than the terminal buffers between a finished shell and the master.
constexpr std::size_t drainBudget = 256 * 1024;

using process::ownedFd;
using process::wakePipe;

bool setCloexec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

// A copy of fd numbered lowest or above (close-on-exec), so that the
// child's dup2 onto its standard streams (and its private input) never
// overwrites it.
bool moveAbove(ownedFd& fd, int lowest) {
  if (fd.get() >= lowest) return true;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, lowest);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

// The lowest descriptor the child's own ones may take: above the standard
// streams and a private input's.
constexpr int firstFreeFd = 10;

enum class readiness { ready, woken, failed };

// Waits until fd is readable (or writable) or wakeFd is readable; errno
// tells why on failed. A woken wait wins over a ready one.
readiness waitReady(int fd, bool forWrite, int wakeFd) {
#if defined(__APPLE__)
  // poll() does not support devices on macOS (its manual says so); select() does.
  // The sets are sized for the larger descriptor, which _DARWIN_UNLIMITED_SELECT
  // allows, so a shell whose master is descriptor 1024 or above works too.
  const int highest = std::max(fd, wakeFd);
  const auto words = static_cast<std::size_t>(highest) / NFDBITS + 1;
  std::vector<fd_mask> readBits(words);
  std::vector<fd_mask> writeBits(words);
  auto* readSet = reinterpret_cast<fd_set*>(readBits.data());
  auto* writeSet = reinterpret_cast<fd_set*>(writeBits.data());
  for (;;) {
    std::fill(readBits.begin(), readBits.end(), fd_mask{0});
    std::fill(writeBits.begin(), writeBits.end(), fd_mask{0});
    FD_SET(wakeFd, readSet);
    FD_SET(fd, forWrite ? writeSet : readSet);
    const int n = ::select(highest + 1, readSet, writeSet, nullptr, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return readiness::failed;
    }
    return FD_ISSET(wakeFd, readSet) ? readiness::woken : readiness::ready;
  }
#else
  pollfd fds[2] = {{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return readiness::failed;
    }
    if (fds[1].revents != 0) return readiness::woken;
    if ((fds[0].revents & POLLNVAL) != 0) {
      errno = EBADF;
      return readiness::failed;
    }
    // Readable, writable, hung up or in error: the read or write tells which.
    return readiness::ready;
  }
#endif
}

// Whether a read of fd would take something at once.
bool readableNow(int fd) {
#if defined(__APPLE__)
  // As in waitReady: select(), which handles devices there.
  const auto words = static_cast<std::size_t>(fd) / NFDBITS + 1;
  std::vector<fd_mask> readBits(words);
  auto* readSet = reinterpret_cast<fd_set*>(readBits.data());
  FD_SET(fd, readSet);
  timeval now{};
  return ::select(fd + 1, readSet, nullptr, nullptr, &now) > 0 && FD_ISSET(fd, readSet);
#else
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
#endif
}

std::string signalName(int sig) {
  const char* text = ::strsignal(sig);
  std::string s = text ? text : "signal " + std::to_string(sig);
  // macOS appends the number ("Killed: 9").
  if (auto colon = s.find(':'); colon != std::string::npos) s.resize(colon);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

class unixPtyHandle final : public ptyHandle, public processSignaler, public jobSignaler, public outputProbe {
 public:
  unixPtyHandle(ownedFd master, wakePipe wake, pid_t pid)
      : file_(master.release()), wake_(std::move(wake)), pid_(pid) {}

  ~unixPtyHandle() override {
    if (file_ >= 0) ::close(file_);
    // A handle dropped without Wait still leaves no process behind.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  unixPtyHandle(const unixPtyHandle&) = delete;
  unixPtyHandle& operator=(const unixPtyHandle&) = delete;

  process::error Close() override {
    process::lockGuard lock(mu_);
    if (closed_) return process::error(closedText);
    if (file_ < 0) return process::error::fromErrno(EINVAL);
    closed_ = true;
    // The shell is gone and what it wrote last may still wait in the master:
    // keep the master for the reader until it has taken that, even when it
    // is between two Reads right now.
    drainPending_ = reaped_;
    wake_.post();
    if (users_ == 0 && !drainPending_) releaseLocked();
    return {};
  }

  int Fd() const override {
    process::lockGuard lock(mu_);
    return closed_ ? -1 : file_;
  }

  process::error Kill() override { return Signal(SIGKILL); }

  process::error Signal(int sig) override {
    if (pid_ <= 0) return {};
    process::lockGuard lock(mu_);
    if (reaped_) return process::error("process already finished");
    if (::kill(pid_, sig) != 0) return process::error::fromErrno(errno);
    return {};
  }

  // The foreground group as the terminal knows it. Without a master there
  // is no terminal to interrupt; a group that has ended (its last process
  // gone) makes kill fail with ESRCH.
  process::error signalForeground(int sig) override {
    if (pid_ <= 0) return {};
    const int fd = acquire();
    if (fd < 0) return process::error(closedText);
    const pid_t foreground = ::tcgetpgrp(fd);
    releaseUse();
    if (foreground > 0) {
      if (::kill(-foreground, sig) != 0) return process::error::fromErrno(errno);
      return {};
    }
    // The shell leads its own group; never a group whose leader was reaped
    // and whose number may be another's now.
    process::lockGuard lock(mu_);
    if (reaped_) return process::error("process already finished");
    if (::kill(-pid_, sig) != 0) return process::error::fromErrno(errno);
    return {};
  }

  int sessionId() const override { return pid_ > 0 ? static_cast<int>(pid_) : 0; }

  ioResult Read(std::span<char> buf) override {
    const int fd = acquire(true);
    if (fd < 0) return {0, process::error(closedText), false};
    ioResult r;
    for (;;) {
      const auto ready = waitReady(fd, false, wake_.fd());
      if (ready == readiness::woken) {
        r = readAfterClose(fd, buf);
        break;
      }
      if (ready == readiness::failed) {
        r.err = process::error::fromErrno(errno);
        break;
      }
      const auto n = readCounted(fd, buf);
      if (n > 0) {
        r.n = static_cast<std::size_t>(n);
        break;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Reading the master fails with EIO once no process holds the slave
      // open (Linux); other systems report end of file.
      if (n == 0 || errno == EIO) {
        r.eof = true;
      } else {
        r.err = process::error::fromErrno(errno);
      }
      break;
    }
    releaseUse();
    return r;
  }

  std::optional<std::uint64_t> ReadsIfDrained() override {
    const int fd = acquire(true);
    process::lockGuard lock(readMu_);
    if (fd < 0) return reads_;  // a closed master holds nothing
    std::optional<std::uint64_t> reads;
    if (!readableNow(fd)) reads = reads_;
    releaseUse();
    return reads;
  }

  // The master answers for the terminal: its modes and foreground group
  // are the slave's.
  bool ShellEditsLine() override {
    if (pid_ <= 0) return false;
    const int fd = acquire();
    if (fd < 0) return false;
    termios modes{};
    const bool editing = ::tcgetattr(fd, &modes) == 0 && (modes.c_lflag & ICANON) == 0 && ::tcgetpgrp(fd) == pid_;
    releaseUse();
    return editing;
  }

  process::error Setsize(std::uint16_t rows, std::uint16_t cols) override {
    const int fd = acquire();
    if (fd < 0) return process::error(closedText);
    struct winsize ws {};
    ws.ws_row = rows;
    ws.ws_col = cols;
    process::error err;
    if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) err = process::error::fromErrno(errno);
    releaseUse();
    return err;
  }

  process::error Wait() override {
    if (pid_ <= 0) return {};
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) break;  // fall back to reaping directly
    }
    int status = 0;
    {
      process::lockGuard lock(mu_);
      if (reaped_) return process::error("process already finished");
      pid_t got;
      while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
      }
      if (got < 0) return process::error::fromErrno(errno).wrap("wait");
      reaped_ = true;
    }
    if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) == 0) return {};
      return process::error("exit status " + std::to_string(WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) return process::error("signal: " + signalName(WTERMSIG(status)));
    return process::error("wait status " + std::to_string(status));
  }

  ioResult Write(std::span<const char> data) override {
    const int fd = acquire();
    if (fd < 0) return {0, process::error(closedText), false};
    ioResult r;
    while (r.n < data.size()) {
      const auto n = ::write(fd, data.data() + r.n, data.size() - r.n);
      if (n > 0) {
        r.n += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // The shell is not reading: wait for room, or for Close.
        const auto ready = waitReady(fd, true, wake_.fd());
        if (ready == readiness::ready) continue;
        r.err = ready == readiness::woken ? process::error(closedText) : process::error::fromErrno(errno);
        break;
      }
      r.err = process::error::fromErrno(n < 0 ? errno : EIO);
      break;
    }
    releaseUse();
    return r;
  }

 private:
  // The master for one Read, Write or Setsize; -1 once closed, except for
  // the reader while the last output of a finished shell is still to drain.
  int acquire(bool forRead = false) {
    process::lockGuard lock(mu_);
    if (file_ < 0 || (closed_ && !(forRead && drainPending_))) return -1;
    ++users_;
    return file_;
  }

  void releaseUse() {
    process::lockGuard lock(mu_);
    if (--users_ == 0 && closed_ && !drainPending_) releaseLocked();
  }

  // One read of the master, counted with it under readMu_: the probe then
  // never sees output that has left the master but is not counted yet.
  ssize_t readCounted(int fd, std::span<char> buf) {
    process::lockGuard lock(readMu_);
    const auto n = ::read(fd, buf.data(), buf.size());
    if (n > 0) ++reads_;
    return n;
  }

  void releaseLocked() REQUIRES(mu_) {
    if (file_ >= 0) ::close(file_);
    file_ = -1;
  }

  // After Close: when the shell has already been reaped (the waiter closes
  // the master right after its end), what it wrote last is still on its way
  // through the terminal; hand that on until a read finds nothing left, then
  // report the end of the stream. The budget ends the drain even while a
  // background job that still holds the slave keeps writing. A Close while
  // the shell lives ends reading at once.
  ioResult readAfterClose(int fd, std::span<char> buf) {
    bool gone;
    {
      process::lockGuard lock(mu_);
      gone = reaped_;
    }
    if (!gone) return {0, process::error(closedText), false};
    if (drainLeft_ > 0) {
      const auto want = std::min(buf.size(), drainLeft_);
      ssize_t n;
      // The master does not block: nothing left reads as EAGAIN, or as EIO
      // once nobody holds the slave.
      while ((n = readCounted(fd, buf.first(want))) < 0 && errno == EINTR) {
      }
      if (n > 0) {
        drainLeft_ -= static_cast<std::size_t>(n);
        return {static_cast<std::size_t>(n), {}, false};
      }
      drainLeft_ = 0;
    }
    process::lockGuard lock(mu_);
    drainPending_ = false;  // releaseUse lets the master go now
    return {0, {}, true};
  }

  mutable process::mutex mu_;
  int file_ GUARDED_BY(mu_) = -1;        // the master
  bool closed_ GUARDED_BY(mu_) = false;  // Close has run
  int users_ GUARDED_BY(mu_) = 0;        // Read, Write and Setsize calls using file_
  wakePipe wake_;                        // readable once Close has run
  const pid_t pid_;                      // the shell
  bool reaped_ GUARDED_BY(mu_) = false;
  bool drainPending_ GUARDED_BY(mu_) = false;    // closed after the reap; the reader still drains
  std::size_t drainLeft_ = drainBudget;          // what the reader may still take after Close
  process::mutex readMu_;                        // held across a read of the master
  std::uint64_t reads_ GUARDED_BY(readMu_) = 0;  // reads that returned output
};

// What the child reports through the error pipe before it exits.
enum class childStage : int { session, controllingTerminal, streams, chdir, exec };
struct childReport {
  childStage stage;
  int err;
};

// In the forked child: reports the failure of stage to the parent.
[[noreturn]] void childFail(int reportFd, childStage stage) {
  const childReport report{stage, errno};
  [[maybe_unused]] auto n = ::write(reportFd, &report, sizeof report);
  ::_exit(127);
}

// In the forked child: closes every descriptor above the standard streams
// but keep and also (-1: none). Ours are close-on-exec already; this also
// keeps out any that a library opened without the flag.
void closeInherited(int keep, int also, int limit) {
  const int low = also >= 0 ? std::min(keep, also) : keep;
  const int high = also >= 0 ? std::max(keep, also) : keep;
#if defined(__linux__) && defined(SYS_close_range)
  const auto closeRange = [](int first, int last) {
    return first > last ||
           ::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0U) == 0;
  };
  if (closeRange(3, low - 1) && closeRange(low + 1, high - 1) &&
      ::syscall(SYS_close_range, static_cast<unsigned>(high) + 1, ~0U, 0U) == 0)
    return;
#endif
  for (int fd = 3; fd < limit; ++fd) {
    if (fd != low && fd != high) ::close(fd);
  }
}

// What the child is given beside its terminal: a report pipe for its
// failures, and the read end of a private input with the number it must
// have (-1: none).
struct childDescriptors {
  int slave;
  int report;
  int privateInput;
  int privateInputFd;
};

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void runChild(const childDescriptors& fds, int fdLimit, const char* path, char* const* argv,
                           char* const* envp, const char* dir) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  if (::setsid() < 0) childFail(fds.report, childStage::session);
  if (::ioctl(fds.slave, TIOCSCTTY, 0) < 0) childFail(fds.report, childStage::controllingTerminal);
  for (int stream = 0; stream < 3; ++stream) {
    if (::dup2(fds.slave, stream) < 0) childFail(fds.report, childStage::streams);
  }
  // dup2 leaves the copy open across exec; both descriptors are at
  // firstFreeFd or above, so neither is the other.
  int kept = -1;
  if (fds.privateInput >= 0) {
    if (::dup2(fds.privateInput, fds.privateInputFd) < 0) childFail(fds.report, childStage::streams);
    kept = fds.privateInputFd;
  }
  closeInherited(fds.report, kept, fdLimit);
  if (dir != nullptr && ::chdir(dir) < 0) childFail(fds.report, childStage::chdir);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  childFail(fds.report, childStage::exec);
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

process::error errnoError(std::string_view context) { return process::error::fromErrno(errno).wrap(context); }

// The read end of a pipe that holds text and is closed for writing, at
// firstFreeFd or above; an empty descriptor for no text, nothing with errno
// set on failure. The text fits in the pipe, so the write never waits.
std::optional<ownedFd> openPrivateInput(std::string_view text) {
  if (text.empty()) return ownedFd();
  if (text.size() > 512) {
    errno = EMSGSIZE;
    return std::nullopt;
  }
  auto pipe = process::openPipe();
  if (!pipe || !moveAbove(pipe->readEnd, firstFreeFd)) return std::nullopt;
  ssize_t n;
  while ((n = ::write(pipe->writeEnd.get(), text.data(), text.size())) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(text.size())) return std::nullopt;
  return std::move(pipe->readEnd);
}

}  // namespace

startResult startPTY(const ptyCommand& command) {
  const char* pathVar = std::getenv("PATH");
  auto program = lookPath(command.path, pathVar ? pathVar : "");
  if (program.err) return {nullptr, program.err};
  std::vector<std::string> argvStore{command.path};
  argvStore.insert(argvStore.end(), command.args.begin(), command.args.end());
  std::vector<std::string> envStore = command.env;
  const auto argv = pointers(argvStore);
  const auto envp = pointers(envStore);
  const char* dir = command.dir.empty() ? nullptr : command.dir.c_str();
  const long openMax = ::sysconf(_SC_OPEN_MAX);
  const int fdLimit = openMax > 0 ? static_cast<int>(std::min<long>(openMax, 65536)) : 1024;

  process::lockGuard spawn(spawnMutex);
  ownedFd master(::posix_openpt(O_RDWR | O_NOCTTY));
  if (master.get() < 0) return {nullptr, errnoError("open pty")};
  if (!setCloexec(master.get()) || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    return {nullptr, errnoError("open pty")};
  const char* slaveName = ::ptsname(master.get());  // its buffer is guarded by spawnMutex
  if (slaveName == nullptr) return {nullptr, errnoError("open pty")};
  ownedFd slave(::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0 || !moveAbove(slave, firstFreeFd)) return {nullptr, errnoError("open pty slave")};
  if (command.rows != 0 && command.cols != 0) {
    winsize size{};
    size.ws_row = command.rows;
    size.ws_col = command.cols;
    if (::ioctl(slave.get(), TIOCSWINSZ, &size) != 0) return {nullptr, errnoError("set pty size")};
  }
  auto wake = wakePipe::open();
  auto reportPipe = wake ? process::openPipe() : std::nullopt;
  if (!reportPipe || !moveAbove(reportPipe->writeEnd, firstFreeFd)) return {nullptr, errnoError("pipe")};
  auto& [reportRead, reportWrite] = *reportPipe;
  auto privateInput = openPrivateInput(command.privateInput);
  if (!privateInput) return {nullptr, errnoError("pipe")};

  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const childDescriptors fds{slave.get(), reportWrite.get(), privateInput->get(), command.privateInputFd};
    runChild(fds, fdLimit, program.path.c_str(), argv.data(), envp.data(), dir);
  }
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return {nullptr, process::error::fromErrno(forkErr).wrap("fork")};

  slave.reset();
  reportWrite.reset();
  privateInput->reset();
  childReport report{};
  std::size_t got = 0;
  while (got < sizeof report) {
    const auto n = ::read(reportRead.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    const auto err = process::error::fromErrno(report.err);
    switch (report.stage) {
      case childStage::exec:
        return {nullptr, err.wrap("exec " + program.path)};
      case childStage::chdir:
        return {nullptr, err.wrap("chdir " + command.dir)};
      case childStage::session:
        return {nullptr, err.wrap("setsid")};
      case childStage::controllingTerminal:
        return {nullptr, err.wrap("set controlling terminal")};
      case childStage::streams:
        return {nullptr, err.wrap("dup2")};
    }
    return {nullptr, err};
  }
  // Reads and writes wait in poll/select, which Close can interrupt.
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags >= 0) ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK);
  return {std::make_unique<unixPtyHandle>(std::move(master), std::move(*wake), pid), {}};
}

}  // namespace terminal
