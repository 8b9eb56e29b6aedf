/*
 * Routes each request from the bridge to a session operation and reports every outcome through
 * send, never by return value. handleTerminalRequest trims and lower-cases type and mode, and
 * resolves the session name with terminalNameOf. A command with no mode or mode "run" goes to
 * runCommand, which asks the manager for a session fit for a run. Every other type first gets or
 * creates the named session, so even an unknown type creates one. Failures become "error" replies
 * from errorResponse, the same builder refusal uses.
 */
#include "terminal/requests.h"

#include <optional>
#include <string>

#include "process/format.h"
#include "process/log.h"
#include "terminal/actions.h"
#include "terminal/exec.h"
#include "terminal/response.h"
#include "unicode/unicode.h"

namespace terminal {
namespace {

void sendHandlerError(const std::string& terminalName, const terminal::v1::Request& req, const std::string& result,
                      const sendFunc& send) {
  (void)send(errorResponse(terminalName, req.action_id(), result));
}

void runCommand(terminalManager& manager, const std::string& terminalName, const terminal::v1::Request& req,
                const sendFunc& send, const unwrittenFunc& unwritten) {
  // The manager may place the run in a session other than the one named; its err is checked before
  // session or name is used.
  auto found = manager.getOrCreateForRun(terminalName);
  if (found.err) {
    sendHandlerError(terminalName, req, "failed to create terminal: " + found.err.message(), send);
    return;
  }
  // When the name is unchanged, the request goes on as sent; otherwise a copy carries the new
  // name.
  if (found.name == terminalName) {
    executeCommand(*found.session, req, std::move(found.info), send, {}, unwritten);
    return;
  }
  // The run's own refusals name the session it went to.
  auto switched = req;
  switched.set_terminal(found.name);
  executeCommand(*found.session, switched, std::move(found.info), send, {}, unwritten);
}

void routeCommandMode(terminalSession& term, const std::string& terminalName, std::string_view mode,
                      const terminal::v1::Request& req, const sendFunc& send) {
  // mode arrives trimmed and lower-cased, but the error text quotes req.mode() as sent, so " Foo"
  // yields "Invalid mode:  Foo".
  if (mode == "send_key") return sendKey(term, req, send);
  if (mode == "send_line") return sendLine(term, req, send);
  if (mode == "send_control") return sendControl(term, req, send);
  sendHandlerError(terminalName, req, "Invalid mode: " + req.mode(), send);
}

}  // namespace

std::string terminalNameOf(const terminal::v1::Request& req) {
  std::string name(unicode::trimSpace(req.terminal()));
  // A whitespace-only field trims to empty, so "  " also names "shell".
  if (name.empty()) name = "shell";
  return name;
}

terminal::v1::Response refusal(std::optional<std::string_view> terminalField, std::string_view actionId,
                               std::string_view why) {
  // With no readable field, the reply names no session; otherwise the field goes through a
  // throwaway request, so a blank field names "shell".
  if (!terminalField) return errorResponse("", actionId, why);
  terminal::v1::Request named;
  named.set_terminal(std::string(*terminalField));
  return errorResponse(terminalNameOf(named), actionId, why);
}

// view_last also tells how the last run closed ("exit code 0"), which a
// bridge that lost the connection before the run's closing response has no
// other way to learn.
terminal::v1::Response viewResponse(terminalSession& term, bool full, const terminal::v1::Request* req,
                                    const std::function<void(std::size_t)>& grow) {
  term.touch();
  // What an idle shell printed since it was last looked at shows too.
  (void)term.takeIdleOutputIfFree();
  const bool running = term.isRunning();
  // Only view_last of an idle session carries the last outcome; a full view or a running session
  // reports an empty result.
  const auto outcome = full || running ? std::string() : term.lastOutcome();
  auto resp = newResponse(typeHistory, term.name(), req ? req->action_id() : "", outcome, statusOf(running));
  // A null req passes 0 and an empty truncation point to historyLines.
  for (auto& line : term.historyLines(full, req ? req->max_token() : 0, req ? req->truncate_from() : "", grow))
    resp.add_output(std::move(line));
  return resp;
}

void handleTerminalRequest(terminalManager& manager, const terminal::v1::Request& req, const sendFunc& send,
                           const std::function<void(std::size_t)>& grow, const unwrittenFunc& unwritten) {
  const auto reqType = unicode::toLower(unicode::trimSpace(req.type()));
  const auto terminalName = terminalNameOf(req);
  process::logf("handle terminal request action={} type={} mode={} terminal={} exec_dir={}",
                process::logText(unicode::trimSpace(req.action_id())), process::logText(reqType),
                process::logText(unicode::trimSpace(req.mode())), process::logText(terminalName),
                process::logText(unicode::trimSpace(req.exec_dir())));
  const auto mode = unicode::toLower(unicode::trimSpace(req.mode()));

  // For example, type " Command " with mode "" becomes a run; any other command mode is routed
  // after getOrCreate.
  if (reqType == "command" && (mode.empty() || mode == "run")) {
    runCommand(manager, terminalName, req, send, unwritten);
    return;
  }

  auto found = manager.getOrCreate(terminalName);
  if (found.err) {
    sendHandlerError(terminalName, req, "failed to create terminal: " + found.err.message(), send);
    return;
  }
  auto& term = *found.session;

  if (reqType == "view" || reqType == "view_last") {
    (void)send(viewResponse(term, reqType == "view", &req, grow));
  } else if (reqType == "reset") {
    // The reset goes through the manager by name; term is not used on this path.
    if (auto err = manager.reset(terminalName)) {
      sendHandlerError(terminalName, req, "terminal reset failed: " + err.message(), send);
      return;
    }
    (void)send(newResponse(typeActionFinish, terminalName, req.action_id(), terminalResetSuccess, statusIdle));
  } else if (reqType == "reset_all") {
    // resetAll ignores the name, yet the reply still carries it.
    manager.resetAll();
    (void)send(newResponse(typeActionFinish, terminalName, req.action_id(), allTerminalsResetSuccess, statusIdle));
  } else if (reqType == "command") {
    routeCommandMode(term, terminalName, mode, req, send);
  } else if (reqType == "kill_process") {
    // The reply waits until a fresh shell holds the name, so that what the
    // bridge asks next about it finds the new shell, not the killed one.
    std::optional<terminal::v1::Response> reply;
    // The callback only keeps the reply and returns an empty error, so killProcess treats it as
    // handed over.
    killProcess(term, req, [&reply](const terminal::v1::Response& r) {
      reply = r;
      return process::error{};
    });
    // A failed reset is only logged; the kept reply is still sent.
    if (auto err = manager.reset(terminalName))
      process::logf("terminal {} reset after kill failed: {}", process::logText(terminalName), err.message());
    // If killProcess produced no response, nothing is sent.
    if (reply) (void)send(*reply);
  } else {
    // The unknown type is quoted as sent, untrimmed.
    sendHandlerError(terminalName, req, "Invalid message type: " + req.type(), send);
  }
}

}  // namespace terminal
