/*
 * Implements the terminal test helpers. A log observer stores lines under a mutex and wakes
 * waiters, and an environment override is restored by its destructor. A scripted pty has Read,
 * Wait and Write that block or answer according to state set by feed, finish, exitWith and Close.
 * Readers drain a session's output queue up to a deadline. fakePty uses one mutex and condition
 * variable for all its calls, so any state change wakes every blocked Read and Wait.
 */
#include "helpers.h"

#include <unistd.h>
#if defined(__APPLE__)
#include <libproc.h>
#endif

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <sstream>

namespace terminal::testing {

logCapture::logCapture()
    : observer_([this](std::string_view line) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
        cv_.notify_all();
      }) {}

std::vector<std::string> logCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool logCapture::contains(std::string_view text) const { return count(text) > 0; }

std::size_t logCapture::count(std::string_view text) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(
      lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

::testing::AssertionResult logCapture::waitFor(std::string_view text, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is checked before the first wait, so a line logged before the call succeeds at
  // once; found is false only if no line matches when the timeout expires.
  const bool found = cv_.wait_for(lock, timeout, [&] {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  });
  if (found) return ::testing::AssertionSuccess();
  // The lock is still held here, so the listed lines are a consistent snapshot of everything
  // captured.
  auto failure = ::testing::AssertionFailure() << "no log line holds \"" << text << "\"; lines:";
  for (const auto& l : lines_) failure << "\n  " << l;
  return failure;
}

scopedEnv::scopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The prior value is saved so the destructor can restore it; a variable that was unset before is
  // unset again rather than set to an empty string.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

scopedEnv::~scopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

void addExecutable(const bridgekit::tempDir& dir, const std::string& name) {
  const auto file = dir.file(name);
  // The temporary stream is flushed and closed at the end of this statement, before the
  // permissions change; owner_all gives read, write and execute to the owner only.
  std::ofstream(file) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

void fakePty::feed(std::string chunk) {
  std::lock_guard lock(mu_);
  chunks_.push_back(std::move(chunk));
  cv_.notify_all();
}

void fakePty::finish() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

void fakePty::exitWith(std::string err) {
  std::lock_guard lock(mu_);
  exit_ = std::move(err);
  cv_.notify_all();
}

process::error fakePty::Close() {
  std::lock_guard lock(mu_);
  // A second Close reports an error, as a real file would.
  if (closed_) return process::error("file already closed");
  closed_ = true;
  cv_.notify_all();
  return {};
}

process::error fakePty::Kill() {
  // Kill only records the exit for Wait; it does not end the stream that Read serves.
  exitWith("signal: killed");
  return {};
}

ioResult fakePty::Read(std::span<char> buf) {
  std::unique_lock lock(mu_);
  // Queued chunks are always served before the end or the close is reported. For example, a fed
  // chunk "hello" read into a 3-byte buffer returns "hel" and leaves "lo" at the front for the
  // next Read.
  cv_.wait(lock, [&] { return !chunks_.empty() || ended_ || closed_; });
  if (!chunks_.empty()) {
    auto& c = chunks_.front();
    const auto n = std::min(buf.size(), c.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return {n, {}, false};
  }
  // When both closed_ and ended_ are set, the close error wins over the end-of-stream flag.
  if (closed_) return {0, process::error("file already closed"), false};
  return {0, {}, true};
}

process::error fakePty::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return exit_.has_value(); });
  // An empty exit string stands for a clean exit with no error.
  return exit_->empty() ? process::error() : process::error(*exit_);
}

ioResult fakePty::Write(std::span<const char> data) {
  std::lock_guard lock(mu_);
  if (closed_) return {0, process::error("file already closed"), false};
  written_.append(data.data(), data.size());
  return {data.size(), {}, false};
}

std::string fakePty::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

std::size_t fakePty::unread() const {
  std::lock_guard lock(mu_);
  // This counts chunks, not bytes, so a partly read chunk still counts as one.
  return chunks_.size();
}

fakeSession::fakeSession(const process::clock& clock, sessionTimings timings) {
  auto handle = std::make_unique<fakePty>();
  // The raw pointer is taken before ownership moves into the session and is valid only while that
  // session lives.
  pty = handle.get();
  auto folder = shellFiles::make();
  EXPECT_FALSE(folder.err) << folder.err.message();
  session = std::make_shared<terminalSession>("f", std::move(handle), "bash", clock, timings,
                                              std::string(textproc::promptMarker), std::move(folder.files));
}

::testing::AssertionResult readUntil(terminalSession& s, std::string_view text, std::string* out,
                                     std::chrono::nanoseconds timeout) {
  // The deadline is computed once, so the timeout bounds the whole read rather than each pop.
  const auto deadline = outputQueue::clock::now() + std::chrono::duration_cast<outputQueue::clock::duration>(timeout);
  std::string all;
  for (;;) {
    auto p = s.outputChan().popUntil(deadline);
    if (p.state != outputQueue::status::item) {
      if (out) *out = all;
      return ::testing::AssertionFailure() << (p.state == outputQueue::status::closed ? "end of stream" : "timeout")
                                           << " before \"" << text << "\"; output: " << all;
    }
    all += p.value;
    // The whole accumulated text is searched, so a marker split across two chunks is still found.
    if (all.find(text) != std::string::npos) {
      if (out) *out = all;
      return ::testing::AssertionSuccess();
    }
  }
}

::testing::AssertionResult readToEnd(terminalSession& s, std::string* out, std::chrono::nanoseconds timeout) {
  const auto deadline = outputQueue::clock::now() + std::chrono::duration_cast<outputQueue::clock::duration>(timeout);
  std::string all;
  for (;;) {
    auto p = s.outputChan().popUntil(deadline);
    if (p.state == outputQueue::status::item) {
      all += p.value;
      continue;
    }
    // out receives everything read, whether the stream ended or the deadline passed.
    if (out) *out = all;
    if (p.state == outputQueue::status::closed) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "timeout before the end of stream; output: " << all;
  }
}

std::vector<int> childProcesses() {
  std::vector<int> children;
  const int self = ::getpid();
#if defined(__linux__)
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    // Only all-digit entries under /proc are process folders.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // After the last ')' the fields are the state and then the parent pid.
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) children.push_back(std::stoi(name));
  }
#elif defined(__APPLE__)
  std::vector<pid_t> pids(4096);
  // The buffer size is passed in bytes, not in pid_t entries.
  const int n = ::proc_listchildpids(self, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  for (int i = 0; i < n; ++i) children.push_back(pids[static_cast<std::size_t>(i)]);
#endif
  return children;
}

std::shared_ptr<terminalSession> startShell(const std::string& name, const std::string& dir,
                                            const sessionTimings& timings) {
  auto created = newTerminalSession(name, dir, process::systemClock(), timings);
  EXPECT_FALSE(created.err) << created.err.message();
  // On error the failure is recorded as non-fatal and the caller gets a null pointer.
  if (created.err) return nullptr;
  // Output is consumed through the first prompt marker, so tests begin with nothing pending before
  // the prompt.
  EXPECT_TRUE(readUntil(*created.session, created.session->promptMarker()));
  return created.session;
}

}  // namespace terminal::testing
