// The bridge address, parsed here and nowhere else. Normalize turns the ws
// option into a complete WebSocket URL: "ws://" is added when the text has
// no "://", and an empty or "/" path becomes the default path. What no dial
// could reach is refused there, at start-up, rather than retried for twenty
// minutes: a text that does not parse as a URL, a scheme other than ws or
// wss, no host, a port outside 1-65535. Parse splits the normalised address
// into what a dial needs.
//
// Thread safety: pure functions.
#pragma once

#include <string>

#include "process/error.h"

namespace wsurl {

struct normalized {
  std::string url;
  process::error err;  // set when the address is refused
};

normalized Normalize(const std::string& raw, const std::string& defaultPath);

// The parts of a normalised address that a dial needs.
struct target {
  bool secure = false;     // wss
  std::string host;        // without brackets
  std::string port;        // the scheme's own (80, 443) when none is written
  std::string hostHeader;  // host[:port] as written in the URL
  std::string resource;    // path and query, beginning with "/"
};

// Splits url, an address as Normalize returns it, into t; refuses one that
// does not parse, has another scheme or has no host.
process::error Parse(const std::string& url, target& t);

}  // namespace wsurl
