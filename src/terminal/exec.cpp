// executeCommand and its collecting loop.
//
// Before the command is typed, the queue is brought to a known point. When
// the last thing the shell printed is the prompt that precedes the command
// (the previous run closed on it, or the start-up prompt has come) and
// nothing has arrived since, that point is known and the command is typed
// at once. Otherwise the prompt is looked for (500 ms) unless an earlier run
// already consumed it, and whatever else is pending is taken into the idle
// screen until the shell has been quiet for 200 ms, counted from its last
// output, so that no stray output of an earlier program opens the run's.
// Whether that prompt was consumed decides how many prompt lines end the run.
// A shell that has not shown its prompt since it started is waited for
// until 10 s after its start, and then the run is refused rather than
// typed into a shell that does not show where a command ends.
//
// A command line that cannot be typed as it is (several lines, control
// characters, more than a short line) is written to a file of the shell's
// private folder, and the shell is told to evaluate the file's text: what
// it echoes is one short line, which the output shows as the command
// itself, and the run's status is that of the whole text. The file is
// removed when the run ends; the shell has read it by then, a background
// command included (the shell reads the text before it starts the job).
#include "terminal/exec.h"

#include <fmt/format.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "process/format.h"
#include "process/log.h"
#include "process/memory.h"
#include "terminal/background_log.h"
#include "terminal/response.h"
#include "terminal/shell_files.h"
#include "textproc/guard.h"
#include "textproc/lines.h"
#include "textproc/prompt.h"
#include "unicode/unicode.h"

namespace terminal {
namespace {

// The session's running mark for one run. It is cleared just before the
// run's closing response leaves, and on any other way out: a bridge that
// sends the next command as soon as it has the "finish" must find the
// session free, not be switched to another shell.
class runningMark {
 public:
  runningMark(terminalSession& t, const sendFunc& send) : t_(t), send_(send) { t_.setRunning(true); }
  ~runningMark() { t_.setRunning(false); }
  runningMark(const runningMark&) = delete;
  runningMark& operator=(const runningMark&) = delete;

  void close(const terminal::v1::Response& closing) {
    t_.setRunning(false);
    (void)send_(closing);
  }
  // The closing of a run that typed its command. Its outcome stays with the
  // session before the response leaves: a response lost with the connection
  // can still be asked for with view_last.
  void close(const terminal::v1::Response& closing, std::string outcome) {
    t_.setLastOutcome(std::move(outcome));
    close(closing);
  }
  // The refusals before anything is typed name the terminal the request
  // names (the handler puts the session's name there after a switch).
  void refuse(const terminal::v1::Request& req, std::string_view result) {
    close(errorResponse(req.terminal(), req.action_id(), result));
  }

 private:
  terminalSession& t_;
  const sendFunc& send_;
};

// The raw output a run renders: at most maxRawOutputBuffer bytes, the newest.
// The front is dropped by moving a start offset; the bytes are moved down
// only when the dropped part reaches a quarter of the kept one, so a chunk
// costs an append and a few bytes moved for each of its own, not a copy of
// the whole buffer, and the buffer stays within a quarter of its limit.
class rawBuffer {
 public:
  void append(std::string_view chunk) {
    data_ += chunk;
    if (data_.size() - start_ > maxRawOutputBuffer) {
      cut_ += data_.size() - maxRawOutputBuffer - start_;
      start_ = data_.size() - maxRawOutputBuffer;
    }
    if (start_ > maxRawOutputBuffer / 4) {
      data_.erase(0, start_);
      start_ = 0;
    }
  }
  // Late output after the final prompt is kept whole.
  void appendUncut(std::string_view more) { data_ += more; }
  std::string_view view() const { return std::string_view(data_).substr(start_); }
  // The bytes cut from the view's front since the last call: the view is
  // the previous one without them, with more appended, so its rendering
  // continues from where the last one stopped.
  std::size_t takeCut() { return std::exchange(cut_, 0); }

 private:
  std::string data_;
  std::size_t start_ = 0;
  std::size_t cut_ = 0;
};

// Appends what the queue holds, without waiting, until about limit bytes
// have been taken; returns their number. The loop renders once for all of
// it: when the shell writes faster than a rendering takes, the chunks that
// piled up meanwhile cost one rendering and one update, not one each.
std::size_t takeQueued(outputQueue& queue, rawBuffer& buffer, std::size_t limit) {
  std::size_t taken = 0;
  while (taken < limit) {
    auto more = queue.tryPop();
    if (more.state != outputQueue::status::item) break;  // the end of the stream shows at the next wait
    taken += more.value.size();
    buffer.append(more.value);
  }
  return taken;
}

// Output that arrives until deadline joins the batch: while an update's
// pace runs, the chunks wait for one rendering together. The end of the
// stream shows at the next wait.
std::size_t takeUntil(outputQueue& queue, rawBuffer& buffer, outputQueue::clock::time_point deadline) {
  std::size_t taken = 0;
  // A queue that is never empty would hold the loop past the deadline.
  while (outputQueue::clock::now() < deadline) {
    auto more = queue.popUntil(deadline);
    if (more.state != outputQueue::status::item) break;
    taken += more.value.size();
    buffer.append(more.value);
  }
  return taken;
}

// While the run's last update is not yet written to the connection (a
// bridge or a machine that falls behind), output goes on joining the batch:
// the next update is rendered once the last has been written, from the
// newest output, instead of queueing behind it. The write's end is looked
// for after a short wait that grows (a small update is written within
// microseconds; a bridge that stops reading leaves the write to end when
// the connection gives it up). A stream that ends stops the wait: the
// loop's next wait sees the end.
std::size_t takeWhileUnwritten(outputQueue& queue, rawBuffer& buffer, const unwrittenFunc& unwritten) {
  constexpr std::chrono::microseconds firstLook{100};
  constexpr std::chrono::milliseconds longestLook{5};
  std::size_t taken = 0;
  auto look = std::chrono::duration_cast<outputQueue::clock::duration>(firstLook);
  while (unwritten && unwritten() > 0 && !queue.ended()) {
    taken += takeUntil(queue, buffer, outputQueue::clock::now() + look);
    look = std::min<outputQueue::clock::duration>(look * 2, longestLook);
  }
  return taken;
}

// The CPU time the calling thread has used: what building an update cost,
// without the time it waited (for a send held up by a slow bridge, or for
// a core on a busy machine).
std::chrono::nanoseconds threadCPUTime() {
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The pace of a run's updates. Every update carries the whole output so
// far (within the budget), so an update costs by its size, not by what is
// new in it: with max_token 0 each one walks, encodes and sends the whole
// 256 KiB window. After an update, the next rendering waits as long as
// building and handing over that update took in CPU, and as long as its
// bytes take at updateByteRate: a small output goes out at once, a large
// one at a bounded rate in bytes and CPU, and the output that comes
// meanwhile waits for one rendering instead of each chunk queueing a
// window of its own behind the others. What the screen took to render the
// new output is not counted: waiting saves none of it (the next rendering
// goes on from where this one stopped), and after a burst of hundreds of
// kilobytes it would hold the first line printed after the burst for as
// long again as the burst took to render. The bytes' time counts from
// when the update began to be built: on a busy machine, where building it
// took longer than its bytes take at updateByteRate, the next may begin at
// once, and the rate still holds (updates begin at least their bytes' time
// apart).
class updatePace {
 public:
  using clock = outputQueue::clock;

  // When the next rendering may start.
  clock::time_point next() const { return next_; }

  void start() {
    started_ = threadCPUTime();
    startedAt_ = clock::now();
  }

  // An update (or a rendering that sent none) built since start(),
  // carrying bytes.
  void built(std::size_t bytes) {
    const auto work = std::chrono::duration_cast<clock::duration>(threadCPUTime() - started_);
    const auto sending = std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / updateByteRate));
    next_ = std::max(clock::now() + work, startedAt_ + sending);
  }

 private:
  clock::time_point next_{};
  clock::time_point startedAt_{};
  std::chrono::nanoseconds started_{};
};

std::size_t outputBytes(std::span<const std::string> lines) {
  std::size_t bytes = 0;
  for (const auto& line : lines) bytes += line.size() + 2;  // and its field's tag and length, about
  return bytes;
}

// Text left on the shell's input line (keys sent earlier, an edit cut
// short) would be glued to the command. Ctrl-G first ends whatever the line
// editor is in the middle of: a key sequence begun by a lone ESC (which
// would make the next key Meta-Ctrl-E, readline's shell-expand-line: it runs
// the command substitutions on the line), an incremental search. Ctrl-E
// then takes the cursor to the end of the line, and the terminal's kill
// character (Ctrl-U unless the terminal says otherwise) erases the line
// before it: readline and zle bind it to that, and a shell that reads
// through the terminal's own line editing (dash) has the terminal erase the
// line, the other two keys with it.
void clearInputLine(terminalSession& t) {
  const int fd = t.ptmx().Fd();
  if (fd < 0) return;  // the shell is gone: the run is refused below
  char kill = '\x15';
  termios modes{};
  if (::tcgetattr(fd, &modes) == 0 && modes.c_cc[VKILL] != _POSIX_VDISABLE) kill = static_cast<char>(modes.c_cc[VKILL]);
  const char keys[] = {'\x07', '\x05', kill};
  t.writePTYBytes(keys);
}

// How long to look for the prompt that precedes the command. A shell that
// has not shown its prompt yet since it started gets until shellStartLimit
// after its start: a shell still reading its start-up files must not have
// a command typed into them, and one that never shows the prompt must not
// hold the run for ever.
std::chrono::nanoseconds promptWaitFor(const terminalSession& t, const execTimings& timings) {
  if (t.promptSeen()) return timings.promptWait;
  const auto left = t.startedAt() + timings.shellStartLimit - outputQueue::clock::now();
  return std::max(timings.promptWait, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
}

// The command line as the shell gets it, and the file that carries it there
// when it cannot be typed as it is (see needsCommandFile); the file lives
// as long as the run.
struct typedCommand {
  std::string line;
  commandFile file;
  process::error err;
};

typedCommand typeableForm(terminalSession& t, std::string commandLine) {
  if (!textproc::needsCommandFile(commandLine)) return {std::move(commandLine), {}, {}};
  if (t.files() == nullptr) return {{}, {}, process::error("the shell has no folder for the command's file")};
  auto written = t.files()->writeCommand(commandLine);
  if (written.err) return {{}, {}, written.err};
  process::logf("terminal {} command of {} bytes typed through {}", t.logName(), commandLine.size(),
                written.file.path());
  auto line = textproc::sourceCommandFile(written.file.path(), t.shellType());
  return {std::move(line), std::move(written.file), {}};
}

// A command is logged up to this many bytes, and its length in full: a
// here-document of 100 KB logged whole on every run would fill the day's
// log within a few hundred runs.
constexpr std::size_t maxLoggedCommand = 200;

// A run that rendered a large output freed megabytes of small blocks when
// its context went (line lists, the last update); they go back to the
// system then, after the closing response, rather than stay with the
// process until the next large run.
class releaseAfterLargeRun {
 public:
  releaseAfterLargeRun() = default;
  ~releaseAfterLargeRun() {
    if (large_) process::releaseFreeMemory();
  }
  releaseAfterLargeRun(const releaseAfterLargeRun&) = delete;
  releaseAfterLargeRun& operator=(const releaseAfterLargeRun&) = delete;

  void ranWith(std::size_t rawBytes) { large_ = rawBytes >= maxRawOutputBuffer; }

 private:
  bool large_ = false;
};

std::int64_t unixMillis() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

}  // namespace

void executeCommand(terminalSession& t, const terminal::v1::Request& req, std::string infoResult, const sendFunc& send,
                    const execTimings& timings, const unwrittenFunc& unwritten) {
  t.touch();
  runningMark mark(t, send);

  const std::string command(unicode::trimSpace(req.command()));
  if (command.empty()) {
    mark.refuse(req, "must provide command");
    return;
  }
  if (auto safety = textproc::validateCommandSafety(command); !safety.safe) {
    process::logf("terminal {} blocked dangerous command: {}", t.logName(), safety.reason);
    mark.refuse(req, safety.reason);
    return;
  }
  const std::string execDir(unicode::trimSpace(req.exec_dir()));
  process::logf("terminal run action={} terminal={} command_len={} exec_dir={} raw_command={}",
                process::logText(unicode::trimSpace(req.action_id())), t.logName(), command.size(),
                process::logText(execDir), process::logText(command, maxLoggedCommand));

  // The queue is this run's until it closes. What the shell printed since
  // the last run is taken into the idle screen first.
  auto lease = t.leaseOutput();
  t.takeIdleOutput(lease);
  bool synced = false;
  const bool keysTyped = t.takeKeysTyped();
  if (!keysTyped && t.atQuietPrompt(lease) && t.takePromptSynced()) {
    // The shell shows the prompt that precedes the command and has printed
    // nothing since: the command is typed at once.
    synced = true;
  } else {
    synced = t.takePromptSynced() || t.drainUntilPrompt(promptWaitFor(t, timings));
    if (keysTyped || !t.atQuietPrompt(lease)) {
      // Clearing the line makes the shell answer (readline rings the bell
      // on an empty line, a terminal's own line editing echoes the keys):
      // that answer is waited for and kept with the rest of the idle output.
      outputQueue::clock::time_point quietFrom{};
      if (keysTyped) {
        clearInputLine(t);
        quietFrom = outputQueue::clock::now();
      }
      // Whatever else is pending, until the shell has been quiet. A prompt
      // that came after the wait above but inside this one is consumed all
      // the same: waiting for it again would hold the run until the idle
      // limit.
      if (t.drainIdleOutput(timings.quietPeriod, quietFrom)) synced = true;
    }
    // The run's own prompt flag stays clear until it closes.
    synced = t.takePromptSynced() || synced;
  }

  const auto unit = textproc::commandUnit(command);
  const auto commandText = execDir.empty() ? unit : fmt::format("cd {} && {}", textproc::shellEscape(execDir), unit);
  auto plan = textproc::planBackgroundCommand(commandText, t.name(), unixMillis());

  releaseAfterLargeRun release;  // after ctx is gone
  execContext ctx;
  ctx.req = req;
  ctx.command = command;
  ctx.infoResult = std::move(infoResult);
  ctx.promptMarker = t.promptMarker();
  ctx.send = send;
  ctx.unwritten = unwritten;
  ctx.promptThreshold = synced ? 1 : 2;
  ctx.cols = t.getCols();

  // A shell whose output has ended is gone, even when the write below would
  // still be taken because its terminal is not closed yet: refuse the run
  // here rather than type into nothing and wait for the end of a stream
  // that has already ended.
  if (t.outputChan().ended()) {
    mark.refuse(req, "failed to run command: the shell has exited");
    return;
  }
  if (!synced && !t.promptSeen()) {
    const auto limit = process::formatDuration(timings.shellStartLimit);
    process::logf("terminal {} showed no prompt within {} of its start", t.logName(), limit);
    mark.refuse(req, fmt::format("the shell showed no prompt within {} of its start (its start-up may print a prompt "
                                 "of its own or wait for input); reset the terminal to start a fresh shell",
                                 limit));
    return;
  }
  auto typed = typeableForm(t, std::move(plan.command));
  if (typed.err) {
    t.setPromptSynced(synced);  // nothing was typed
    mark.refuse(req, "failed to run command: " + typed.err.message());
    return;
  }
  ctx.actualCommand = std::move(typed.line);
  if (plan.rewritten) {
    // The log lives in the shared /tmp: it is made here, private and new,
    // so that the shell's ">" only ever truncates our own file.
    if (auto err = createBackgroundLog(plan.logPath)) {
      // Nothing was typed: the prompt consumed above is still the last one.
      t.setPromptSynced(synced);
      mark.refuse(req, "failed to run command: " + err.message());
      return;
    }
  }
  const auto full = buildFullCommand(ctx.actualCommand);
  // What the shell prints from here on is the run's; what it printed
  // before stays in the history entry of the idle screen.
  t.endIdleScreen(lease);
  t.setLastOutcome("");
  if (auto r = t.ptmx().Write({full.data(), full.size()}); r.err) {
    const auto why = "failed to run command: " + r.err.message();
    mark.close(errorResponse(req.terminal(), req.action_id(), why), why);
    return;
  }

  readOutputLoop(t, ctx, timings);
  release.ranWith(ctx.rawBytes);

  if (ctx.promptCount >= ctx.promptThreshold) t.setPromptSynced(true);
  if (ctx.promptCount < ctx.promptThreshold) {
    auto resp = errorResponse(t.name(), req.action_id(), terminalClosedEarly);
    setOutput(resp, ctx.lastSnapshot);
    mark.close(resp, resp.result());
    return;
  }
  auto resp = newResponse(typeFinish, t.name(), req.action_id(), ctx.buildResult(), statusIdle);
  setOutput(resp, ctx.lastSnapshot);
  mark.close(resp, std::string(exitCodePrefix) + ctx.exitCode);
  process::logf("terminal finish action={} terminal={} exit_code={} lines={}",
                process::logText(unicode::trimSpace(req.action_id())), t.logName(), ctx.exitCode,
                ctx.lastSnapshot.size());
}

void readOutputLoop(terminalSession& t, execContext& ctx, const execTimings& timings) {
  rawBuffer buffer;
  updatePace pace;
  for (;;) {
    // A fresh wait per chunk: the limit is on silence, not on the run.
    auto p = t.outputChan().popFor(timings.commandIdleTimeout);
    if (p.state == outputQueue::status::timeout) {
      process::logf("terminal {} command idle timeout after {}", t.logName(),
                    process::formatDuration(timings.commandIdleTimeout));
      t.noteRunEnd(buffer.view());
      return;
    }
    if (p.state == outputQueue::status::closed) return;

    buffer.append(p.value);
    auto batch = p.value.size() + takeUntil(t.outputChan(), buffer, pace.next());
    batch += takeWhileUnwritten(t.outputChan(), buffer, ctx.unwritten);
    if (batch < maxOutputBatch) batch += takeQueued(t.outputChan(), buffer, maxOutputBatch - batch);
    ctx.rawBytes += batch;
    ctx.renderScreen(buffer.view(), true, buffer.takeCut());
    pace.start();
    auto lines = ctx.screenLines();
    // The current history entry always shows the whole current rendering.
    t.setCurrentHistory(ctx.command, lines);
    t.noteRendered(t.outputChan().popCount());
    process::logf("terminal {} readOutputLoop: chunk={} buf={} processed_lines={} promptCount={}/{}", t.logName(),
                  batch, buffer.view().size(), lines->size(), ctx.promptCount, ctx.promptThreshold);
    const bool update = !lines->empty();
    if (update) ctx.updateOutputLines(t, std::move(lines));
    pace.built(update ? outputBytes(ctx.lastSnapshot) : 0);
    if (ctx.promptCount < ctx.promptThreshold) continue;

    // Output that raced ahead of the prompt (a quick command whose
    // rendering held nothing to show yet) gets one more chance.
    if (ctx.lastSnapshot.empty()) {
      const auto extra = t.drainOutputUntilIdle(timings.quietPeriod);
      if (!extra.empty()) {
        buffer.appendUncut(extra);
        if (auto more = ctx.renderLines(buffer.view(), true, buffer.takeCut()); !more->empty())
          ctx.updateOutputLines(t, std::move(more));
        t.setCurrentHistory(ctx.command, ctx.currentLines);
      }
    }
    t.noteRunEnd(buffer.view());
    return;
  }
}

}  // namespace terminal
