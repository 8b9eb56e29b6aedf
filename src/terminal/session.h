// A terminal session: one interactive shell on its own pseudo-terminal,
// known by a name, with the tasks that move its output and the history of
// the commands run in it.
//
// Model (the sidecar's other threads: docs/ARCHITECTURE.md). Two threads
// per session. The output pump reads the master in
// chunks of at most 1024 bytes and queues them in outputChan (1024 chunks).
// When the queue is full the pump waits for room as long as it takes and
// reads nothing meanwhile: the shell's writes then block, as a terminal's
// flow control would hold a program, so output is never dropped and never
// buffered without bound. The pump closes the queue when reading ends: that
// is the only end-of-stream signal. The waiter reaps the shell and then
// closes the master, which ends the pump after the shell's last output even
// while a background job still holds the slave open. close() kills the
// shell, closes the master, discards what the queue holds (nobody is to
// render it any more), hangs up the shell's jobs and joins both threads.
//
// One consumer at a time holds the output lease: a run for its whole
// length; between runs whoever looks (an interactive action, a view, the
// next run before it types) takes what the idle shell printed into the
// idle screen, which renders it as a terminal shows it, beginning with the
// prompt the shell showed last, into a history entry of its own (key "",
// never a command's) when it shows more than prompts. A program that keeps
// printing while nobody looks waits once the queue is full. The history (at
// most 2000 entries and 64 MiB, the last one "current") is what the view
// and interactive requests read back.
//
// The consumer also keeps where the stream it took ends: at the shell's
// prompt (the last thing taken is a whole marker prompt with nothing after
// it), and at which chunk. A run may then type its command at once when
// nothing has arrived since (atQuietPrompt): the pump has read no chunk
// that is not taken, and the master holds nothing unread. That is the
// known state a quiet period only guesses at.
//
// Invariants: name, ptmx, outputChan and shellType are fixed before the
// threads start; closed is never cleared; after close() no thread of the
// session runs. A session is never reused after close().
//
// Thread safety: every member may be called from any thread. mu guards the
// flags, and is held only for field updates, never across the
// pseudo-terminal, the queue or a sleep; the history has its own lock.
// The output lease (a mutex of its own) is taken before mu, never while
// holding it, and guards the idle screen and the prompt tail. Lock order:
// the terminal manager's mutex, the output lease, then mu.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process/clock.h"
#include "process/error.h"
#include "process/mutex.h"
#include "terminal/history.h"
#include "terminal/output_queue.h"
#include "terminal/pty.h"
#include "terminal/shell_files.h"
#include "textproc/prompt.h"

namespace terminal {

inline constexpr std::size_t terminalOutputBuffer = 1024;  // queue capacity, in chunks
inline constexpr std::size_t maxRawOutputBuffer = 262144;  // raw bytes a running command renders
inline constexpr std::size_t ptyReadSize = 1024;           // bytes of one pump read
inline constexpr std::uint16_t initialRows = 24;
inline constexpr std::uint16_t initialCols = 500;

// One read of the master, bytes as they came (a UTF-8 character may be
// split between two chunks).
using outputChunk = std::string;
using outputQueue = boundedQueue<outputChunk>;

// Waits that tests shorten; the defaults are the sidecar's.
struct sessionTimings {
  // waitForOutputSettle: how often it looks whether a run has rendered the
  // output that has come, once that output has been quiet long enough.
  std::chrono::nanoseconds renderPoll = std::chrono::milliseconds(1);
  std::chrono::nanoseconds jobsGrace = std::chrono::milliseconds(500);  // close(): SIGHUP, then SIGKILL
};

// Where the output stood when input was written to the shell (markInput):
// settling counts its quiet from then, and a prompt counts as the answer
// only when it came in a later chunk.
struct inputMark {
  std::chrono::steady_clock::time_point at;
  std::uint64_t chunks = 0;  // chunks the pump had read
};

class idleScreen;
using outputLease = std::unique_lock<std::mutex>;

class terminalSession {
 public:
  // Takes over a started shell and starts the pump and the waiter. Use
  // newTerminalSession; this is the seam for a handle of one's own.
  // promptMarker is what the shell's prompts begin with (its marker and key).
  // files is the shell's private folder, kept as long as the session.
  terminalSession(std::string name, std::unique_ptr<ptyHandle> ptmx, std::string shellType,
                  const process::clock& clock = process::systemClock(), sessionTimings timings = {},
                  std::string promptMarker = std::string(textproc::promptMarker),
                  std::unique_ptr<shellFiles> files = nullptr);
  // Closes the session if that has not happened.
  ~terminalSession();
  terminalSession(const terminalSession&) = delete;
  terminalSession& operator=(const terminalSession&) = delete;

  // Kills the shell and ends the rest of its session as a terminal that
  // closes would (SIGHUP, and SIGKILL after a grace period for what is
  // still there, but for processes that ignore SIGHUP), closes the master,
  // discards the queued output and waits for both threads. The effect
  // happens once; a second call returns at once. closeSessions closes many
  // with one grace period for all.
  void close();

  const std::string& name() const { return name_; }
  // The name as log lines show it (process::logText).
  const std::string& logName() const { return logName_; }
  const std::string& shellType() const { return shellType_; }
  const std::string& promptMarker() const { return promptMarker_; }
  ptyHandle& ptmx() const { return *ptmx_; }
  outputQueue& outputChan() { return outputChan_; }
  // The shell's private folder; null for a session on a handle of one's own.
  shellFiles* files() const { return files_.get(); }
  // When the session took over its shell.
  outputQueue::clock::time_point startedAt() const { return startedAt_; }

  int getCols() const;
  bool isRunning() const;
  void setRunning(bool running);
  bool isClosed() const;
  // The shell process has ended (its output may still be queued).
  bool hasExited() const;
  void touch();
  process::timePoint lastAccess() const;

  // Whether the prompt before the next command has been consumed from the
  // queue. takePromptSynced reads it and clears it in one step.
  bool promptSynced() const;
  bool takePromptSynced();
  void setPromptSynced(bool synced);
  // Whether the shell has shown its prompt at all since it started (a
  // prompt found in its output, or a run that reached its prompts).
  bool promptSeen() const;

  // Input to the shell; a failure is logged, not returned.
  void writePTY(std::string_view data);
  void writePTYBytes(std::span<const char> data);

  // How the last run closed: "exit code N", or the error it ended with;
  // empty while a run is in progress and before the first. Kept so that a
  // closing response lost with the connection can still be asked for.
  void setLastOutcome(std::string outcome);
  std::string lastOutcome() const;

  // Keys the bridge typed (send_line, send_key, send_control) may leave text
  // on the shell's input line, which the next command must clear first.
  // takeKeysTyped reads the mark and clears it in one step. markKeysTyped
  // numbers the keys it marks; forgetKeysTyped clears the mark when no keys
  // were typed after those (a line the shell has taken whole: its prompt
  // came back after it).
  std::uint64_t markKeysTyped();
  void forgetKeysTyped(std::uint64_t keys);
  bool takeKeysTyped();

  // The right to consume outputChan: one holder at a time. A run holds it
  // from before it types until its closing; tryLeaseOutput leaves it
  // unowned when someone else holds it.
  outputLease leaseOutput() { return outputLease(lease_); }
  outputLease tryLeaseOutput() { return outputLease(lease_, std::try_to_lock); }

  // Takes what the queue holds, without waiting, into the idle screen and
  // the history (see the model above). Needs the lease.
  void takeIdleOutput(const outputLease& lease);
  // takeIdleOutput when the lease is free (no run in progress); false when
  // someone else holds it.
  bool takeIdleOutputIfFree();
  // Where the output taken so far ends. A run (which holds the lease) calls
  // it with the raw output it rendered when it stops taking: what comes
  // later belongs to an idle shell again.
  void noteRunEnd(std::string_view raw);
  // Ends the idle screen: a run is about to type. Its history entry stays.
  void endIdleScreen(const outputLease& lease);
  // The output taken ends with the shell's prompt, and nothing has arrived
  // since: the pump has read nothing untaken and the master holds nothing
  // unread. Needs the lease.
  bool atQuietPrompt(const outputLease& lease);

  // Where the output stands now, for input about to be written.
  inputMark markInput() const;
  // Waits until the output that input written at mark caused has been
  // quiet for quiet (counted from the last chunk, or from the write when
  // none came) and has all reached the history, or until maxWait has passed
  // since mark. Between runs it takes that output into the idle screen
  // itself. untilPrompt: return as soon as the shell's prompt came back
  // after mark with nothing after it (a line typed into an idle shell); the
  // result says whether it did.
  bool waitForOutputSettle(std::chrono::nanoseconds quiet, std::chrono::nanoseconds maxWait, const inputMark& mark,
                           bool untilPrompt = false);
  // A run's loop: everything up to the queue's popCount is in the history.
  void noteRendered(std::uint64_t popped);
  // Output lines over all history entries.
  std::size_t currentOutputLen() const { return history_.lineCount(); }
  // What the history holds, counted by lineBytes.
  std::size_t historyBytes() const { return history_.bytes(); }

  // Takes output into the idle screen until the shell's prompt marker has
  // come (true; also one split between two chunks), the end of the stream
  // or the timeout for the whole call (false). Its caller consumes the
  // queue (holds the lease, or is its only consumer).
  bool drainUntilPrompt(std::chrono::nanoseconds timeout);
  // Collects output until the pump has queued none for idle, or the stream
  // ends. The quiet time counts from the pump's last chunk, which may be
  // older than the call: after a silence of idle it returns at once. Input
  // written at quietFrom (keys the shell answers) moves the start to then.
  std::string drainOutputUntilIdle(std::chrono::nanoseconds idle, outputQueue::clock::time_point quietFrom = {});
  // drainOutputUntilIdle into the idle screen; true when a prompt marker
  // came with it. Its caller consumes the queue.
  bool drainIdleOutput(std::chrono::nanoseconds idle, outputQueue::clock::time_point quietFrom = {});

  // The session's history (see commandHistory).
  void setCurrentHistory(std::string command, std::shared_ptr<const std::vector<std::string>> lines) {
    history_.setCurrent(std::move(command), std::move(lines));
  }
  std::vector<std::string> historyLines(bool full, std::int32_t maxToken, std::string_view truncateFrom,
                                        const std::function<void(std::size_t)>& grow = {}) const {
    return history_.lines(full, maxToken, truncateFrom, grow);
  }

 private:
  friend void closeSessions(std::span<terminalSession* const> sessions);

  void pump();
  void waiter();
  // The first half of close(): false when the session was closed already.
  bool beginClose();
  void finishClose();
  // The id of the shell's session, for its jobs; 0 when the handle has none.
  int jobSession() const;
  // Output the shell has written that the queue does not hold yet: it waits
  // in the master, is being read, or is read and not queued. A quiet queue
  // is a quiet shell only without it.
  bool outputInFlight();
  // Output taken between runs: into the idle screen, the prompt tail noted.
  // keep renders the screen into the history.
  void keepIdle(std::string_view bytes);
  void renderIdle();
  // Follows the taken stream's tail from its last prompt marker; true when
  // bytes completed a marker.
  bool notePromptTail(std::string_view bytes);
  bool allRendered() const;

  const std::string name_;
  const std::string logName_;
  const std::unique_ptr<ptyHandle> ptmx_;
  outputQueue outputChan_;
  const std::string shellType_;
  const std::string promptMarker_;
  const process::clock& clock_;
  const sessionTimings timings_;
  const std::unique_ptr<shellFiles> files_;  // emptied by close(), freed with the session (a run may still hold it)
  const outputQueue::clock::time_point startedAt_;

  commandHistory history_;
  std::mutex lease_;                  // the output lease
  std::unique_ptr<idleScreen> idle_;  // under lease_; null while a run consumes or nothing came
  // The taken stream from its last prompt marker on, while that is short;
  // else the last bytes that may begin a marker. Under lease_.
  std::string promptTail_;
  // Chunks the pump has read (counted before they are queued).
  std::atomic<std::uint64_t> chunksRead_{0};
  mutable process::mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  bool promptSynced_ GUARDED_BY(mu_) = false;
  bool promptSeen_ GUARDED_BY(mu_) = false;
  bool keysTyped_ GUARDED_BY(mu_) = false;
  std::uint64_t keysMarked_ GUARDED_BY(mu_) = 0;  // markKeysTyped calls so far
  bool exited_ GUARDED_BY(mu_) = false;
  bool atPrompt_ GUARDED_BY(mu_) = false;             // the taken stream ends at the shell's prompt
  std::uint64_t promptChunk_ GUARDED_BY(mu_) = 0;     // the pop count when its last marker was taken
  std::uint64_t renderedChunks_ GUARDED_BY(mu_) = 0;  // the pop count that the history shows
  std::string lastOutcome_ GUARDED_BY(mu_);
  process::timePoint lastAccess_ GUARDED_BY(mu_);
  int cols_ GUARDED_BY(mu_) = initialCols;

  std::thread pumpThread_;
  std::thread waiterThread_;
};

// Closes every session of sessions as close() does, at once: the shells are
// killed and their jobs hung up together, and one grace period serves them
// all, so that closing twenty busy sessions takes about as long as one.
void closeSessions(std::span<terminalSession* const> sessions);

struct newSessionResult {
  std::shared_ptr<terminalSession> session;
  process::error err;
};

// Starts the configured shell in workDir (the sidecar's own working
// directory when workDir is blank) at 24 rows by 500 columns and returns
// its session; the shell's start failure is the error.
newSessionResult newTerminalSession(std::string name, std::string workDir,
                                    const process::clock& clock = process::systemClock(),
                                    const sessionTimings& timings = {});

}  // namespace terminal
