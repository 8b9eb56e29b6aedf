// devbridge: the sidecar started against a bridge of its own, with a
// console to talk to it by hand or from a script. Wiring only: command line
// -> bridge and sidecar -> commands -> the sidecar stopped in order -> exit
// status.
//
// The sidecar runs in a process group of its own, so that the terminal's
// Ctrl-C reaches only devbridge: the console takes it as a key (it clears
// the line at the prompt and interrupts a run's command), and otherwise it
// stops the sidecar in order (SIGTERM, then a wait), which devbridge says.
// The sidecar has PARENT_PID set to devbridge, so it also ends by itself
// should devbridge die without stopping it.
//
// The sidecar's log goes to a temporary folder unless --log-dir names one;
// that folder is removed at the end of a session that went well, and kept
// (its path told) when the sidecar failed, so that its log is there when it
// is needed.
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bridgekit.h"
#include "commands.h"
#include "completion.h"
#include "line_reader.h"
#include "options.h"
#include "output.h"
#include "process/error.h"
#include "process/fatal.h"
#include "process/fd.h"
#include "process/format.h"
#include "process/signals.h"
#include "process/stop.h"

namespace {

using namespace std::chrono_literals;
using namespace devbridge;

constexpr auto connectTimeout = 10s;
constexpr auto stopTimeout = 10s;

// The last lines of the sidecar's log, enough to tell why it ended.
std::string logTail(std::string_view log) {
  constexpr int lines = 20;
  // The log ends with a line feed: the tail starts after the line feed before those lines.
  std::size_t from = log.size();
  for (int n = 0; n <= lines; ++n) {
    const auto feed = from == 0 ? std::string_view::npos : log.rfind('\n', from - 1);
    if (feed == std::string_view::npos) return std::string(log);
    from = feed;
  }
  return std::string(log.substr(from + 1));
}

// The path of the sidecar's log file, from its "logging to" line.
std::string sidecarLogFile(const std::string& log) {
  constexpr std::string_view marker = " logging to ";
  const auto at = log.find(marker);
  if (at == std::string::npos) return {};
  const auto from = at + marker.size();
  return log.substr(from, log.find('\n', from) - from);
}

// The sidecar's log folder: the one named, or a fresh temporary one that is
// removed at the end unless kept.
class logFolder {
 public:
  explicit logFolder(const std::string& named) : path_(named) {
    if (!path_.empty()) return;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/devbridge-logs-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
    temporary_ = !path_.empty();
  }
  ~logFolder() {
    std::error_code ec;
    if (temporary_ && !kept_) std::filesystem::remove_all(path_, ec);
  }
  logFolder(const logFolder&) = delete;
  logFolder& operator=(const logFolder&) = delete;

  const std::string& path() const { return path_; }  // empty when none could be made
  bool temporary() const { return temporary_; }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool temporary_ = false;
  bool kept_ = false;
};

bool startSidecar(session& s, const options& opts, const std::string& folder, const std::string& program,
                  const std::string& logDir, const std::string& mountPath) {
  auto& bridge = s.bridge;
  auto& out = s.out;
  bridgekit::sidecarLaunch launch;
  launch.binary = opts.sidecar.empty() ? defaultSidecar(program) : opts.sidecar;
  launch.sharedFolder = folder;
  launch.logDir = logDir;
  launch.env = {{"PARENT_PID", std::to_string(::getpid())}};
  launch.newProcessGroup = true;
  if (::access(launch.binary.c_str(), X_OK) != 0) {
    out.note(fmt::format("devbridge: cannot run the sidecar {}: {}", launch.binary, process::errnoText(errno)));
    return false;
  }
  if (!bridge.startSidecar(launch)) {
    out.note(fmt::format("devbridge: cannot start the sidecar {}", launch.binary));
    return false;
  }
  if (!bridge.waitConnected(connectTimeout)) {
    if (s.stop.stopRequested()) return false;
    // Told once: the session ends here, and stopping it adds nothing.
    // Its connection's end can come a moment before the sidecar can be reaped.
    if (const auto status = bridge.waitSidecarExit(2s)) {
      s.sidecarEnded = true;
      out.note(fmt::format("devbridge: the sidecar exited with status {} before it connected; the end of its log:\n{}",
                           *status, logTail(bridge.log())));
    } else {
      out.note(fmt::format("devbridge: the sidecar did not connect within {}; the end of its log:\n{}",
                           process::formatDuration(connectTimeout), logTail(bridge.log())));
    }
    return false;
  }
  // The sidecar writes standard error a moment after the fact: its start-up
  // lines (the log file's name among them) are awaited, so "log" and the
  // notes below have them.
  (void)bridge.waitForLog("ws connected", 2s);
  out.note(fmt::format("devbridge: sidecar pid {} connected to {}", bridge.sidecarPid(), bridge.url()));
  if (s.console) {
    const auto file = sidecarLogFile(bridge.log());
    out.note(fmt::format("  shared folder  {}", folder));
    out.note(
        fmt::format("  mount reply    {} (what devbridge told the sidecar; a name, not a folder here)", mountPath));
    out.note(fmt::format("  sidecar log    {} (\"log\" shows it here)", file.empty() ? "none" : file));
    out.note("Type \"help\" for the commands, \"help CMD\" for one; Tab completes; Ctrl-D or \"quit\" leaves.");
  }
  return true;
}

// Around each command: a sidecar that has ended on its own ends the session.
// Its connection is gone a moment before the process can be reaped (its
// threads are still ending), so a lost connection is given that moment.
bool sidecarGone(session& s) {
  auto status = s.bridge.waitSidecarExit(0ms);
  if (!status && !s.bridge.waitConnected(0ms, 0)) status = s.bridge.waitSidecarExit(2s);
  if (!status) return false;
  s.out.note(fmt::format("devbridge: the sidecar has exited with status {}; the end of its log:\n{}", *status,
                         logTail(s.bridge.log())));
  s.sidecarEnded = true;
  return true;
}

lineEditorOptions editorOptions(session& s, const options& opts) {
  lineEditorOptions e;
  e.prompt = "devbridge> ";
  e.historyFile = opts.historyFile.empty() ? defaultHistoryFile(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"))
                                           : opts.historyFile;
  e.complete = [sources = consoleSources(s)](std::string_view line) { return completeLine(line, sources); };
  return e;
}

// Runs the commands of -c, of the console or of standard input; true when
// the session went as it should (see the exit status in the usage).
bool runCommands(session& s, const options& opts, const wakePipe& wake, const char* program, bool console) {
  bool ok = true;
  // false when the session ends here
  const auto runLine = [&](std::string_view line) {
    if (sidecarGone(s)) return false;
    ok = execute(s, line) && ok;
    if (!ok && sidecarGone(s)) return false;
    return !s.quit && !s.stop.stopRequested();
  };
  if (!opts.commands.empty()) {
    for (const auto& c : opts.commands)
      if (!runLine(c)) break;
  } else {
    auto reader = console ? newLineEditor(program, editorOptions(s, opts), wake) : newPlainReader(STDIN_FILENO, wake);
    for (;;) {
      showEndedRuns(s);
      const auto line = reader->next();
      if (!line || !runLine(*line)) break;
      s.out.settle();
    }
  }
  if (s.sidecarEnded) return false;
  return console || (ok && !s.stop.stopRequested());
}

// SIGTERM, then a wait; SIGKILL only when it does not end in time. True
// when it ended cleanly.
bool stopSidecar(session& s) {
  if (s.bridge.sidecarPid() <= 0) return true;
  if (s.sidecarEnded) return false;  // and said so
  // Said at the console, and whenever a signal ends devbridge, so that it never ends without a word.
  if (s.stop.stopRequested())
    s.out.note(fmt::format("devbridge: stopped by a signal; stopping the sidecar (pid {})", s.bridge.sidecarPid()));
  else if (s.console)
    s.out.note(fmt::format("devbridge: leaving; stopping the sidecar (pid {})", s.bridge.sidecarPid()));
  for (const auto& left : s.leftRuns)
    s.out.note(fmt::format("devbridge: the run left going in shell {} ends with it", process::quote(left->terminal())));
  const auto status = s.bridge.stopSidecar(stopTimeout);
  if (!status) {
    s.out.note(
        fmt::format("devbridge: the sidecar did not stop within {}; killed it", process::formatDuration(stopTimeout)));
    return false;
  }
  if (*status != 0)
    s.out.note(fmt::format("devbridge: the sidecar ended with status {}; the end of its log:\n{}", *status,
                           logTail(s.bridge.log())));
  return *status == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");  // the line editor decodes what is typed by the locale
  process::ignoreSigpipe();
  const std::string program = argc > 0 ? argv[0] : "devbridge";
  const auto parsed = parseOptions(program, std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome != parsedOptions::run) {
    std::fputs(parsed.message.c_str(), parsed.outcome == parsedOptions::help ? stdout : stderr);
    return parsed.outcome == parsedOptions::help ? 0 : 2;
  }
  const auto& opts = parsed.opts;
  const bool console = opts.commands.empty() && ::isatty(STDIN_FILENO) == 1;

  process::stopSource stop;
  process::stopSignal signals(stop);
  const auto wake = process::wakePipe::open();
  if (!wake) process::fatal("devbridge: cannot create the wake pipe");
  output out(opts.json, stdout, stderr);
  bridgekit::bridgeOptions bridgeOpts;
  bridgeOpts.port = opts.port;
  bridgekit::testBridge bridge(bridgeOpts);
  const process::stopCallback onStop(stop.token(), [&] {
    wake->post();
    bridge.cancel();
  });
  if (bridge.listenError()) {
    out.note(fmt::format("devbridge: cannot listen on 127.0.0.1:{}: {}", opts.port, bridge.listenError().message()));
    return 1;
  }

  std::optional<bridgekit::tempDir> scratch;
  std::string folder = opts.sharedFolder;
  if (folder.empty()) folder = scratch.emplace().path();
  logFolder logs(opts.logDir);
  if (logs.path().empty()) {
    out.note(fmt::format("devbridge: cannot make a log folder: {}", process::errnoText(errno)));
    return 1;
  }

  session s{bridge, out, stop.token(), console};
  const bool started = startSidecar(s, opts, folder, program, logs.path(), bridgeOpts.mountPath);
  bool ok = started && runCommands(s, opts, *wake, program.c_str(), console);
  const bool stopped = stopSidecar(s);
  ok = stopped && ok;
  // A stop before the sidecar connected is no failure of the sidecar.
  const bool sidecarFailed = (!started && !stop.token().stopRequested()) || s.sidecarEnded || !stopped;
  std::error_code ec;
  // A sidecar that failed before it wrote a log leaves nothing worth keeping.
  if ((sidecarFailed && !std::filesystem::is_empty(logs.path(), ec)) || opts.keepLogs) {
    logs.keep();
    const auto file = sidecarLogFile(bridge.log());
    out.note(fmt::format("devbridge: the sidecar's log is kept: {}", file.empty() ? logs.path() : file));
  }
  signals.restore();
  return ok ? 0 : 1;
}
