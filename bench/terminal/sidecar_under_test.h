// The sidecar under measure, started against the test bridge: a stat round
// trip, and a command run from its request to its closing response.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "bridgekit.h"

#include "bench_failure.h"

namespace bench {

class sidecarUnderTest {
 public:
  explicit sidecarUnderTest(std::string binary, std::vector<std::pair<std::string, std::string>> env = {}) {
    bridgekit::sidecarLaunch launch;
    launch.binary = std::move(binary);
    launch.env = std::move(env);
    if (!sidecar_.start(std::move(launch))) fail("the sidecar did not connect");
  }

  pid_t pid() const { return sidecar_.bridge.sidecarPid(); }
  bridgekit::testBridge& bridge() { return sidecar_.bridge; }

  double statRoundTrip() {
    sandbox::v1::Request req;
    req.set_id("s" + std::to_string(++nextId_));
    req.mutable_stat()->set_path("");
    const auto start = steady::now();
    if (!sidecar_.bridge.call(req)) fail("no stat reply");
    return millisSince(start);
  }

  struct outcome {
    double millis = 0;
    int updates = 0;
    terminal::v1::Response closing;
  };

  // Fails the program unless the run finishes. onUpdate, when given, sees
  // every "update" as it arrives.
  outcome run(const std::string& command, std::int32_t maxToken, const std::string& truncateFrom,
              const std::string& terminalName = "bench",
              const std::function<void(const terminal::v1::Response&)>& onUpdate = {}) {
    terminal::v1::Request req;
    req.set_type("command");
    req.set_terminal(terminalName);
    req.set_command(command);
    req.set_max_token(maxToken);
    req.set_truncate_from(truncateFrom);
    auto out = call(std::move(req), onUpdate);
    if (out.closing.type() != "finish")
      fail(command.substr(0, 80) + " ended with " + out.closing.type() + ": " + out.closing.result());
    return out;
  }

  // Sends req (with an action id of its own) and waits for its first
  // response that is not an "update", timed from the send, showing each
  // update to onUpdate when given; fails the program when none comes.
  outcome call(terminal::v1::Request req, const std::function<void(const terminal::v1::Response&)>& onUpdate = {}) {
    req.set_action_id("b" + std::to_string(++nextId_));
    outcome out;
    const auto start = steady::now();
    sidecar_.bridge.send(req);
    for (;;) {
      auto r = sidecar_.bridge.nextTerminalResponse(req.action_id(), std::chrono::seconds(600));
      if (!r) fail("no response to " + req.mode() + " " + req.command().substr(0, 80));
      if (r->type() != "update") {
        out.millis = millisSince(start);
        out.closing = std::move(*r);
        return out;
      }
      ++out.updates;
      if (onUpdate) onUpdate(*r);
    }
  }

 private:
  using steady = std::chrono::steady_clock;

  static double millisSince(steady::time_point start) {
    return std::chrono::duration<double, std::milli>(steady::now() - start).count();
  }

  bridgekit::connectedSidecar sidecar_;
  int nextId_ = 0;
};

}  // namespace bench
