// The run of a command line in a shell, as the console shows it: its
// output as it streams, then the exit code; and a run followed again.
//
// A run waits as long as its command runs, however quiet: only a stop or
// the sidecar's end cuts it short (the sidecar itself gives up on a command
// that has printed nothing for a long while). On a terminal the output is
// redrawn in place as it streams, with how long the command has run below
// it; elsewhere it prints once, at the end. At the console what is typed
// during a run goes to its command, as on a terminal (run_keys.h), Ctrl-C
// included, and the replies show below the output. Ctrl-] leaves the run
// going in its shell (left_run.h) and returns to the prompt; "attach"
// follows it again, and its end shows before the next prompt once it has
// come (showEndedRuns, commands.h).
//
// What the sidecar cuts it does not mark: the lines past a --max-token
// budget, and a command's output before its last 256 KiB. So the console
// marks them: it counts the lines a budget cut by asking again without one,
// and takes output whose first line is no prompt line as cut at its start.
//
// Thread safety: the console's thread, as the session (commands.h).
#pragma once

#include <string_view>

#include "commands.h"

namespace devbridge {

outcome run(session& s, std::string_view rest);
outcome attach(session& s, std::string_view rest);

}  // namespace devbridge
