#include "terminal/session.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <exception>

#include "process/fatal.h"
#include "process/format.h"
#include "process/log.h"
#include "terminal/idle_screen.h"
#include "terminal/jobs.h"
#include "terminal/shell.h"
#include "textproc/prompt.h"
#include "unicode/unicode.h"

extern char** environ;

namespace terminal {
namespace {

std::vector<std::string> processEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

newSessionResult newTerminalSession(std::string name, std::string workDir, const process::clock& clock,
                                    const sessionTimings& timings) {
  auto folder = shellFiles::make();
  if (folder.err) return {nullptr, folder.err};
  auto cfg = resolveShellConfig(folder.files->path());
  for (const auto& [file, text] : cfg.files) {
    if (auto err = folder.files->write(file, text)) return {nullptr, err};
  }
  ptyCommand cmd;
  cmd.path = cfg.path;
  cmd.args = cfg.args;
  // The directory as given; only a blank one means "inherit".
  if (!unicode::trimSpace(workDir).empty()) cmd.dir = workDir;
  cmd.env = mergeEnv(withoutEnv(processEnvironment(), cfg.unsetEnv), cfg.env);
  cmd.privateInput = cfg.keyInput;
  cmd.privateInputFd = shellKeyFd;
  // In place before the shell starts; the Setsize below then changes nothing.
  cmd.rows = initialRows;
  cmd.cols = initialCols;
  auto started = startPTY(cmd);
  if (started.err) return {nullptr, started.err};
  if (auto err = started.handle->Setsize(initialRows, initialCols))
    process::logf("terminal {} initial pty resize failed: {}", process::logText(name), err.message());
  if (!cfg.initCmd.empty()) {
    if (auto r = started.handle->Write(cfg.initCmd); r.err)
      process::logf("terminal {} initCmd failed: {}", process::logText(name), r.err.message());
  }
  auto session =
      std::make_shared<terminalSession>(std::move(name), std::move(started.handle), std::move(cfg.shellType), clock,
                                        timings, std::move(cfg.promptMarker), std::move(folder.files));
  return {std::move(session), {}};
}

terminalSession::terminalSession(std::string name, std::unique_ptr<ptyHandle> ptmx, std::string shellType,
                                 const process::clock& clock, sessionTimings timings, std::string promptMarker,
                                 std::unique_ptr<shellFiles> files)
    : name_(std::move(name)),
      logName_(process::logText(name_)),
      ptmx_(std::move(ptmx)),
      outputChan_(terminalOutputBuffer),
      shellType_(std::move(shellType)),
      promptMarker_(std::move(promptMarker)),
      clock_(clock),
      timings_(timings),
      files_(std::move(files)),
      startedAt_(outputQueue::clock::now()),
      lastAccess_(clock.now()) {
  assert(ptmx_ != nullptr);
  // A thread that cannot be created leaves the sidecar unable to serve shells.
  pumpThread_ = process::startThreadOrDie("a terminal thread", [this] { pump(); });
  waiterThread_ = process::startThreadOrDie("a terminal thread", [this] { waiter(); });
}

terminalSession::~terminalSession() { close(); }

void terminalSession::pump() {
  try {
    std::string buf(ptyReadSize, '\0');
    for (;;) {
      auto r = ptmx_->Read(buf);
      // Counted before it is queued: allRendered never counts a chunk as
      // rendered before it is.
      if (r.n > 0) chunksRead_.fetch_add(1);
      // A full queue holds the pump here, and with it the shell's writes:
      // nothing read is ever dropped. Refused only once the session closes.
      if (r.n > 0 && outputChan_.push(buf.substr(0, r.n)) == outputQueue::status::closed) break;
      if (r.eof) break;
      if (r.err) {
        process::logf("terminal {} read error: {}", logName_, r.err.message());
        break;
      }
    }
  } catch (const std::exception& e) {
    process::logf("terminal {} output pump failed: {}", logName_, e.what());
  }
  outputChan_.close();
}

void terminalSession::waiter() {
  try {
    if (auto err = ptmx_->Wait()) process::logf("terminal {} exited: {}", logName_, err.message());
    {
      process::lockGuard lock(mu_);
      exited_ = true;
    }
    // Ends the pump even when a background job still holds the slave open.
    (void)ptmx_->Close();
  } catch (const std::exception& e) {
    process::logf("terminal {} waiter failed: {}", logName_, e.what());
  }
}

void terminalSession::close() {
  terminalSession* self = this;
  closeSessions({&self, 1});
}

bool terminalSession::beginClose() {
  {
    process::lockGuard lock(mu_);
    if (closed_) return false;
    running_ = false;
    closed_ = true;
  }
  // Nobody renders a closed session: a run in progress sees the end at
  // once instead of working through what is queued, and a pump waiting for
  // room gives up.
  outputChan_.closeAndDiscard();
  (void)ptmx_->Kill();
  if (auto err = ptmx_->Close()) process::logf("terminal {} ptmx close failed: {}", logName_, err.message());
  return true;
}

void terminalSession::finishClose() {
  if (pumpThread_.joinable()) pumpThread_.join();
  if (waiterThread_.joinable()) waiterThread_.join();
  // Now, not with the last holder of the session: the sidecar may end
  // without running destructors.
  if (files_) files_->remove();
}

int terminalSession::jobSession() const {
  const auto* jobs = dynamic_cast<const jobSignaler*>(ptmx_.get());
  return jobs != nullptr ? jobs->sessionId() : 0;
}

// The jobs of a killed shell would go on under init: they get what a
// closing terminal sends, and SIGKILL once the grace period is over. A
// process that ignores SIGHUP (nohup) is left, as a terminal would leave it;
// one that left the session (setsid) is not reached at all.
void closeSessions(std::span<terminalSession* const> sessions) {
  std::vector<terminalSession*> closing;
  std::vector<int> sids;
  std::chrono::nanoseconds grace{0};
  for (auto* s : sessions) {
    if (!s->beginClose()) continue;
    closing.push_back(s);
    if (const int sid = s->jobSession(); sid > 0) sids.push_back(sid);
    grace = std::max(grace, s->timings_.jobsGrace);
  }
  if (beginHangUp(sids)) finishHangUp(sids, std::chrono::steady_clock::now() + grace);
  for (auto* s : closing) s->finishClose();
}

int terminalSession::getCols() const {
  process::lockGuard lock(mu_);
  return cols_ > 0 ? cols_ : 80;
}

bool terminalSession::isRunning() const {
  process::lockGuard lock(mu_);
  return running_;
}

void terminalSession::setRunning(bool running) {
  process::lockGuard lock(mu_);
  running_ = running;
}

bool terminalSession::isClosed() const {
  process::lockGuard lock(mu_);
  return closed_;
}

bool terminalSession::hasExited() const {
  process::lockGuard lock(mu_);
  return exited_;
}

void terminalSession::setLastOutcome(std::string outcome) {
  process::lockGuard lock(mu_);
  lastOutcome_ = std::move(outcome);
}

std::string terminalSession::lastOutcome() const {
  process::lockGuard lock(mu_);
  return lastOutcome_;
}

void terminalSession::touch() {
  const auto now = clock_.now();
  process::lockGuard lock(mu_);
  lastAccess_ = now;
}

process::timePoint terminalSession::lastAccess() const {
  process::lockGuard lock(mu_);
  return lastAccess_;
}

bool terminalSession::promptSynced() const {
  process::lockGuard lock(mu_);
  return promptSynced_;
}

bool terminalSession::takePromptSynced() {
  process::lockGuard lock(mu_);
  return std::exchange(promptSynced_, false);
}

void terminalSession::setPromptSynced(bool synced) {
  process::lockGuard lock(mu_);
  promptSynced_ = synced;
  promptSeen_ = promptSeen_ || synced;
}

bool terminalSession::promptSeen() const {
  process::lockGuard lock(mu_);
  return promptSeen_;
}

std::uint64_t terminalSession::markKeysTyped() {
  process::lockGuard lock(mu_);
  keysTyped_ = true;
  return ++keysMarked_;
}

void terminalSession::forgetKeysTyped(std::uint64_t keys) {
  process::lockGuard lock(mu_);
  if (keysMarked_ == keys) keysTyped_ = false;
}

bool terminalSession::takeKeysTyped() {
  process::lockGuard lock(mu_);
  return std::exchange(keysTyped_, false);
}

void terminalSession::writePTY(std::string_view data) { writePTYBytes({data.data(), data.size()}); }

void terminalSession::writePTYBytes(std::span<const char> data) {
  if (auto r = ptmx_->Write(data); r.err) process::logf("terminal {} pty write failed: {}", logName_, r.err.message());
}

inputMark terminalSession::markInput() const { return {std::chrono::steady_clock::now(), chunksRead_.load()}; }

void terminalSession::noteRendered(std::uint64_t popped) {
  process::lockGuard lock(mu_);
  renderedChunks_ = std::max(renderedChunks_, popped);
}

bool terminalSession::allRendered() const {
  const auto read = chunksRead_.load();
  process::lockGuard lock(mu_);
  return renderedChunks_ >= read;
}

// Waits on the queue's pushes, not on the history: output that has stopped
// coming is over after quiet, whoever renders it. The lease is tried at
// every turn, so output that a run leaves behind when it ends is taken too.
bool terminalSession::waitForOutputSettle(std::chrono::nanoseconds quiet, std::chrono::nanoseconds maxWait,
                                          const inputMark& mark, bool untilPrompt) {
  using steady = std::chrono::steady_clock;
  const auto deadline = mark.at + std::chrono::duration_cast<steady::duration>(maxWait);
  const auto quietFor = std::chrono::duration_cast<steady::duration>(quiet);
  for (;;) {
    const auto seen = outputChan_.pushCount();
    const bool idle = takeIdleOutputIfFree();
    if (untilPrompt && idle) {
      process::lockGuard lock(mu_);
      if (atPrompt_ && promptChunk_ > mark.chunks) return true;
    }
    const auto now = steady::now();
    if (now >= deadline || outputChan_.ended()) return false;
    const auto quietEnd = std::max(outputChan_.lastPush(), mark.at) + quietFor;
    if (now >= quietEnd && allRendered() && !outputInFlight()) return false;
    // Before quietEnd only a new chunk changes anything; after it, a run
    // still rendering what came.
    const auto wake =
        now < quietEnd ? quietEnd : now + std::chrono::duration_cast<steady::duration>(timings_.renderPoll);
    outputChan_.waitPushUntil(seen, std::min(wake, deadline));
  }
}

bool terminalSession::takeIdleOutputIfFree() {
  auto lease = tryLeaseOutput();
  if (!lease.owns_lock()) return false;
  takeIdleOutput(lease);
  return true;
}

void terminalSession::takeIdleOutput(const outputLease& lease) {
  assert(lease.owns_lock() && lease.mutex() == &lease_);
  (void)lease;
  bool took = false;
  for (;;) {
    auto p = outputChan_.tryPop();
    if (p.state != outputQueue::status::item) break;
    keepIdle(p.value);
    took = true;
  }
  if (took) renderIdle();
  noteRendered(outputChan_.popCount());
}

void terminalSession::keepIdle(std::string_view bytes) {
  if (!idle_) {
    bool atPrompt;
    {
      process::lockGuard lock(mu_);
      atPrompt = atPrompt_;
    }
    // The screen begins where the terminal's does: at the prompt shown last.
    idle_ = std::make_unique<idleScreen>(atPrompt ? promptTail_ : std::string());
  }
  idle_->append(bytes);
  if (notePromptTail(bytes)) {
    const auto popped = outputChan_.popCount();
    process::lockGuard lock(mu_);
    // The prompt that precedes the next command has come.
    promptSynced_ = true;
    promptSeen_ = true;
    promptChunk_ = popped;
  }
}

void terminalSession::renderIdle() {
  if (!idle_) return;
  if (auto lines = idle_->render(getCols(), promptMarker_)) history_.setCurrent(std::string(), std::move(lines));
}

// A prompt with a long directory still fits; a tail longer than this holds
// output after its prompt.
constexpr std::size_t maxPromptTail = 4096;

bool terminalSession::notePromptTail(std::string_view bytes) {
  const auto before = promptTail_.size();
  promptTail_ += bytes;
  const auto pos = promptTail_.rfind(promptMarker_);
  bool atPrompt = false;
  bool newMarker = false;
  if (pos == std::string::npos) {
    // Keep what may begin a marker that the next bytes complete.
    const auto keep = std::min(promptTail_.size(), promptMarker_.size() - 1);
    promptTail_.erase(0, promptTail_.size() - keep);
  } else {
    newMarker = pos + promptMarker_.size() > before;
    promptTail_.erase(0, pos);
    if (promptTail_.size() > maxPromptTail) {
      promptTail_.erase(0, promptTail_.size() - (promptMarker_.size() - 1));
    } else {
      atPrompt = endsAtPrompt(promptTail_);
    }
  }
  process::lockGuard lock(mu_);
  atPrompt_ = atPrompt;
  return newMarker;
}

void terminalSession::noteRunEnd(std::string_view raw) {
  promptTail_.clear();
  const auto from = raw.size() > maxPromptTail ? raw.size() - maxPromptTail : 0;
  (void)notePromptTail(raw.substr(from));
  noteRendered(outputChan_.popCount());
}

void terminalSession::endIdleScreen(const outputLease& lease) {
  assert(lease.owns_lock() && lease.mutex() == &lease_);
  (void)lease;
  idle_.reset();
}

bool terminalSession::atQuietPrompt(const outputLease& lease) {
  assert(lease.owns_lock() && lease.mutex() == &lease_);
  (void)lease;
  {
    process::lockGuard lock(mu_);
    if (!atPrompt_) return false;
  }
  return !outputInFlight() && outputChan_.size() == 0;
}

// A chunk on its way is still in the master or being read (the probe says
// so), or counted as read and not yet queued. The pump's own count can lag
// a read that has already emptied the master, so the handle's is used where
// there is one.
bool terminalSession::outputInFlight() {
  std::uint64_t read = chunksRead_.load();
  if (auto* probe = dynamic_cast<outputProbe*>(ptmx_.get()); probe != nullptr) {
    const auto drained = probe->ReadsIfDrained();
    if (!drained) return true;
    read = *drained;
  }
  return read > outputChan_.pushCount();
}

bool terminalSession::drainUntilPrompt(std::chrono::nanoseconds timeout) {
  const auto deadline = outputQueue::clock::now() + std::chrono::duration_cast<outputQueue::clock::duration>(timeout);
  std::size_t taken = 0;
  std::string tail;  // the end of the chunks so far that may begin a marker
  for (;;) {
    auto p = outputChan_.popUntil(deadline);
    switch (p.state) {
      case outputQueue::status::timeout:
        process::logf("terminal {} drainUntilPrompt: timeout after {} bytes", logName_, taken);
        renderIdle();
        return false;
      case outputQueue::status::closed:
        process::logf("terminal {} drainUntilPrompt: channel closed after {} bytes", logName_, taken);
        renderIdle();
        return false;
      case outputQueue::status::item:
        taken += p.value.size();
        tail += p.value;
        keepIdle(p.value);
        if (tail.find(promptMarker_) != std::string::npos) {
          process::logf("terminal {} drainUntilPrompt: found marker after {} bytes", logName_, taken);
          renderIdle();
          process::lockGuard lock(mu_);
          promptSeen_ = true;
          return true;
        }
        if (tail.size() >= promptMarker_.size()) tail.erase(0, tail.size() - (promptMarker_.size() - 1));
        break;
    }
  }
}

std::string terminalSession::drainOutputUntilIdle(std::chrono::nanoseconds idle,
                                                  outputQueue::clock::time_point quietFrom) {
  const auto quiet = std::chrono::duration_cast<outputQueue::clock::duration>(idle);
  std::string collected;
  for (;;) {
    // The quiet time counts from the last chunk the pump queued, not from
    // this call: a shell that has been silent for idle already costs no wait.
    auto p = outputChan_.popUntil(std::max(outputChan_.lastPush(), quietFrom) + quiet);
    if (p.state != outputQueue::status::item) return collected;
    collected += p.value;
  }
}

bool terminalSession::drainIdleOutput(std::chrono::nanoseconds idle, outputQueue::clock::time_point quietFrom) {
  const auto quiet = std::chrono::duration_cast<outputQueue::clock::duration>(idle);
  bool marker = false;
  bool took = false;
  for (;;) {
    auto p = outputChan_.popUntil(std::max(outputChan_.lastPush(), quietFrom) + quiet);
    if (p.state == outputQueue::status::timeout && outputInFlight()) {
      // The queue has been quiet, but the shell has written more that the
      // pump has not queued yet (a loaded machine may take a while to run
      // it): the quiet counts again from now.
      quietFrom = outputQueue::clock::now();
      continue;
    }
    if (p.state != outputQueue::status::item) break;
    took = true;
    keepIdle(p.value);
    // keepIdle knows a marker split between two chunks too.
    const auto popped = outputChan_.popCount();
    process::lockGuard lock(mu_);
    marker = marker || promptChunk_ == popped;
  }
  if (took) renderIdle();
  noteRendered(outputChan_.popCount());
  return marker;
}

}  // namespace terminal
