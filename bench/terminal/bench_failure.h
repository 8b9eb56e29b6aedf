// How a benchmark that cannot go on stops: it throws benchFailure, and its
// main returns 1 through runBench. Unwinding ends what the run started (the
// sidecar, the bare shells, a tmux server, the temporary folders), which an
// exit() from deep inside left behind.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

namespace bench {

struct benchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(const std::string& why) { throw benchFailure(why); }

// main's body: its exit status, or 1 after a failure it reports.
template <class Body>
int runBench(Body&& body) {
  try {
    return body();
  } catch (const benchFailure& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

}  // namespace bench
