#include "process/signals.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "process/log.h"

namespace process {
namespace {

// The pipe outlives every stopSignal: a handler that started just before
// restore() may still write to it.
int signalPipe[2] = {-1, -1};
constexpr char stopByte = 's';
constexpr char quitByte = 'q';

void onSignal(int) {
  const int saved = errno;
  const char b = stopByte;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &b, 1);
  errno = saved;
}

void openPipeOnce() {
  if (signalPipe[0] >= 0) return;
  if (::pipe(signalPipe) != 0) {
    logLine("cannot create the signal pipe");
    std::abort();
  }
  for (int fd : signalPipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void setStopSignalsBlocked(bool blocked) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void setHandler(void (*handler)(int)) {
  struct sigaction sa{};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

stopSignal::stopSignal(StopSource source) : source_(std::move(source)) {
  openPipeOnce();
  // Threads inherit the mask: the calling thread and those it starts from
  // here on leave the two signals to the reader, the only thread that takes
  // them.
  setStopSignalsBlocked(true);
  reader_ = std::thread([this] {
    setStopSignalsBlocked(false);
    for (;;) {
      // Waiting in poll, not in read: a sanitizer's runtime that defers
      // handlers runs them at once only in calls it knows to block.
      pollfd p{signalPipe[0], POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      char b = 0;
      const auto n = ::read(signalPipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == quitByte) return;
      source_.requestStop();
    }
  });
  setHandler(onSignal);
  installed_ = true;
}

stopSignal::~stopSignal() { restore(); }

void stopSignal::restore() {
  if (!installed_) return;
  installed_ = false;
  setHandler(SIG_DFL);
  const char b = quitByte;
  while (::write(signalPipe[1], &b, 1) < 0 && errno == EINTR) {
  }
  reader_.join();
  setStopSignalsBlocked(false);
}

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace process
