// Turns the ws option into a complete WebSocket URL: "ws://" is added when
// the text has no "://", and an empty or "/" path becomes the default path.
// What no dial could reach is refused here, at start-up, rather than retried
// for twenty minutes: a text that does not parse as a URL, a scheme other
// than ws or wss, no host, a port outside 1-65535.
//
// Thread safety: pure function.
#pragma once

#include <string>

#include "process/error.h"

namespace wsurl {

struct normalized {
  std::string url;
  process::error err;  // set when the address is refused
};

normalized Normalize(const std::string& raw, const std::string& defaultPath);

}  // namespace wsurl
