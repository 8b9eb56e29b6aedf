// The test bridge with a real sidecar, for the terminal requests of the
// end-to-end tests: sending requests, collecting a run's responses, waiting
// for an update that shows a line.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sidecar_fixture.h"

namespace terminal::testing {

using Request = terminal::v1::Request;
using Response = terminal::v1::Response;

inline std::vector<std::string> outputOf(const Response& r) { return {r.output().begin(), r.output().end()}; }

inline bool hasLine(const Response& r, const std::string& line) {
  return std::find(r.output().begin(), r.output().end(), line) != r.output().end();
}

inline std::string describe(const std::vector<Response>& rs) {
  std::ostringstream out;
  for (const auto& r : rs) out << "\n" << r.ShortDebugString();
  return out.str();
}

class TerminalRequests : public SidecarTest {
 protected:
  std::string send(std::string type, std::string terminal, std::string command = "", std::string mode = "",
                   std::string execDir = "", int maxToken = 0, std::string truncateFrom = "") {
    Request r;
    r.set_type(std::move(type));
    r.set_terminal(std::move(terminal));
    r.set_action_id("a" + std::to_string(++lastId));
    r.set_command(std::move(command));
    r.set_mode(std::move(mode));
    r.set_exec_dir(std::move(execDir));
    r.set_max_token(maxToken);
    r.set_truncate_from(std::move(truncateFrom));
    EXPECT_TRUE(bridge.send(r));
    return r.action_id();
  }

  std::vector<Response> run(std::string terminal, std::string command, std::string execDir = "", int maxToken = 0,
                            std::string truncateFrom = "") {
    const auto id = send("command", std::move(terminal), std::move(command), "run", std::move(execDir), maxToken,
                         std::move(truncateFrom));
    return bridge.collectUntilFinal(id);
  }

  // The one response of a request that is not a run.
  Response ask(std::string type, std::string terminal, std::string command = "", std::string mode = "") {
    const auto id = send(std::move(type), std::move(terminal), std::move(command), std::move(mode));
    auto r = bridge.nextTerminalResponse(id);
    EXPECT_TRUE(r) << "no response to " << id;
    return r.value_or(Response());
  }

  // Waits for an update of the run whose output holds line.
  ::testing::AssertionResult awaitLine(const std::string& runId, const std::string& line) {
    std::vector<Response> seen;
    for (;;) {
      auto r = bridge.nextTerminalResponse(runId);
      if (!r) return ::testing::AssertionFailure() << "no update holds " << line << describe(seen);
      seen.push_back(*r);
      if (r->type() != "update") return ::testing::AssertionFailure() << "run ended first" << describe(seen);
      if (hasLine(*r, line)) return ::testing::AssertionSuccess();
    }
  }

  int lastId = 0;
};

}  // namespace terminal::testing
