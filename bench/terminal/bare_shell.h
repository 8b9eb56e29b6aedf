// An interactive shell without start-up files on a pseudo-terminal of the
// sidecar's size, its prompt a marker to read up to: the baseline the
// terminal benchmarks measure the sidecar against.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "terminal/pty.h"

extern char** environ;

#include "bench_failure.h"

namespace bench {

class bareShell {
 public:
  // program with args (bash --noprofile --norc -i by default); its prompt is
  // set through PS1, which every shell started without start-up files takes.
  explicit bareShell(std::string program = "bash", std::vector<std::string> args = {"--noprofile", "--norc", "-i"}) {
    terminal::ptyCommand cmd;
    cmd.path = std::move(program);
    cmd.args = std::move(args);
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("ENV=") && !entry.starts_with("PS1=")) cmd.env.emplace_back(entry);
    }
    cmd.env.emplace_back("PS1=" + std::string(prompt));
    cmd.env.emplace_back("HISTFILE=/dev/null");
    cmd.rows = 24;
    cmd.cols = 500;
    auto started = terminal::startPTY(cmd);
    if (started.err) fail("cannot start " + cmd.path + ": " + started.err.message());
    pty_ = std::move(started.handle);
    readToPrompt();
  }
  ~bareShell() {
    (void)pty_->Kill();
    (void)pty_->Close();
    (void)pty_->Wait();
  }
  bareShell(const bareShell&) = delete;
  bareShell& operator=(const bareShell&) = delete;

  // Milliseconds from typing command to the next prompt. A long command is
  // typed while its echo is read: the shell stops reading while its echo
  // waits.
  // onOutput, when given, sees every read as it comes.
  double run(const std::string& command, const std::function<void(std::string_view)>& onOutput = {}) {
    const auto start = std::chrono::steady_clock::now();
    const auto line = command + "\n";
    std::thread typist([&] { (void)pty_->Write({line.data(), line.size()}); });
    readToPrompt(onOutput);
    typist.join();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  static constexpr std::string_view prompt = "__BARE_PROMPT__$ ";

  void readToPrompt(const std::function<void(std::string_view)>& onOutput = {}) {
    std::string buf(1024, '\0');
    std::string tail;  // enough of the last reads to hold a prompt split between two
    for (;;) {
      auto r = pty_->Read(buf);
      if (r.eof || r.err) fail("the shell ended");
      if (onOutput) onOutput(std::string_view(buf).substr(0, r.n));
      tail.append(buf, 0, r.n);
      if (tail.find(prompt) != std::string::npos) return;
      if (tail.size() > prompt.size()) tail.erase(0, tail.size() - prompt.size());
    }
  }

  std::unique_ptr<terminal::ptyHandle> pty_;
};

}  // namespace bench
