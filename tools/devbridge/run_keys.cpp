#include "run_keys.h"

#include <unistd.h>

#include "process/fatal.h"

namespace devbridge {
namespace {

constexpr char quitByte = 'q';

}  // namespace

runKeys::runKeys(std::function<void()> onInterrupt) : onInterrupt_(std::move(onInterrupt)) {
  if (::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
    auto quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    echoOff_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  reader_ = process::startThreadOrDie("the console's key reader", [this] {
    // A failing pipe ends the reader as the quit byte does.
    while (interrupt_.next() == interruptSignal::interruptByte) onInterrupt_();
  });
}

runKeys::~runKeys() {
  interrupt_.post(quitByte);
  reader_.join();
  if (echoOff_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

}  // namespace devbridge
