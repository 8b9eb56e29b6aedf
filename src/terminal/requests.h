// The entry point of every terminal request from the bridge: it normalises
// the request, gets the named session from the manager (creating it when it
// does not exist, whatever the request) and routes it: a run, a line, key
// or control character typed into the shell, a history view, a kill, a
// reset of one or all sessions. Every outcome is one or more responses
// through the send function; nothing is returned.
//
// Types and modes are compared trimmed and in lower case; a blank terminal
// name means "shell". Result texts quote the type and mode as they were sent.
//
// Thread safety: may be called from any thread; each request runs on a
// worker of the bridge's terminal pool, and a run holds its worker until the
// command ends (docs/ARCHITECTURE.md).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "terminal/manager.h"
#include "terminal/send.h"
#include "terminal/v1/terminal.pb.h"

namespace terminal {

// grow, when given, is told what a reply built from stored output (a
// history view) will take before it is built; it may wait while the
// sidecar's replies hold too much.
// unwritten, when given, counts what send handed over and has not written.
void handleTerminalRequest(terminalManager& manager, const terminal::v1::Request& req, const sendFunc& send,
                           const std::function<void(std::size_t)>& grow = {}, const unwrittenFunc& unwritten = {});

// The session a request names: its terminal field trimmed, "shell" when blank.
std::string terminalNameOf(const terminal::v1::Request& req);

// The "error" response to a request that is not served (the sidecar has no
// worker for it, or it did not decode): named after the session its
// terminal field names, or after none when that field could not be read.
terminal::v1::Response refusal(std::optional<std::string_view> terminalField, std::string_view actionId,
                               std::string_view why);

// The answer to "view" (full) and "view_last": one "history" response with
// the session's history lines, cut as req asks; req may be null. Counts as
// a use of the session.
terminal::v1::Response viewResponse(terminalSession& term, bool full, const terminal::v1::Request* req,
                                    const std::function<void(std::size_t)>& grow = {});

}  // namespace terminal
