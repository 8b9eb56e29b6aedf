// A run the console has left (Ctrl-] during it) while it goes on in its
// shell. Its replies keep coming: a thread of its own takes them as they
// come and keeps only the latest update and the closing reply, so that the
// updates of a long output (each holds the whole output so far) do not pile
// up in the bridge's queue while the console waits at its prompt. The
// console shows the closing reply before its next prompt, or follows the
// run again ("attach").
//
// Thread safety: made, asked and destroyed on the console's thread; its own
// thread takes the replies from the bridge; the two share them under mu_.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "bridgekit.h"
#include "process/mutex.h"
#include "process/stop.h"
#include "terminal_format.h"

namespace devbridge {

class leftRun {
 public:
  struct replies {
    std::optional<terminal::v1::Response> latest;   // the last update
    std::optional<terminal::v1::Response> closing;  // the reply that ended the run
  };

  // latest: the last update the console had when it left the run.
  leftRun(bridgekit::testBridge& bridge, process::stopToken stop, std::string id, std::string terminal,
          terminalArgs args, std::chrono::steady_clock::time_point start, std::optional<terminal::v1::Response> latest);
  ~leftRun();  // stops taking the replies
  leftRun(const leftRun&) = delete;
  leftRun& operator=(const leftRun&) = delete;

  const std::string& id() const { return id_; }
  const std::string& terminal() const { return terminal_; }
  const terminalArgs& args() const { return args_; }
  std::chrono::steady_clock::time_point start() const { return start_; }

  bool ended() const;  // its closing reply has come
  // Stops taking the replies and hands over what it kept, for whoever
  // follows the run from here.
  replies release();

 private:
  void work();

  bridgekit::testBridge& bridge_;
  process::stopToken stop_;
  const std::string id_;
  const std::string terminal_;
  const terminalArgs args_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<bool> released_ = false;
  mutable process::mutex mu_;
  replies kept_ GUARDED_BY(mu_);
  std::thread taker_;
};

}  // namespace devbridge
