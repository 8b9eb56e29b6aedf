// devbridge run as a user runs it, for the end-to-end tests: as a child
// with pipes on its standard streams (a script: -c or commands piped in), or
// as the console on a pseudo-terminal of its own (the line editor, Ctrl-C
// and Ctrl-D typed as keys).
//
// Thread safety: each object belongs to the test's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "bridgekit.h"

namespace devbridgetest {

using namespace std::chrono_literals;

inline constexpr auto runLimit = 30s;

// A run of devbridge: its exit status (128 + signal when killed) and output.
struct run {
  int status = -1;
  std::string out;
  std::string err;
  pid_t sidecar = -1;  // from the line devbridge prints once connected
};

pid_t sidecarPidIn(const std::string& err);

// True once pid has ended; a zombie has ended too.
bool processGone(pid_t pid);

// Not a child of ours, so it cannot be awaited: look every few milliseconds.
::testing::AssertionResult goneWithin(pid_t pid, std::chrono::milliseconds limit);

// devbridge as a child with pipes on its standard streams. Its TMPDIR is a
// folder of the object's, removed with it: what devbridge and its sidecar
// leave there (a log folder kept, or never removed because the test killed
// devbridge) goes with the test.
class devbridgeChild {
 public:
  explicit devbridgeChild(const std::vector<std::string>& args);
  ~devbridgeChild();
  devbridgeChild(const devbridgeChild&) = delete;
  devbridgeChild& operator=(const devbridgeChild&) = delete;

  pid_t pid() const { return pid_; }
  void write(std::string_view text) const;
  void closeInput();

  // Reads the outputs until pred holds on standard error or both end.
  bool readUntil(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit = runLimit);

  // Reads to the end and reaps devbridge.
  run finish();

  const run& sofar() const { return result_; }

 private:
  bridgekit::tempDir tmp_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  run result_;
};

// devbridge with these arguments and this standard input, to its end; the
// sidecar it started must be gone by then.
run devbridge(const std::vector<std::string>& args, std::string_view input = {});

// The text after marker up to the end of its line in text; empty when marker is not there.
std::string lineAfter(const std::string& text, const std::string& marker);

// --shared-folder folder, the extra arguments, then each command after -c.
std::vector<std::string> withCommands(const std::string& folder, const std::vector<std::string>& commands,
                                      std::vector<std::string> extra = {});

// The console on a terminal: the line editor reads what is typed, with TERM
// set to term ("dumb" draws nothing in place), HOME and TMPDIR fresh folders
// (removed with the object, as for devbridgeChild), and the extra arguments
// after the shared folder.
class consoleOnTerminal {
 public:
  explicit consoleOnTerminal(const std::string& folder, const std::string& term = "dumb",
                             const std::vector<std::string>& extra = {});
  ~consoleOnTerminal();
  consoleOnTerminal(const consoleOnTerminal&) = delete;
  consoleOnTerminal& operator=(const consoleOnTerminal&) = delete;

  // libedit prints its prompt before it puts the terminal in raw mode, and a
  // Ctrl-D typed in between is taken by the line discipline: type keys only
  // once the editor reads them itself.
  ::testing::AssertionResult waitRawMode();

  void type(std::string_view keys);

  // Reads the terminal until text has appeared after from.
  ::testing::AssertionResult waitFor(const std::string& text, std::size_t from = 0);

  // The exit status, or -1 when devbridge has not ended within 10 s.
  int exitStatus();

  // Reads what the terminal has for us without waiting.
  void drain();

  const std::string& screen() const { return screen_; }
  const std::string& home() const { return home_.path(); }

 private:
  bridgekit::tempDir home_;
  bridgekit::tempDir tmp_;
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string screen_;
};

}  // namespace devbridgetest
