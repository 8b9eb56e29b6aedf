// devbridge's command line. Options take one or two dashes and their value
// as the next argument or after "="; -c may be repeated and keeps its order.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace devbridge {

struct options {
  std::string sharedFolder;  // empty: a fresh temporary folder
  std::uint16_t port = 0;    // 0: an ephemeral port
  std::string sidecar;       // empty: the sidecar next to devbridge
  std::string logDir;        // empty: a temporary folder, kept when the session fails
  std::string historyFile;   // empty: defaultHistoryFile()
  std::vector<std::string> commands;
  bool json = false;
  bool keepLogs = false;  // keep the temporary log folder however the session ends
};

struct parsedOptions {
  enum kind { run, help, malformed };
  kind outcome = run;
  options opts;
  std::string message;  // the usage, after the reason when malformed
};

parsedOptions parseOptions(std::string_view program, const std::vector<std::string>& args);

std::string usage(std::string_view program);

// Where the console keeps the lines entered, across sessions: under
// XDG_STATE_HOME when it is set to an absolute path, else under
// ~/.local/state; empty when neither can be told.
std::string defaultHistoryFile(const char* xdgStateHome, const char* home);

// The sidecar program next to devbridge's own, found from the name it was
// started by: a path with a slash, or a program found on PATH.
std::string defaultSidecar(std::string_view argv0);

}  // namespace devbridge
