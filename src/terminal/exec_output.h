// The output side of a run: its state, the rendering chain from raw output
// to lines (with what it reuses from one batch to the next), and the
// "update" responses that carry the lines (see exec.h for the model).
//
// Thread safety: an execContext and its scratch belong to their run's
// thread; a linePool's lists may be let go of on any thread.
#pragma once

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
  unwrittenFunc unwritten;  // of send's responses; may be empty
  int promptThreshold = 2;
  int cols = 80;
  std::string exitCode;  // of the last prompt line in the rendering
  int promptCount = 0;   // prompt lines with a status in the rendering
  bool resultSent = false;
  std::size_t rawBytes = 0;  // output taken from the queue so far
  // The latest rendering that held text, shared with the history entry
  // (never null).
  sharedLines currentLines = std::make_shared<const std::vector<std::string>>();
  std::span<const std::string> lastSnapshot;  // the part of currentLines within max_token, as last sent
  terminal::v1::Response update;              // the last update, refilled for the next
  renderScratch scratch;

  // Raw output -> processed lines, in a list of the run's own; sets
  // exitCode and promptCount. grown: raw is the raw output of the previous
  // call without its first cut bytes, with more appended, so the rendering
  // continues from the previous one.
  sharedLines renderLines(std::string_view raw, bool grown = false, std::size_t cut = 0);
  // The two steps of renderLines: the screen takes in the raw output (its
  // cost follows the new bytes), and the walk over the whole rendering
  // gives its lines (its cost follows the window, as an update's does).
  void renderScreen(std::string_view raw, bool grown = false, std::size_t cut = 0);
  sharedLines screenLines();
  // The same lines as one processed text, joined with "\n"; it lives in
  // scratch until the next call.
  const std::string& processRawOutput(std::string_view raw, bool grown = false, std::size_t cut = 0);
  // The lines of processed text, in a list of the run's own.
  sharedLines splitLines(std::string_view processed);
  // Keeps the lines (not empty) and sends them.
  void updateOutputLines(terminalSession& t, sharedLines lines);
  // The result text of "finish": the unsent informational text and, for a
  // status other than 0, "exit code N".
  std::string buildResult() const;
};

// Sends one "update" with lines; returns the new resultSent. The message is
// built in scratch when given (its strings are reused).
bool sendUpdate(const terminalSession& t, const terminal::v1::Request& req, const std::string& infoResult,
                bool resultSent, std::span<const std::string> lines, const sendFunc& send,
                terminal::v1::Response* scratch = nullptr);

// The exact text typed into the shell.
std::string buildFullCommand(std::string_view actualCommand);

}  // namespace terminal
