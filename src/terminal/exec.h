// Command execution: one command line run in a terminal session, its output
// streamed back as "update" responses and closed by exactly one "finish"
// (with the exit status) or "error".
//
// Model. A command's end shows in its output: every managed shell prints a
// prompt line carrying the marker and the last exit status. The run writes
// the command line, collects the raw output from the session's queue, and
// after every batch (the chunk it waited for and whatever else the queue
// holds by then, up to 256 KiB) renders the whole collected output again (at
// most the last 256 KiB), stores the lines as the session's current history
// entry and sends them: one rendering and one update per batch. It ends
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
// Thread safety: a run uses its session from the request's thread; only
// the queue consumer role is exclusive (one run per session at a time, which
// the manager's busy mark ensures). execContext belongs to its run's thread.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/send.h"
#include "terminal/session.h"
#include "terminal/v1/terminal.pb.h"
#include "textproc/prompt.h"
#include "textproc/screen.h"

namespace terminal {

inline constexpr std::chrono::seconds commandIdleTimeout{1800};
// Bytes of queued output that one rendering takes in at most.
inline constexpr std::size_t maxOutputBatch = 262144;

// The waits of a run; tests shorten them, the defaults are the sidecar's.
struct execTimings {
  std::chrono::nanoseconds promptWait = std::chrono::milliseconds(500);   // pending prompt before the command
  std::chrono::nanoseconds quietPeriod = std::chrono::milliseconds(200);  // discard before, late output after
  std::chrono::nanoseconds commandIdleTimeout = terminal::commandIdleTimeout;
};

using sharedLines = std::shared_ptr<const std::vector<std::string>>;

// Line lists for the renderings of a run, used again: the history keeps a
// rendering's list only until the next one replaces it, and a list whose
// last holder (the history, a reader of it, the run) lets go of it comes
// back to the pool, on whatever thread that happens. So a few lists take
// turns and their strings keep their capacity from chunk to chunk. Once the
// pool is gone, lists let go of are freed.
class linePool {
 public:
  linePool();
  ~linePool() { close(); }
  linePool(linePool&&) noexcept = default;
  linePool& operator=(linePool&& other) noexcept;

  // A list that nobody else holds, with the lines it last held.
  std::shared_ptr<std::vector<std::string>> take();

 private:
  struct shelf;
  void close() noexcept;

  std::shared_ptr<shelf> shelf_;  // null once moved from
};

// What the rendering chain of a run reuses from one chunk to the next, so
// that a chunk touches no fresh memory: the renderer's screen, the text
// buffers and the line lists.
struct renderScratch {
  textproc::screenRenderer renderer;
  std::string processed;
  std::string spare;
  linePool lists;
};

// The state of one run.
struct execContext {
  terminal::v1::Request req;
  std::string command;        // the request's command, trimmed: the history key
  std::string actualCommand;  // as typed: directory prefix and background rewrite applied
  std::string infoResult;     // the manager's switch text, delivered once
  std::string promptMarker = std::string(textproc::promptMarker);  // what the shell's prompts begin with
  sendFunc send;
  int promptThreshold = 2;
  int cols = 80;
  std::string exitCode;  // of the last prompt line in the rendering
  int promptCount = 0;   // prompt lines with a status in the rendering
  bool resultSent = false;
  // The latest rendering that held text, shared with the history entry
  // (never null).
  sharedLines currentLines = std::make_shared<const std::vector<std::string>>();
  std::span<const std::string> lastSnapshot;  // the part of currentLines within max_token, as last sent
  terminal::v1::Response update;              // the last update, refilled for the next
  renderScratch scratch;

  // Raw output -> processed text; sets exitCode and promptCount. The text
  // lives in scratch until the next call. grown: raw is the raw output of
  // the previous call with more appended, so only that is rendered anew.
  const std::string& processRawOutput(std::string_view raw, bool grown = false);
  // The lines of processed text, in a list of the run's own.
  sharedLines splitLines(std::string_view processed);
  // Keeps the lines of processed text and sends them; nothing for "".
  void updateOutput(terminalSession& t, std::string_view processed);
  // The same, for text already split into lines (not empty).
  void updateOutputLines(terminalSession& t, sharedLines lines);
  // The result text of "finish": the unsent informational text and, for a
  // status other than 0, "exit code N".
  std::string buildResult() const;
};

// Runs req's command in t (already chosen and marked running by the
// manager); every outcome is a response through send.
void executeCommand(terminalSession& t, const terminal::v1::Request& req, std::string infoResult, const sendFunc& send,
                    const execTimings& timings = {});

// Collects the run's output until the prompt count is reached, the queue
// ends or commandIdleTimeout passes without output.
void readOutputLoop(terminalSession& t, execContext& ctx, const execTimings& timings = {});

// Sends one "update" with lines; returns the new resultSent. The message is
// built in scratch when given (its strings are reused).
bool sendUpdate(const terminalSession& t, const terminal::v1::Request& req, const std::string& infoResult,
                bool resultSent, std::span<const std::string> lines, const sendFunc& send,
                terminal::v1::Response* scratch = nullptr);

// The exact text typed into the shell.
std::string buildFullCommand(std::string_view actualCommand);

// Creates path for a background command's output: a new regular file
// readable by the user alone. Fails when anything (a symbolic link
// included) already stands there.
process::error createBackgroundLog(const std::string& path);

}  // namespace terminal
