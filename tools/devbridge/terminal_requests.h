// What the terminal commands share: a request built from a typed line and
// sent with a fresh action id, and the lines and errors of its reply
// printed for a person.
//
// Thread safety: the console's thread, as the session (commands.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands.h"
#include "terminal_format.h"

namespace devbridge {

// The line's options and text; nothing, with the reason printed, when the
// line does not fit.
std::optional<terminalArgs> parse(session& s, std::string_view rest, unsigned allowed, bool takesText);

terminal::v1::Request request(const terminalArgs& a, std::string type, std::string mode = {});

// Sends r with a fresh action id; the id, or nothing when it could not be sent.
std::optional<std::string> send(session& s, terminal::v1::Request r);

// A stop or a sidecar that has ended: nothing more will come.
bool over(session& s);

// The reply's lines, with their colours only where escape sequences are understood.
void printLines(session& s, const terminal::v1::Response& r);

// An error reply (with a hint at the way back, where there is one), or a reply of a type not expected.
void printUnexpected(session& s, const terminal::v1::Response& r);

// A view asked again without a budget: every line of it.
std::optional<terminal::v1::Response> unbudgeted(session& s, terminal::v1::Request r);

// The marker of lines cut by a budget, on the side they were cut from.
std::string budgetMarker(std::size_t cut, std::int32_t maxToken, bool front);

}  // namespace devbridge
