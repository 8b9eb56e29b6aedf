#include "process/signals.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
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
  reader_ = std::thread([this] {
    for (;;) {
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
}

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace process
