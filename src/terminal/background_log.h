// The log file of a background command, made before the shell writes it.
//
// Thread safety: may be called from any thread.
#pragma once

#include <string>

#include "process/error.h"

namespace terminal {

// Creates path for a background command's output: a new regular file
// readable by the user alone. Fails when anything (a symbolic link
// included) already stands there.
process::error createBackgroundLog(const std::string& path);

}  // namespace terminal
