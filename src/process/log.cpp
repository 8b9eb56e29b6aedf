// Standard error is written by a thread of its own from a bounded buffer,
// so that a reader who stops reading it (a full pipe, a stopped terminal)
// never blocks a thread that logs. A line that does not fit in the buffer
// is dropped, and the next line that fits is preceded by a line counting
// the drops. logLine does not wait for the writer: a line costs the caller
// no hand-over between threads. The writer gathers the lines of a moment
// (batchDelay) into one write, so a burst of lines, such as the few of a
// short command, costs one wake of the writer and of whoever reads standard
// error, not one per line. The ways out of the process flush first
// (flushLog), so the last lines are not lost; a writer stuck for a moment is
// not waited for. The log file is written directly, independently of
// standard error.
#include "process/log.h"
#include "process/mutex.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace process {
namespace {

constexpr std::size_t stderrBuffer = 64 * 1024;
// A write to standard error that has not ended after this long is stuck:
// a flush does not wait for it.
constexpr auto stderrPatience = std::chrono::milliseconds(20);
// How long a flush waits at most for the writer to take the lines.
constexpr auto flushPatience = std::chrono::seconds(1);
// How long the writer gathers lines before it writes them.
constexpr auto batchDelay = std::chrono::milliseconds(2);

struct logger {
  process::mutex mu;
  logWriter* writer GUARDED_BY(mu) = nullptr;
  bool microseconds GUARDED_BY(mu) = false;
  std::vector<const std::function<void(std::string_view)>*> observerFns GUARDED_BY(mu);
};

logger& theLogger() {
  static logger* l = new logger;  // never destroyed: threads may log during exit
  return *l;
}

std::string prefix(bool microseconds) {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  if (!microseconds)
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class stderrWriter {
 public:
  // Queues line after the count of lines dropped before it, or drops it.
  void queue(const std::string& line, bool microseconds) {
    process::lockGuard lock(mu_);
    const bool first = pending_.empty();
    if (dropped_ > 0) {
      const auto note =
          prefix(microseconds) + fmt::format("warning: {} log lines dropped from standard error\n", dropped_);
      if (pending_.size() + note.size() + line.size() > stderrBuffer) {
        ++dropped_;
        return;
      }
      pending_ += note;
      dropped_ = 0;
    } else if (pending_.size() + line.size() > stderrBuffer) {
      ++dropped_;
      return;
    }
    pending_ += line;
    ++queued_;
    if (!started_) start();
    if (first) work_.notifyOne();
    if (pending_.size() >= stderrBuffer / 2) hurry_.notifyOne();
  }

  // Waits a moment for the lines queued so far to be written, unless the
  // writer is stuck.
  void flush() {
    process::uniqueLock lock(mu_);
    const auto n = queued_;
    ++flushing_;
    hurry_.notifyOne();
    written_.waitUntil(lock, std::chrono::steady_clock::now() + flushPatience, [&]() REQUIRES(mu_) {
      return writtenUpTo_ >= n || !started_ ||
             (writing_ && std::chrono::steady_clock::now() - writeStarted_ >= stderrPatience);
    });
    --flushing_;
  }

 private:
  // Started with every signal blocked: the stop signal belongs to its own
  // thread.
  void start() REQUIRES(mu_) {
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (const std::system_error&) {
      // Without the thread, lines wait in the buffer; the next line tries again.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void run() {
    process::uniqueLock lock(mu_);
    for (;;) {
      work_.wait(lock, [this]() REQUIRES(mu_) { return !pending_.empty(); });
      hurry_.waitFor(lock, batchDelay,
                     [this]() REQUIRES(mu_) { return flushing_ > 0 || pending_.size() >= stderrBuffer / 2; });
      std::string bytes;
      bytes.swap(pending_);
      const auto upTo = queued_;
      writing_ = true;
      writeStarted_ = std::chrono::steady_clock::now();
      lock.unlock();
      (void)writeAll(STDERR_FILENO, bytes);  // a failed write loses its lines, as a full buffer would
      lock.lock();
      writing_ = false;
      writtenUpTo_ = upTo;
      written_.notifyAll();
    }
  }

  process::mutex mu_;
  process::condition work_;   // the first line of a batch was queued
  process::condition hurry_;  // a batch is to be written before its time
  process::condition written_;
  std::string pending_ GUARDED_BY(mu_);
  std::uint64_t queued_ GUARDED_BY(mu_) = 0;
  std::uint64_t writtenUpTo_ GUARDED_BY(mu_) = 0;
  std::uint64_t dropped_ GUARDED_BY(mu_) = 0;
  bool started_ GUARDED_BY(mu_) = false;
  bool writing_ GUARDED_BY(mu_) = false;
  int flushing_ GUARDED_BY(mu_) = 0;  // threads waiting in flush()
  std::chrono::steady_clock::time_point writeStarted_ GUARDED_BY(mu_);
};

stderrWriter& theStderr() {
  static auto* w = new stderrWriter;  // never destroyed, like the logger
  return *w;
}

}  // namespace

void logLine(std::string_view message) {
  auto& l = theLogger();
  process::lockGuard lock(l.mu);
  std::string line = prefix(l.microseconds);
  line += message;
  if (line.back() != '\n') line += '\n';
  for (const auto* fn : l.observerFns) (*fn)(message);
  theStderr().queue(line, l.microseconds);
  if (l.writer) l.writer->Write(line);
}

void flushLog() { theStderr().flush(); }

void exitNow(int status) {
  flushLog();
  std::_Exit(status);
}

void openStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is fd itself: those below it are open.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != fd && opened >= 0) ::close(opened);
  }
}

void setLogDestination(logWriter* w, bool microseconds) {
  auto& l = theLogger();
  process::lockGuard lock(l.mu);
  l.writer = w;
  l.microseconds = microseconds;
}

logObserver::logObserver(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {
  auto& l = theLogger();
  process::lockGuard lock(l.mu);
  l.observerFns.push_back(&fn_);
}

logObserver::~logObserver() {
  auto& l = theLogger();
  process::lockGuard lock(l.mu);
  std::erase(l.observerFns, &fn_);
}

}  // namespace process
