// SIGINT as a byte on a pipe, for as long as a guard lives: the console's
// Ctrl-C at the prompt (which clears the line) is a key there, not the end
// of devbridge. (During a run the terminal is in raw mode and Ctrl-C is a
// key anyway: run_keys.h.)
//
// Model: the signal handler writes one byte to a pipe (async-signal-safe);
// whoever owns the guard waits on fd() and takes the bytes. The pipe lives
// as long as the process, as a handler that has just started may still
// write to it.
//
// Thread safety: one guard at a time, made and destroyed on one thread.
#pragma once

#include <optional>

namespace devbridge {

class interruptSignal {
 public:
  static constexpr char interruptByte = 'i';

  interruptSignal();
  ~interruptSignal();  // SIGINT as it was
  interruptSignal(const interruptSignal&) = delete;
  interruptSignal& operator=(const interruptSignal&) = delete;

  int fd() const;  // readable while a byte waits
  // The next byte without waiting: interruptByte for a SIGINT; nothing
  // when none waits.
  std::optional<char> take() const;
};

}  // namespace devbridge
