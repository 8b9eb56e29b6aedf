// The send function: hands one terminal response over for the bridge and
// returns an error when it could not (not encodable, not connected); the
// write itself goes on without the caller, who may go on with its next
// output. The terminal operations take it as an argument so that they know
// nothing of the connection.
//
// The response's output lines must be valid UTF-8: they come from the
// rendering, which makes them so, and the sender does not check them again.
// Its other strings are checked, and a response that fails is not sent.
//
// Thread safety: the function given must be callable from any thread.
#pragma once

#include <cstddef>
#include <functional>

#include "process/error.h"
#include "terminal/v1/terminal.pb.h"

namespace terminal {

using sendFunc = std::function<process::error(const terminal::v1::Response&)>;

// The bytes of the responses a request's send function handed over that
// are not written yet (to the socket): a run waits for its last update to
// be written before it renders the next, so that on a bridge that falls
// behind its updates do not queue up behind each other. Empty: every
// response counts as written once handed over.
using unwrittenFunc = std::function<std::size_t()>;

}  // namespace terminal
