// Shared pieces of the terminal tests: log capture with waits, scoped
// environment variables, stub programs in a temporary folder, a scripted pty handle, and
// the child processes of the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/log.h"
#include "terminal/pty.h"
#include "terminal/session.h"
#include "test_files.h"

namespace terminal::testing {

inline constexpr auto defaultWait = std::chrono::seconds(10);

// Every log line while it lives, with a wait for a line holding a text.
class logCapture {
 public:
  logCapture();
  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;
  std::size_t count(std::string_view text) const;
  ::testing::AssertionResult waitFor(std::string_view text, std::chrono::nanoseconds timeout = defaultWait) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  process::logObserver observer_;
};

// Sets (or unsets, with nullopt) an environment variable until destroyed.
class scopedEnv {
 public:
  scopedEnv(std::string name, std::optional<std::string> value);
  ~scopedEnv();
  scopedEnv(const scopedEnv&) = delete;
  scopedEnv& operator=(const scopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// An executable shell script called name in dir that exits at once.
void addExecutable(const bridgekit::tempDir& dir, const std::string& name);

// A pty handle driven by the test: Read hands out fed chunks and reports
// the end once finish() or Close has run; Wait returns once Kill or
// exitWith has run.
class fakePty final : public ptyHandle {
 public:
  void feed(std::string chunk);
  void finish();                   // end of stream after the fed chunks
  void exitWith(std::string err);  // the shell ends

  process::error Close() override;
  int Fd() const override { return 42; }
  process::error Kill() override;
  ioResult Read(std::span<char> buf) override;
  process::error Setsize(std::uint16_t, std::uint16_t) override { return {}; }
  process::error Wait() override;
  ioResult Write(std::span<const char> data) override;

  std::string written() const;
  std::size_t unread() const;  // fed chunks not read yet

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool ended_ = false;
  bool closed_ = false;
  std::optional<std::string> exit_;
  std::string written_;
};

// A session named "f" on a fakePty, a bash by its type, with a private
// folder of its own.
struct fakeSession {
  explicit fakeSession(const process::clock& clock = process::systemClock(), sessionTimings timings = {});
  fakePty* pty;  // owned by the session
  std::shared_ptr<terminalSession> session;
};

// Collects a session's output until it holds text; fails on the end of
// the stream or the timeout. out receives everything taken.
::testing::AssertionResult readUntil(terminalSession& s, std::string_view text, std::string* out = nullptr,
                                     std::chrono::nanoseconds timeout = defaultWait);
// Takes output until the end of the stream; fails on the timeout.
::testing::AssertionResult readToEnd(terminalSession& s, std::string* out = nullptr,
                                     std::chrono::nanoseconds timeout = defaultWait);

// Replaces or appends s's current history entry (setCurrentHistory) with
// output given as plain lines.
inline void updateCurrentHistory(terminalSession& s, std::string command, std::vector<std::string> output) {
  s.setCurrentHistory(std::move(command), std::make_shared<const std::vector<std::string>>(std::move(output)));
}

// The test process's live child processes (Linux and macOS; empty elsewhere).
std::vector<int> childProcesses();

// A session on a real shell in dir, with its first prompt consumed.
std::shared_ptr<terminalSession> startShell(const std::string& name, const std::string& dir = "",
                                            const sessionTimings& timings = {});

}  // namespace terminal::testing
