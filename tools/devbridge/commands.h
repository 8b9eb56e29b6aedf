// The console's commands: one table of entries, each with its name, its
// usage, a one-line summary (what "help" lists), a few lines more for
// "help NAME", and the function that runs it. The usage line is also what
// Tab completion reads (completion.h): PATH, FROM, TO, REMOTE and DIR are
// paths in the shared folder, LOCAL a local one, NAME a shell, CMD a
// command, COMMAND a command line; a lower-case word stands for itself.
//
// A command receives the rest of its line exactly as typed and parses it
// itself: the file commands split it into words (splitWords), while a
// command that sends a command line or keys to a shell takes the text as it
// is. It prints as it goes through the session's output: the file commands
// print one reply, and a command that streams (a shell run whose updates
// redraw in place) keeps waiting for its messages and printing them until
// its last one. It returns whether it succeeded, or that its line did not
// fit its usage (then the console prints the usage); a script's exit status
// is 0 only when every command succeeded. Each group of commands lives in a file of
// its own and adds its table to allCommands().
//
// Thread safety: a session and every command run on the console's thread;
// only cancel() of the bridge, and the threads of a run's keys and of the
// runs left going (nextId() and the bridge), may come from elsewhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridgekit.h"
#include "left_run.h"
#include "output.h"
#include "process/stop.h"

namespace devbridge {

inline constexpr std::chrono::milliseconds replyTimeout = std::chrono::seconds(30);

// What a command works with, and the console's own state.
struct session {
  bridgekit::testBridge& bridge;
  output& out;
  process::stopToken stop;                // fired by SIGINT or SIGTERM
  bool console = false;                   // the line editor reads the commands: Ctrl-C during a run goes to the shell
  std::atomic<std::uint64_t> lastId = 0;  // also counted on while a run forwards Ctrl-C
  std::size_t logShown = 0;               // bytes of the sidecar's log shown by "log"
  bool quit = false;
  bool sidecarEnded = false;  // on its own, and devbridge has said so
  // The shells this session has named in a request or seen in a reply: the
  // sidecar starts a shell on the first request that names it, and keeps
  // it until it is idle for two hours.
  std::set<std::string> shells = {};
  // Runs left going with Ctrl-] at the console, oldest first.
  std::vector<std::unique_ptr<leftRun>> leftRuns = {};

  // A fresh request or action id: "1", "2", ...
  std::string nextId() { return std::to_string(++lastId); }
  // Sends a file-service request and waits for its reply; prints the reason
  // and returns nothing when none comes.
  std::optional<sandbox::v1::Response> call(sandbox::v1::Request request);
};

enum class outcome { ok, failed, usage };

struct command {
  std::string_view name;
  std::string_view usage;    // "cat PATH [OFFSET [SIZE]]"
  std::string_view summary;  // one line for "help"
  std::string_view details;  // the lines "help NAME" adds, each ending with a line feed
  outcome (*run)(session& s, std::string_view rest);
};

// Each group's table.
std::span<const command> fileCommands();
std::span<const command> terminalCommands();
std::span<const command> consoleCommands();

// Every command in the order "help" lists them.
const std::vector<command>& allCommands();

// Runs one typed line; a blank line or a comment (from #) does nothing.
bool execute(session& s, std::string_view line);

// Before the console's prompt: the end of each run left going that has
// ended since, as a run shows its end.
void showEndedRuns(session& s);

// Splits rest into words for a command that takes fixed arguments; nothing
// when the line does not split (which is printed) or the count of words is
// outside [min, max].
std::optional<std::vector<std::string>> words(session& s, std::string_view rest, std::size_t min, std::size_t max);

}  // namespace devbridge
