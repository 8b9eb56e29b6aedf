/*
 * Turns devbridge's argument list into options, or into a help, version or error outcome, and
 * works out default paths for the history file and the sidecar program. parseOptions walks the
 * arguments once, left to right. The first help or version flag, or the first bad argument, ends
 * the walk and fills message, and every error has usage() appended. defaultHistoryFile and
 * defaultSidecar do not depend on parsing.
 */
#include "options.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "process/decimal.h"
#include "process/version.h"

namespace devbridge {
namespace {

// "127.0.0.1:PORT" or "localhost:PORT"; only loopback is served.
bool parseListen(std::string_view text, std::uint16_t& port) {
  // rfind takes the last colon, so the port is whatever follows it. Text without a colon, or with
  // a host other than the two loopback spellings, is refused.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto host = text.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return false;
  const auto parsed = process::parseDecimal<std::uint16_t>(text.substr(colon + 1));
  // port is written only when the parse succeeds, so a failed --listen leaves the earlier value in
  // place.
  if (parsed) port = *parsed;
  return parsed.has_value();
}

// The options that take a value.
constexpr std::array<std::string_view, 6> valueOptions = {"shared-folder", "listen",  "sidecar",
                                                          "log-dir",       "history", "c"};

}  // namespace

std::string usage(std::string_view program) {
  return fmt::format(
      "Usage: {} [--shared-folder DIR] [--listen 127.0.0.1:PORT] [--sidecar PATH] [--log-dir DIR]\n"
      "          [--keep-logs] [--history FILE] [--json] [--version] [-c COMMAND]...\n"
      "Starts the sidecar against a bridge of its own and gives a console to talk to it.\n"
      "  --shared-folder DIR       the folder the sidecar shares (default: a fresh temporary one)\n"
      "  --listen 127.0.0.1:PORT   where the bridge listens (default: a free port)\n"
      "  --sidecar PATH            the sidecar program (default: the one next to devbridge)\n"
      "  --log-dir DIR             the sidecar's log directory (default: a temporary one, kept and\n"
      "                            named at the end when the session failed)\n"
      "  --keep-logs               keep the temporary log directory however the session ends\n"
      "  --history FILE            where the console keeps the lines entered (default:\n"
      "                            $XDG_STATE_HOME/devbridge/history or ~/.local/state/devbridge/history)\n"
      "  --json                    print every reply as one JSON object per line\n"
      "  --version                 print devbridge's version and leave\n"
      "  -c COMMAND                run COMMAND and leave; repeatable. Without -c, commands come from\n"
      "                            the console, or line by line from standard input when it is not a\n"
      "                            terminal\n"
      "A temporary shared folder is removed at exit. Exit status: 0 when every command of -c or standard\n"
      "input succeeded (at the console: when the sidecar ran and stopped cleanly), 1 otherwise, 2 for\n"
      "a bad command line.\n",
      program);
}

parsedOptions parseOptions(std::string_view program, const std::vector<std::string>& args) {
  parsedOptions r;
  const auto malformed = [&](const std::string& reason) {
    r.outcome = parsedOptions::malformed;
    r.message = reason + "\n" + usage(program);
    return r;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Help and version return at once, so arguments after them go unchecked, while a bad argument
    // before them has already ended the walk.
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      r.outcome = parsedOptions::help;
      r.message = usage(program);
      return r;
    }
    if (arg == "--version" || arg == "-version") {
      r.outcome = parsedOptions::help;  // printed on standard output, status 0
      r.message = fmt::format("devbridge {}\n", process::version());
      return r;
    }
    if (arg == "--json" || arg == "-json") {
      r.opts.json = true;
      continue;
    }
    if (arg == "--keep-logs" || arg == "-keep-logs") {
      r.opts.keepLogs = true;
      continue;
    }
    // No positional arguments are taken: anything without a leading dash, and a lone "-", is
    // refused.
    if (arg.size() < 2 || arg[0] != '-') return malformed(fmt::format("unexpected argument: {}", arg));
    // One or two dashes count alike: "--log-dir=/tmp/x" gives name "log-dir=/tmp/x" and eq 7, and
    // the lookup below uses "log-dir"; "-c" and "--c" are the same option.
    const auto dashes = arg.substr(0, 2) == "--" ? 2 : 1;
    std::string name(arg.substr(static_cast<std::size_t>(dashes)));
    std::string value;
    const auto eq = name.find('=');
    // An option that is not known is said to be so before any talk of its value.
    if (std::find(valueOptions.begin(), valueOptions.end(), name.substr(0, eq)) == valueOptions.end())
      return malformed(fmt::format("unknown option: {}", arg.substr(0, arg.find('='))));
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      // Without "=", the next argument is the value whatever it looks like, so "-c --json" queues
      // the command "--json" and does not set json.
      value = args[++i];
    } else {
      return malformed(fmt::format("option needs a value: {}", arg));
    }
    // -c values are appended in order; every other option keeps only the last value given.
    if (name == "shared-folder")
      r.opts.sharedFolder = value;
    else if (name == "sidecar")
      r.opts.sidecar = value;
    else if (name == "log-dir")
      r.opts.logDir = value;
    else if (name == "history")
      r.opts.historyFile = value;
    else if (name == "c")
      r.opts.commands.push_back(value);
    else if (name == "listen") {
      if (!parseListen(value, r.opts.port))
        return malformed(fmt::format("--listen takes 127.0.0.1:PORT (loopback only): {}", value));
    }
  }
  return r;
}

std::string defaultHistoryFile(const char* xdgStateHome, const char* home) {
  // Only absolute values count: with XDG_STATE_HOME "state" and HOME "/home/u" the result is
  // "/home/u/.local/state/devbridge/history".
  if (xdgStateHome && xdgStateHome[0] == '/') return std::string(xdgStateHome) + "/devbridge/history";
  if (home && home[0] == '/') return std::string(home) + "/.local/state/devbridge/history";
  return {};
}

std::string defaultSidecar(std::string_view argv0) {
  std::string self(argv0);
  // A name without a slash came through PATH, so the directories are tried in order, and the first
  // where the name is executable supplies the path.
  if (self.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (!dirs.empty()) {
      const auto colon = std::min(dirs.find(':'), dirs.size());
      const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + self;
      if (::access(candidate.c_str(), X_OK) == 0) {
        self = candidate;
        break;
      }
      // For the last entry colon equals the remaining size, so this empties dirs and the loop
      // ends.
      dirs.remove_prefix(std::min(colon + 1, dirs.size()));
    }
  }
  const auto slash = self.rfind('/');
  // "/usr/bin/devbridge" gives "/usr/bin/sidecar" and "./devbridge" gives "./sidecar"; when the
  // PATH search found nothing, the bare name "sidecar" is returned.
  return slash == std::string::npos ? "sidecar" : self.substr(0, slash + 1) + "sidecar";
}

}  // namespace devbridge
