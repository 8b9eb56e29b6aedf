// Turns the first SIGINT or SIGTERM into the stop signal. While installed,
// these signals no longer end the process; the ones after the first are
// absorbed. restore() gives them their default effect again.
//
// Model: the handler writes one byte to a close-on-exec pipe (the only
// async-signal-safe way out of a handler); a small thread reads it and fires
// the stop source. That thread is the only one that takes the two signals:
// the constructing thread blocks them, and so does every thread it starts
// afterwards. So no other thread's system call is interrupted by them, and
// the handler runs on a thread waiting in a read, where a sanitizer's
// runtime delivers it at once. Construct it before starting other threads;
// one started earlier still works, but may be interrupted.
//
// Thread safety: construct and restore on one thread (the main thread).
#pragma once

#include <thread>

#include "process/stop.h"

namespace process {

class stopSignal {
 public:
  explicit stopSignal(stopSource source);
  ~stopSignal();
  stopSignal(const stopSignal&) = delete;
  stopSignal& operator=(const stopSignal&) = delete;

  void restore();

 private:
  stopSource source_;
  std::thread reader_;
  bool installed_ = false;
};

// Writing to a peer that has gone must fail with EPIPE, not end the process.
void ignoreSigpipe();

}  // namespace process
