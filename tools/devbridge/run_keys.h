// The console's keyboard while a run streams. Ctrl-C goes to the command in
// the shell, as in a terminal, instead of stopping devbridge: the first
// SIGINT calls onInterrupt (which sends the interrupt character to the
// shell); from then on SIGINT has its usual effect again, so that a command
// that ignores the interrupt cannot hold the console, and a second Ctrl-C
// stops devbridge in order. Typed keys are not echoed, since they would land
// in the block of lines being redrawn; they wait for the next prompt.
//
// Model: SIGINT comes as a byte of an interruptSignal (once); a thread of
// the guard waits for it and calls onInterrupt.
//
// Thread safety: one guard at a time, made and destroyed on the console's
// thread; onInterrupt runs on the guard's own thread.
#pragma once

#include <termios.h>

#include <functional>
#include <thread>

#include "interrupt_signal.h"

namespace devbridge {

class runKeys {
 public:
  explicit runKeys(std::function<void()> onInterrupt);
  ~runKeys();  // SIGINT and the echo as they were; waits for a call of onInterrupt in progress
  runKeys(const runKeys&) = delete;
  runKeys& operator=(const runKeys&) = delete;

 private:
  std::function<void()> onInterrupt_;
  interruptSignal interrupt_{interruptSignal::repeat::once};
  std::thread reader_;
  bool echoOff_ = false;
  termios saved_{};
};

}  // namespace devbridge
