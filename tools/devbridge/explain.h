// What a refusal means, in words, for the cases where the sidecar's own
// text does not say it: "invalid path" stands for a path that leaves the
// shared folder, a symbolic link that leads out of it and a bad offset or
// size alike; "invalid argument" for a folder removed without -r. The
// console knows the request it sent, so it can tell which.
//
// Thread safety: pure functions.
#pragma once

#include <string>

#include "sandbox/v1/sandbox.pb.h"

namespace devbridge {

// The reason in words, or empty when the sidecar's message says enough.
std::string explainError(const sandbox::v1::Request& request, const sandbox::v1::Error& error);

// The error line of format.h with the reason after it, in parentheses.
std::string explainedErrorLine(const sandbox::v1::Request& request, const sandbox::v1::Error& error);

}  // namespace devbridge
