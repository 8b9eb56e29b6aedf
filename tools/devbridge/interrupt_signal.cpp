#include "interrupt_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace devbridge {
namespace {

int keyPipe[2] = {-1, -1};
struct sigaction previousInterrupt {};
volatile sig_atomic_t restoreOnSignal = 0;
bool armed = false;  // a guard exists (its owner's thread only)

void onInterruptSignal(int) {
  const int saved = errno;
  if (restoreOnSignal) ::sigaction(SIGINT, &previousInterrupt, nullptr);
  const char b = interruptSignal::interruptByte;
  [[maybe_unused]] auto n = ::write(keyPipe[1], &b, 1);
  errno = saved;
}

void openPipeOnce() {
  if (keyPipe[0] >= 0) return;
  if (::pipe(keyPipe) != 0) {
    std::perror("devbridge: pipe");
    std::abort();
  }
  for (int fd : keyPipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The read end never blocks, so that a new guard can drop what a handler
  // wrote after the last guard had gone.
  ::fcntl(keyPipe[0], F_SETFL, ::fcntl(keyPipe[0], F_GETFL) | O_NONBLOCK);
}

}  // namespace

interruptSignal::interruptSignal(repeat r) {
  assert(!armed);
  armed = true;
  openPipeOnce();
  while (take()) {
  }
  restoreOnSignal = r == repeat::once;
  // The disposition to put back is read before the handler can run.
  ::sigaction(SIGINT, nullptr, &previousInterrupt);
  struct sigaction sa {};
  sa.sa_handler = onInterruptSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
}

interruptSignal::~interruptSignal() {
  ::sigaction(SIGINT, &previousInterrupt, nullptr);
  armed = false;
}

int interruptSignal::fd() const { return keyPipe[0]; }

std::optional<char> interruptSignal::take() const {
  char b = 0;
  for (;;) {
    const auto n = ::read(keyPipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

void interruptSignal::post(char byte) const {
  while (::write(keyPipe[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace devbridge
