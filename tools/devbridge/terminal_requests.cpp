/*
 * Helpers the terminal commands call in turn: parse a typed line, build a Request from it, send it
 * with a fresh id from the session, then print the lines or error of its reply. send also records
 * in s.shells each shell name a request other than a run has named, which is what kill and reset
 * check against. unbudgeted sends a view again with its budget cleared, so that the lines a budget
 * cut can be counted.
 */
#include "terminal_requests.h"

#include <chrono>

#include <fmt/format.h>

namespace devbridge {

using namespace std::chrono_literals;
using terminal::v1::Request;
using terminal::v1::Response;

std::optional<terminalArgs> parse(session& s, std::string_view rest, unsigned allowed, bool takesText) {
  auto a = parseTerminalArgs(rest, allowed);
  if (!a.error.empty()) {
    s.out.note(a.error);
    return std::nullopt;
  }
  // A line with text for a command that takes none is refused as well.
  if (!takesText && !a.text.empty()) return std::nullopt;
  return a;
}

Request request(const terminalArgs& a, std::string type, std::string mode) {
  Request r;
  r.set_type(std::move(type));
  r.set_mode(std::move(mode));
  r.set_terminal(a.terminal);
  r.set_command(a.text);
  r.set_exec_dir(a.execDir);
  r.set_max_token(a.maxToken);
  // truncate_from is set only for --front; otherwise it stays unset.
  if (a.front) r.set_truncate_from("front");
  return r;
}

std::optional<std::string> send(session& s, Request r) {
  // The id is set on the request before sending so that the reply can be matched to it with
  // nextTerminalResponse.
  auto id = s.nextId();
  r.set_action_id(id);
  if (!s.bridge.send(r)) {
    s.out.note("not connected to the sidecar");
    return std::nullopt;
  }
  // Any request but a run starts the shell it names; a run's reply names the shell it used.
  if (r.mode() != "run") s.shells.insert(r.terminal());
  return id;
}

bool over(session& s) {
  // A short wait: a sidecar whose output has ended may not be reaped yet.
  return s.stop.stopRequested() || s.bridge.waitSidecarExit(10ms).has_value();
}

void printLines(session& s, const Response& r) {
  // Colours stay only when the output redraws; otherwise plainLine strips them.
  for (const auto& line : r.output()) s.out.line(s.out.redraws() ? line : plainLine(line));
}

void printUnexpected(session& s, const Response& r) {
  if (r.type() != "error") {
    s.out.note("unexpected reply: " + r.ShortDebugString());
    return;
  }
  s.out.note("error: " + visibleText(r.result()));
  const auto hint = errorHint(r.result(), r.terminal());
  if (!hint.empty()) s.out.note(hint);
}

std::optional<Response> unbudgeted(session& s, Request r) {
  // Clearing both asks for the whole view; the request goes out with an id of its own.
  r.set_max_token(0);
  r.clear_truncate_from();
  const auto id = send(s, std::move(r));
  if (!id) return std::nullopt;
  auto reply = s.bridge.nextTerminalResponse(*id, replyTimeout);
  // A reply of another type, or none within replyTimeout, gives nothing, and linesCut then counts
  // the total as 0.
  if (!reply || reply->type() != "history") return std::nullopt;
  return reply;
}

std::string budgetMarker(std::size_t cut, std::int32_t maxToken, bool front) {
  // E.g. a cut of 1 with --max-token 50 and front reads "… 1 line cut by --max-token 50 (the end
  // is kept)".
  return fmt::format("\u2026 {} line{} cut by --max-token {}{}", cut, cut == 1 ? "" : "s", maxToken,
                     front ? " (the end is kept)" : " (the start is kept; --front keeps the end)");
}

}  // namespace devbridge
