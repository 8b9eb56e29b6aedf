#include "interrupt_signal.h"

#include <signal.h>

#include <cassert>
#include <cerrno>

#include "process/fatal.h"
#include "process/fd.h"

namespace devbridge {
namespace {

process::wakePipe keyPipe;
struct sigaction previousInterrupt {};
bool armed = false;  // a guard exists (its owner's thread only)

void onInterruptSignal(int) {
  const int saved = errno;
  keyPipe.post(interruptSignal::interruptByte);
  errno = saved;
}

// The read end never blocks, so that a new guard can drop what a handler
// wrote after the last guard had gone.
void openPipeOnce() {
  if (keyPipe.fd() >= 0) return;
  auto opened = process::wakePipe::open();
  if (!opened) process::fatal("devbridge: cannot create the interrupt pipe");
  keyPipe = std::move(*opened);
}

}  // namespace

interruptSignal::interruptSignal() {
  assert(!armed);
  armed = true;
  openPipeOnce();
  while (take()) {
  }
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

int interruptSignal::fd() const { return keyPipe.fd(); }

std::optional<char> interruptSignal::take() const { return keyPipe.take(); }

}  // namespace devbridge
