// The console's keyboard while a run streams: what is typed goes to the
// command in the shell, as from a terminal of its own. The console's
// terminal is put in raw mode, so that every key arrives as its bytes and
// none of them is a signal to devbridge: Ctrl-C goes as the interrupt
// (send_control c), every other key (a line with its Enter, Ctrl-D, the
// arrows, Tab) as send_key, and the program in the shell echoes and edits
// the line itself, as it would on a terminal; its echo comes back in the
// run's output. Ctrl-] (detachKey) is the console's own: the run goes on in
// its shell and the console goes back to its prompt.
//
// Model: a thread of the guard reads the keys and sends them, one request
// at a time, each once the reply to the one before has come: the sidecar
// serves the requests it has at once on tasks of their own, in no set order,
// and keys must reach the shell in the order typed. Keys typed while a reply
// is awaited go together in the next request. Nothing is sent before the
// run has begun (begin(), once its first reply has come): until the sidecar
// has typed the command, keys would land on the shell's own input line,
// where a terminal would have held them for the program. The replies are
// handed to the console's thread, which shows them (takeReplies).
//
// Thread safety: made, asked and destroyed on the console's thread; the
// guard's thread uses the session's bridge and nextId(), which may be used
// from any thread, and the terminal function given.
#pragma once

#include <termios.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "process/fd.h"
#include "process/mutex.h"

namespace devbridge {

class runKeys {
 public:
  static constexpr char detachKey = '\x1d';  // Ctrl-]
  static constexpr char interruptKey = '\x03';

  // terminal names the shell the run uses; it is asked before every request,
  // since the run's first reply may name another shell than the one asked for.
  runKeys(session& s, std::function<std::string()> terminal);
  ~runKeys();  // stop(), then the terminal as it was
  runKeys(const runKeys&) = delete;
  runKeys& operator=(const runKeys&) = delete;

  // The command has been typed into the shell: keys may go to it from now on.
  void begin();
  // Ctrl-] was typed: the keys before it go on being sent, none after it is read.
  bool detached() const { return detached_; }
  // No more keys are read; waits for the reply to a request in flight and
  // sends the keys read before.
  void stop();
  // The replies that came since the last call, in the order of the requests.
  std::vector<terminal::v1::Response> takeReplies();

 private:
  void work();
  // Sends the keys at the front of pending (up to the next interrupt, or
  // the interrupt itself) and removes them; the action id of the request,
  // or nothing when it could not be sent.
  std::optional<std::string> sendSome(std::string& pending);
  void handOver(terminal::v1::Response reply);

  session& s_;
  std::function<std::string()> terminal_;
  process::wakePipe wake_;  // begin() or stop() has been called
  std::thread reader_;
  std::atomic<bool> begun_ = false;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> detached_ = false;
  process::mutex mu_;
  std::vector<terminal::v1::Response> replies_ GUARDED_BY(mu_);
  bool rawMode_ = false;
  termios saved_{};
};

}  // namespace devbridge
