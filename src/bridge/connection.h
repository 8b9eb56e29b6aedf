// One WebSocket connection to the bridge, and the dialer that makes it. The
// connection loop talks to these interfaces only, so tests can put a fake
// bridge behind them.
//
// Thread safety: read() is called by one thread at a time (the read loop);
// the writes by one thread at a time (callers serialise the hand-over, and
// may wait for the results at the same time); close() from any thread at any
// time, also while a read or write is blocked, which it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "process/error.h"
#include "process/stop.h"

namespace boost::asio::ssl {
class context;
}

namespace bridge {

// Takes a message where it arrives: returns true when it took it, with the
// bytes of its reply in reply (none when left empty), or false to leave the
// message to read().
using responder = std::function<bool(std::string_view message, std::string& reply)>;

// Replies of the responder's that may wait to be written before the
// connection stops reading: a bridge that takes no replies must not make it
// pile them up.
inline constexpr std::size_t maxUnwrittenAnswers = 64;

class connection {
 public:
  virtual ~connection() = default;
  // Waits for the next data message, binary or text, and returns it whole.
  // Control frames never reach the caller.
  virtual process::error read(std::string& message) = 0;
  // Sends one binary message; returns when the transport took it or failed.
  virtual process::error writeBinary(std::string_view bytes) = 0;
  // The same for a message given in pieces, sent in order as one message.
  // The WebSocket connection sends them without joining them first.
  virtual process::error writeBinaryPieces(std::span<const std::string_view> pieces) {
    std::string joined;
    for (const auto piece : pieces) joined += piece;
    return writeBinary(joined);
  }
  // Hands the message over for writing and returns at once; the pieces
  // must live until the result is ready. Messages go out in the order they
  // were handed over. The WebSocket connection writes one while the next
  // writers hand theirs over; this default writes at once.
  virtual std::future<process::error> startWrite(std::span<const std::string_view> pieces) {
    std::promise<process::error> done;
    done.set_value(writeBinaryPieces(pieces));
    return done.get_future();
  }
  // Hands a message over for writing and returns at once; the connection
  // keeps the bytes, writes them in order with the other writes, and tells
  // done the result (on any thread). This default writes at once.
  virtual void writeOwned(std::string bytes, std::function<void(process::error)> done) { done(writeBinary(bytes)); }
  // Hands replies over for writing, in order, at once: each counts, until
  // written, among the replies that stop the reading (maxUnwrittenAnswers),
  // as the responder's own do. This default writes them at once.
  virtual void writeAnswers(std::vector<std::string> replies) {
    for (const auto& reply : replies) static_cast<void>(writeBinary(reply));
  }
  // Offers each message to the responder where it arrives, before read()
  // would see it, and writes the replies itself (in order with the other
  // writes), so a message costs no hand-over to the reader. Messages are
  // offered only while no earlier one waits for the reader or is with it:
  // they are taken in the order they came. caughtUp, when given, is called
  // after the responder took messages and the reading has caught up with
  // what the bridge sent (no further message is at hand), so that what the
  // responder gathered from a burst can go to work in one piece. Called
  // before the first read; both may run on another thread and for as long
  // as the connection lives. A connection that does not (this default)
  // hands every message to read().
  virtual void takeOnArrival(responder, std::function<void()> caughtUp = {}) { static_cast<void>(caughtUp); }
  // Reads the next message only while mayRead() says so (it is asked before
  // each read, on the connection's thread, and again a few milliseconds
  // later while it says no), so the bridge's messages wait in the bridge
  // while the sidecar holds too much. Called before the first read.
  virtual void gateReads(std::function<bool()> mayRead) { static_cast<void>(mayRead); }
  // Closes the network connection without a close frame. Idempotent.
  virtual void close() = 0;
};

struct dialResult {
  std::shared_ptr<connection> conn;
  process::error err;
};

class dialer {
 public:
  virtual ~dialer() = default;
  // Dials url; a stop during the dial abandons it with an error.
  virtual dialResult dial(const std::string& url, const process::stopToken& stop) = 0;
};

inline constexpr std::chrono::seconds handshakeTimeout{45};
// A write that makes no progress for this long closes the connection.
inline constexpr std::chrono::seconds writeStallTimeout{30};
// A larger inbound message is refused and its connection closed: 1 GiB of
// file data to write, and room for the envelope around it.
inline constexpr std::uint64_t maxInboundMessage = (std::uint64_t{1} << 30) + (std::uint64_t{1} << 20);

// Puts the certificates a wss dial trusts into a TLS context.
using trustLoader = std::function<void(boost::asio::ssl::context&)>;

// The WebSocket dialer: ws and wss, proxies from the environment. It reads
// the trust store (loadTrust; empty: the system's, trust_store.h) once, at
// its first wss dial. Tests shorten the stall time and watch the loading.
std::unique_ptr<dialer> newWebSocketDialer(std::chrono::nanoseconds writeStall = writeStallTimeout,
                                           trustLoader loadTrust = {});

}  // namespace bridge
