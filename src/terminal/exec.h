// Command execution: one command line run in a terminal session, its output
// streamed back as "update" responses and closed by exactly one "finish"
// (with the exit status) or "error".
//
// Model. A command's end shows in its output: every managed shell prints a
// prompt line carrying the marker and the last exit status. The run writes
// the command line, collects the raw output from the session's queue (the
// newest 256 KiB of it), and after every batch (the chunk it waited for and
// whatever else the queue holds by then, up to 256 KiB, and all that comes
// while the previous update's pace runs) renders it: the screen goes on from
// where the last batch stopped, also once the buffer's front has been cut,
// and the prompt steps and the split into lines are one walk over the
// rendering. It stores the lines as the session's current history entry and
// sends them: one rendering and one update per batch. Updates are paced by
// their size: the next waits as long as the previous took to build (the
// walk over the rendering, the encoding and the hand-over) and
// would take to send at updateByteRate, so a small output goes out at once
// and a large one at a bounded rate; and none is rendered while the last
// is still unwritten (a bridge that falls behind gets the newest output
// next, not a queue of older windows). It ends
// when the rendering holds promptThreshold prompt lines with a status: 1
// when the prompt before the command had already been consumed from the
// queue, 2 when that prompt is still to come. The session's promptSynced
// flag carries that knowledge from one run to the next.
//
// Invariants: the session's running mark is set for the whole run and
// cleared on every way out, just before the closing response. Exactly one closing
// response ("finish" or "error") is sent per run. A background command's log
// file exists, private to the user, before the command is typed. A line
// list shared with the history is written again only once nothing else
// holds it.
//
// Thread safety: a run uses its session from its request's worker
// (docs/ARCHITECTURE.md, the run path); only
// the queue consumer role is exclusive (one run per session at a time, which
// the manager's busy mark ensures). execContext belongs to its run's thread.
#pragma once

#include <chrono>
#include <string>

#include "terminal/exec_output.h"
#include "terminal/send.h"
#include "terminal/session.h"
#include "terminal/v1/terminal.pb.h"

namespace terminal {

inline constexpr std::chrono::seconds commandIdleTimeout{1800};
// Bytes of queued output that one rendering takes in at most, beyond what
// comes while the previous update's pace runs.
inline constexpr std::size_t maxOutputBatch = 262144;
// The rate in bytes per second that a run's updates are paced to at most
// (see exec.cpp): a whole window of 256 KiB every 16 ms, which a bridge
// decodes as it comes.
inline constexpr double updateByteRate = 16.0 * 1024 * 1024;

// The waits of a run; tests shorten them, the defaults are the sidecar's.
struct execTimings {
  std::chrono::nanoseconds promptWait = std::chrono::milliseconds(500);   // pending prompt before the command
  std::chrono::nanoseconds quietPeriod = std::chrono::milliseconds(200);  // discard before, late output after
  std::chrono::nanoseconds commandIdleTimeout = terminal::commandIdleTimeout;
  // A shell that has shown no prompt this long after its start is not
  // given the command: the run is refused (see exec.cpp).
  std::chrono::nanoseconds shellStartLimit = std::chrono::seconds(10);
};

// Runs req's command in t (already chosen and marked running by the
// manager); every outcome is a response through send, whose unwritten
// bytes unwritten counts (when given).
void executeCommand(terminalSession& t, const terminal::v1::Request& req, std::string infoResult, const sendFunc& send,
                    const execTimings& timings = {}, const unwrittenFunc& unwritten = {});

// Collects the run's output until the prompt count is reached, the queue
// ends or commandIdleTimeout passes without output.
void readOutputLoop(terminalSession& t, execContext& ctx, const execTimings& timings = {});

}  // namespace terminal
