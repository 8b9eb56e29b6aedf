#include "run_keys.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace devbridge {
namespace {

constexpr char quitByte = 'q';

// The next byte of the guard's pipe; the quit byte should the pipe fail.
char nextByte(const interruptSignal& interrupt) {
  for (;;) {
    if (const auto b = interrupt.take()) return *b;
    pollfd p{interrupt.fd(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return quitByte;
  }
}

}  // namespace

runKeys::runKeys(std::function<void()> onInterrupt) : onInterrupt_(std::move(onInterrupt)) {
  if (::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
    auto quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    echoOff_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  reader_ = std::thread([this] {
    while (nextByte(interrupt_) == interruptSignal::interruptByte) onInterrupt_();
  });
}

runKeys::~runKeys() {
  interrupt_.post(quitByte);
  reader_.join();
  if (echoOff_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

}  // namespace devbridge
