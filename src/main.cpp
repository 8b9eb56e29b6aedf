// The sidecar's entry: command line, checks, logging, stop signal, parent
// watch, then the connection loop until the stop signal; then shutdown.
// Which threads this starts and how the sidecar ends: docs/ARCHITECTURE.md.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "process/process.h"
#include "terminal/terminal.h"

// The orderly exit skips the end-of-process leak check (exitNow runs no
// exit handlers); AddressSanitizer builds run it explicitly.
#if defined(__SANITIZE_ADDRESS__)
#define SIDECAR_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIDECAR_LEAK_CHECK 1
#endif
#endif
#if defined(SIDECAR_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The exit status of a fatal start-up error (after its one log line).
constexpr int startFailureStatus = 1;

}  // namespace

int main(int argc, char** argv) {
  process::openStandardDescriptors();
  process::tuneAllocator();
  process::ignoreSigpipe();
  bridge::silenceProtobufLogging();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto parsed = process::parseCommandLine(argc > 0 ? argv[0] : "sidecar", args);
  if (parsed.outcome == process::parseOutcome::version) {
    fmt::print("sidecar {}\n", process::version());
    return 0;
  }
  if (parsed.outcome != process::parseOutcome::run) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.outcome == process::parseOutcome::help ? 0 : 2;
  }
  const auto& opts = parsed.opts;

  if (opts.sharedFolder.empty()) process::fatal("--shared-folder is required", startFailureStatus);
  struct stat st {};
  if (::stat(opts.sharedFolder.c_str(), &st) != 0)
    process::fatal("shared folder invalid: stat " + opts.sharedFolder + ": " + process::errnoText(errno),
                   startFailureStatus);
  if (!S_ISDIR(st.st_mode))
    process::fatal("shared folder is not a directory: " + opts.sharedFolder, startFailureStatus);

  auto logging = process::setupLogging(opts.logDir);
  if (logging.err)
    process::logf("warning: file logging unavailable: {}", logging.err.message());
  else
    process::logf("logging to {}", logging.path);

  process::logf("sidecar starting {}", process::version());
  // Before the other threads, so that they start with SIGINT and SIGTERM
  // blocked (the standard-error writer blocks every signal itself).
  process::stopSource stop;
  process::stopSignal signals(stop);
  // A parent gone ends the process through the same shutdown as SIGTERM.
  parentwatch::StartFromEnv("PARENT_PID", [stop]() mutable { (void)stop.requestStop(); });

  const auto ws = wsurl::Normalize(opts.ws, "/sidecar");
  if (ws.err) process::fatal("ws url invalid: " + ws.err.message(), startFailureStatus);
  process::logf("shared folder: {}", opts.sharedFolder);
  process::logf("ws url: {}", ws.url);

  // The terminal service holds the manager and every request task the
  // record, so a request that ends after the loop still has both.
  const auto terminals = std::make_shared<terminal::terminalManager>(opts.sharedFolder);
  const auto folderName = process::folderNameFromPath(opts.sharedFolder);
  process::logf("registering mount folder: {}", folderName);

  const auto dialer = bridge::newWebSocketDialer();
  bridge::sidecarEnvironment env;
  env.dial = dialer.get();
  // Twenty minutes without the bridge end the shells too.
  env.exit = [terminals](int status) {
    terminals->Close();
    process::exitNow(status);
  };
  bridge::terminalService terminalService{
      [terminals](const terminal::v1::Request& request, const bridge::terminalSend& send,
                  const bridge::replyGrowth& grow, const bridge::unwrittenBytes& unwritten) {
        terminal::handleTerminalRequest(*terminals, request, send, grow, unwritten);
      },
      terminal::refusal};
  const auto record = std::make_shared<bridge::sidecar>(
      bridge::sidecarConfig{opts.sharedFolder, ws.url, folderName, std::move(terminalService)}, env);
  record->runWithReconnect(stop.token());

  process::logLine("sidecar shutting down");
  terminals->Close();
  signals.restore();
  if (logging.file) logging.file->close();
#if defined(SIDECAR_LEAK_CHECK)
  __lsan_do_leak_check();
#endif
  // A request may still be finishing on a worker: end without running
  // static destructors under it.
  process::exitNow(0);
}
