// One WebSocket connection to the bridge, and the dialer that makes it. The
// connection loop talks to these interfaces only, so tests can put a fake
// bridge behind them.
//
// Thread safety: read() is called by one thread at a time (the read loop);
// writeBinary() by one thread at a time (callers serialise); close() from any
// thread at any time, also while a read or write is blocked, which it ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "process/error.h"
#include "process/stop.h"

namespace bridge {

class connection {
 public:
  virtual ~connection() = default;
  // Waits for the next data message, binary or text, and returns it whole.
  // Control frames never reach the caller.
  virtual process::Error read(std::string& message) = 0;
  // Sends one binary message; returns when the transport took it or failed.
  virtual process::Error writeBinary(std::string_view bytes) = 0;
  // Closes the network connection without a close frame. Idempotent.
  virtual void close() = 0;
};

struct dialResult {
  std::shared_ptr<connection> conn;
  process::Error err;
};

class dialer {
 public:
  virtual ~dialer() = default;
  // Dials url; a stop during the dial abandons it with an error.
  virtual dialResult dial(const std::string& url, const process::StopToken& stop) = 0;
};

inline constexpr std::chrono::seconds handshakeTimeout{45};

// The WebSocket dialer: ws and wss, proxies from the environment.
std::unique_ptr<dialer> newWebSocketDialer();

}  // namespace bridge
