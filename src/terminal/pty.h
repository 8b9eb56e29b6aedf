// A running shell on its own pseudo-terminal, behind one handle.
//
// startPTY opens a pseudo-terminal pair, starts the prepared program as the
// leader of a new session with the slave side as its controlling terminal
// and standard streams, and keeps only the master. The handle owns the
// master and the child: Close closes the master, Wait reaps the child, Kill
// and Signal reach the child's pid only, signalForeground the process group
// in the terminal's foreground; sessionId names the rest of its session
// (jobs.h reaches it).
//
// Close may come from a thread while another is inside Read or Write: both
// wait on the master together with a wake descriptor that Close fires, so a
// pending Read returns at once even when some other process (a background
// job) still holds the slave open. The master's descriptor is released when
// the last Read or Write in progress has left, so its number is never reused
// under a reader's feet. A Close after Wait has reaped the shell keeps the
// master for Read alone until it has handed on what the shell wrote last.
//
// Thread safety: Read is meant for one reader thread and Wait for one waiter
// thread; Write, Setsize, Fd, Kill, Signal and Close may be called from any
// thread at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "process/error.h"

namespace terminal {

// The result of a Read or Write. eof marks the end of the stream (end of
// file, or EIO once the slave side is gone); err is set for anything else.
struct ioResult {
  std::size_t n = 0;
  process::error err;
  bool eof = false;
};

class ptyHandle {
 public:
  virtual ~ptyHandle() = default;
  // Closes the master. A second Close reports "file already closed".
  virtual process::error Close() = 0;
  // The master's descriptor number; -1 once closed.
  virtual int Fd() const = 0;
  // SIGKILL to the shell's pid.
  virtual process::error Kill() = 0;
  // Waits for output; returns what one read of the master gives.
  virtual ioResult Read(std::span<char> buf) = 0;
  virtual process::error Setsize(std::uint16_t rows, std::uint16_t cols) = 0;
  // Reaps the shell; the error tells a non-zero exit status or a signal.
  virtual process::error Wait() = 0;
  // Writes all of data (input to the shell) unless the handle is closed.
  virtual ioResult Write(std::span<const char> data) = 0;
};

// The optional capability of sending any signal to the shell's pid, or to
// the process group in its terminal's foreground.
class processSignaler {
 public:
  virtual ~processSignaler() = default;
  virtual process::error Signal(int sig) = 0;
  // To the foreground process group of the shell's terminal (the shell's
  // own group when the terminal does not tell), as the terminal's interrupt
  // character would, without writing to the terminal: the input buffer may
  // be full.
  virtual process::error signalForeground(int sig) = 0;
};

// The optional capability of naming the shell's session, which its jobs and
// what they started share (see jobs.h).
class jobSignaler {
 public:
  virtual ~jobSignaler() = default;
  // The session's id: the shell's pid, which stays taken while any member
  // lives, so it is safe to use after the shell has been reaped. 0: none.
  virtual int sessionId() const = 0;
};

// The optional capability of telling, without reading, that the master is
// drained: nothing waits on it and no read of it is under way. It then gives
// how many Reads have returned output, to compare with what the reader has
// handed on; nullopt while output waits or is being read.
//
// ShellEditsLine: the shell itself holds the terminal in its line editor's
// modes (the foreground group is the shell's and canonical input is off),
// as between a typed command's Enter and the start of that command, where
// keys would be read unechoed and an Enter would end no line.
class outputProbe {
 public:
  virtual ~outputProbe() = default;
  virtual std::optional<std::uint64_t> ReadsIfDrained() = 0;
  virtual bool ShellEditsLine() = 0;
};

// The shell process to start.
struct ptyCommand {
  std::string path;               // a bare name is looked up in PATH
  std::vector<std::string> args;  // after argument zero, which is path
  std::string dir;                // working directory; empty: the sidecar's own
  std::vector<std::string> env;   // the complete environment, "KEY=value"
  // The window size the program finds at its start (0: the system's default).
  // Set before the program runs, because a size changed after an interactive
  // shell has drawn its prompt makes it draw the prompt again.
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  // Bytes the program finds on descriptor privateInputFd (3 to 9) at its
  // start, in a pipe that holds them and nothing more (at most 512 bytes):
  // what it must know and its children must not, which the environment and
  // the arguments would show them. Nothing when empty.
  std::string privateInput;
  int privateInputFd = 9;
};

struct startResult {
  std::unique_ptr<ptyHandle> handle;
  process::error err;
};

// Starts command on a new pseudo-terminal. A program that cannot be started
// (not found, not executable, a working directory that cannot be entered) is
// an error here, not a dead shell; nothing is left open or running then.
startResult startPTY(const ptyCommand& command);

}  // namespace terminal
