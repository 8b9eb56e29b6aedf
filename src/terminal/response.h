// The terminal responses every request path builds: the protocol's
// vocabulary of response types, statuses and fixed result texts (their one
// home, for the sidecar and the development bridge alike), the one builder,
// and the one error reply.
//
// Thread safety: pure functions.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "terminal/v1/terminal.pb.h"

namespace terminal {

inline constexpr std::string_view statusRunning = "running";
inline constexpr std::string_view statusIdle = "idle";

// Response types.
inline constexpr std::string_view typeUpdate = "update";
inline constexpr std::string_view typeFinish = "finish";
inline constexpr std::string_view typeError = "error";
inline constexpr std::string_view typeHistory = "history";
inline constexpr std::string_view typeActionFinish = "action_finish";

// Fixed result texts. A run that ends with a status other than 0 has its
// last result line begin with exitCodePrefix, the status after it.
inline constexpr std::string_view exitCodePrefix = "exit code ";
inline constexpr std::string_view terminalClosedEarly = "terminal closed before command finished";
inline constexpr std::string_view processKilled = "process killed";
inline constexpr std::string_view terminalResetSuccess = "terminal reset success";
inline constexpr std::string_view allTerminalsResetSuccess = "all terminals reset success";

// The status a response reports for a session.
inline std::string_view statusOf(bool running) { return running ? statusRunning : statusIdle; }

// A response with the given fields; output, sub_command_index and
// mcp_payload stay empty.
inline terminal::v1::Response newResponse(std::string_view type, std::string_view terminal, std::string_view actionId,
                                          std::string_view result, std::string_view status) {
  terminal::v1::Response r;
  r.set_type(std::string(type));
  r.set_terminal(std::string(terminal));
  r.set_action_id(std::string(actionId));
  r.set_result(std::string(result));
  r.set_terminal_status(std::string(status));
  return r;
}

// The reply to a request that failed: an "error" with the status "idle".
inline terminal::v1::Response errorResponse(std::string_view terminal, std::string_view actionId,
                                            std::string_view result) {
  return newResponse(typeError, terminal, actionId, result, statusIdle);
}

// Makes r's output the lines. The strings r already holds are reused, so a
// response filled again for every chunk of a run allocates almost nothing.
inline void setOutput(terminal::v1::Response& r, std::span<const std::string> lines) {
  auto* out = r.mutable_output();
  while (static_cast<std::size_t>(out->size()) > lines.size()) out->RemoveLast();
  // Walked by iterator: indexed access is a library call per line, which
  // shows with tens of thousands of short lines.
  const auto reused = static_cast<std::size_t>(out->size());
  auto it = out->begin();
  for (std::size_t i = 0; i < reused; ++i, ++it) it->assign(lines[i]);
  out->Reserve(static_cast<int>(lines.size()));
  for (std::size_t i = reused; i < lines.size(); ++i) out->Add()->assign(lines[i]);
}

}  // namespace terminal
