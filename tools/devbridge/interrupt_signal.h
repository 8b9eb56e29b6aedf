// SIGINT as a byte on a pipe, for as long as a guard lives: the console's
// Ctrl-C at the prompt (which clears the line) and during a run (which goes
// to the shell) is a key there, not the end of devbridge.
//
// Model: the signal handler writes one byte to a pipe (async-signal-safe);
// whoever owns the guard waits on fd() and takes the bytes. With once, the
// handler puts SIGINT's previous disposition back at its first call, so
// that a second Ctrl-C has its usual effect again. The pipe lives as long as
// the process, as a handler that has just started may still write to it.
//
// Thread safety: one guard at a time, made and destroyed on one thread; its
// bytes may be taken on another.
#pragma once

#include <optional>

namespace devbridge {

class interruptSignal {
 public:
  enum class repeat { once, always };
  static constexpr char interruptByte = 'i';

  explicit interruptSignal(repeat r);
  ~interruptSignal();  // SIGINT as it was
  interruptSignal(const interruptSignal&) = delete;
  interruptSignal& operator=(const interruptSignal&) = delete;

  int fd() const;  // readable while a byte waits
  // The next byte without waiting: interruptByte for a SIGINT, or one that
  // post() wrote; nothing when none waits.
  std::optional<char> take() const;
  // The next byte, waiting for one; nothing when the wait fails.
  std::optional<char> next() const;
  // Puts a byte of the owner's own on the pipe (to wake a reader of it).
  void post(char byte) const;
};

}  // namespace devbridge
