// Turns the ws option into a complete WebSocket URL: "ws://" is added when
// the text has no "://", and an empty or "/" path becomes the default path.
// The scheme is not checked; dialling a scheme other than ws or wss fails.
//
// Thread safety: pure function.
#pragma once

#include <string>

#include "process/error.h"

namespace wsurl {

struct normalized {
  std::string url;
  process::error err;  // set only when the text does not parse as a URL
};

normalized Normalize(const std::string& raw, const std::string& defaultPath);

}  // namespace wsurl
