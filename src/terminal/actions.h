// The interactive actions on a terminal session: typing a line, a key
// sequence or a control character (decoded as typed_input.h says), and killing
// the shell.
//
// Model. An action writes to the shell and then waits for the output it
// caused to reach the history, and answers with the current history entry.
// The wait ends once the output has been quiet for settleQuiet counted from
// its last chunk (from the write when none came), or at once when a line
// typed into an idle shell has brought its prompt back. A running command's
// loop renders the output into the history; between runs the action takes
// it into the session's idle screen itself. Actions run beside a command
// that is running in the same session: that is how input reaches a command
// that waits for it.
//
// Thread safety: every function may be called from any thread, also while
// a command runs in the session.
#pragma once

#include <chrono>
#include "terminal/send.h"
#include "terminal/session.h"
#include "terminal/v1/terminal.pb.h"

namespace terminal {

// The waits of the actions; tests shorten them, the defaults are the sidecar's.
struct actionTimings {
  std::chrono::nanoseconds settleQuiet = std::chrono::milliseconds(100);
  std::chrono::nanoseconds settleMax = std::chrono::seconds(2);
  std::chrono::nanoseconds afterInterrupt = std::chrono::milliseconds(200);
  std::chrono::nanoseconds afterTerminate = std::chrono::milliseconds(500);
  std::chrono::nanoseconds afterKill = std::chrono::milliseconds(200);
  // The longest keys for a running command wait for it to take the
  // terminal from the shell's line editor. The shell's own reading with
  // its editor's modes (read -n 1 typed as the command) waits this long
  // for every key, so it is short.
  std::chrono::nanoseconds commandStartMax = std::chrono::milliseconds(250);
};

// Types the decoded command and a carriage return.
void sendLine(terminalSession& t, const terminal::v1::Request& req, const sendFunc& send,
              const actionTimings& timings = {});
// Types the decoded command as it is.
void sendKey(terminalSession& t, const terminal::v1::Request& req, const sendFunc& send,
             const actionTimings& timings = {});
// Types the control character named by the command's single character.
void sendControl(terminalSession& t, const terminal::v1::Request& req, const sendFunc& send,
                 const actionTimings& timings = {});
// Interrupts the foreground command and ends the shell (SIGTERM, then
// SIGKILL), never waiting on the terminal; the session is to be reset
// afterwards.
void killProcess(terminalSession& t, const terminal::v1::Request& req, const sendFunc& send,
                 const actionTimings& timings = {});

// SIGINT to the process group in the foreground of the shell's terminal,
// as its interrupt character would send, without writing to the terminal.
void sendInterrupt(terminalSession& t);
// SIGTERM to the shell; true when it was delivered.
bool killProcessGraceful(terminalSession& t);
// SIGKILL to the shell.
void killProcessForce(terminalSession& t);

}  // namespace terminal
