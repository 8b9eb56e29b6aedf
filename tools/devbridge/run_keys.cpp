#include "run_keys.h"

#include <fcntl.h>
#include <poll.h>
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
bool armed = false;  // a guard exists (console's thread only)
constexpr char interruptByte = 'i';
constexpr char quitByte = 'q';

void onInterruptSignal(int) {
  const int saved = errno;
  ::sigaction(SIGINT, &previousInterrupt, nullptr);
  const char b = interruptByte;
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

void dropStaleBytes() {
  char buf[64];
  while (::read(keyPipe[0], buf, sizeof buf) > 0) {
  }
}

// The next byte of the pipe; the quit byte should the pipe fail.
char nextByte() {
  for (;;) {
    pollfd p{keyPipe[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return quitByte;
    char b = 0;
    const auto n = ::read(keyPipe[0], &b, 1);
    if (n == 1) return b;
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return quitByte;
  }
}

}  // namespace

runKeys::runKeys(std::function<void()> onInterrupt) : onInterrupt_(std::move(onInterrupt)) {
  assert(!armed);
  armed = true;
  openPipeOnce();
  dropStaleBytes();
  if (::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
    auto quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    echoOff_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  reader_ = std::thread([this] {
    while (nextByte() == interruptByte) onInterrupt_();
  });
  // The disposition to put back is read before the handler can run.
  ::sigaction(SIGINT, nullptr, &previousInterrupt);
  struct sigaction sa {};
  sa.sa_handler = onInterruptSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
}

runKeys::~runKeys() {
  ::sigaction(SIGINT, &previousInterrupt, nullptr);
  const char b = quitByte;
  while (::write(keyPipe[1], &b, 1) < 0 && errno == EINTR) {
  }
  reader_.join();
  if (echoOff_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  armed = false;
}

}  // namespace devbridge
