// A small bridge for tests, benchmarks and the development bridge: a
// WebSocket server on a loopback port that accepts the sidecar at /sidecar,
// starts the real sidecar binary against itself, decodes every envelope, and
// lets its user send requests and await replies by id (sandbox) or action id
// (terminal). It can also misbehave on purpose: drop the connection, send raw
// bytes or text frames.
//
// Model: one io thread owns the listening socket and the connections; users
// on other threads post their writes to it. Inbound envelopes are sorted into
// queues (replies by id, terminal responses by action id, the sidecar's own
// requests in arrival order) that users wait on with a time-out. A newer
// connection replaces the current one, as a reconnecting sidecar expects.
// Every wait also ends early, empty-handed, once cancel() has been called or
// the sidecar has exited (its captured standard error has ended and its
// connection has closed), so that nobody waits for what cannot come.
//
// Thread safety: every member function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "bridge/v1/bridge.pb.h"
#include "launcher.h"

namespace bridgekit {

struct bridgeOptions {
  // Answer the sidecar's ping with "pong" and its mount request with mountPath.
  bool answerAnnouncements = true;
  std::string mountPath = "/mnt/shared";
  // 0: an ephemeral port.
  std::uint16_t port = 0;
};

class testBridge {
 public:
  explicit testBridge(bridgeOptions options = {});
  ~testBridge();  // stops the sidecar (SIGTERM, then SIGKILL) and the server
  testBridge(const testBridge&) = delete;
  testBridge& operator=(const testBridge&) = delete;

  // Why the server could not listen (the port is taken, for instance); empty
  // when it listens.
  std::error_code listenError() const;
  std::uint16_t port() const;
  std::string url() const;  // ws://127.0.0.1:<port>/sidecar

  // --- the sidecar child (launcher.h), its log and exit
  bool startSidecar(const sidecarLaunch& launch);
  pid_t sidecarPid() const;
  std::string logDir() const;
  // SIGTERM, then waits; SIGKILL after the time-out. The exit status, or 128+signal.
  std::optional<int> stopSidecar(Millis timeout = defaultTimeout);
  std::optional<int> waitSidecarExit(Millis timeout = defaultTimeout);
  // Everything the sidecar wrote to standard error (or output) so far.
  std::string log() const;
  bool waitForLog(const std::string& needle, Millis timeout = defaultTimeout) const;
  std::size_t countInLog(const std::string& needle) const;

  // --- the connection
  // Waits until a connection is open and `announced` sidecar requests (ping,
  // mount) have arrived on it.
  bool waitConnected(Millis timeout = defaultTimeout, int announced = 2);
  int connectionCount() const;  // connections accepted so far
  void dropConnection();        // closes the socket, no close frame
  bool sendRaw(std::string bytes, bool binary = true);
  // Bytes handed to send and not yet taken by the socket: a sender that
  // keeps this low sends no faster than the sidecar reads.
  std::size_t unsentBytes();
  // Writes a binary frame header that declares `declared` payload bytes,
  // then `payload` (which may be shorter), straight to the socket. Nothing
  // else may be written on the connection after it.
  bool sendFrameStart(std::uint64_t declared, std::string payload = {});
  // While paused, nothing more is read from the sidecar, so its writes back
  // up once the socket buffers are full.
  void pauseReading(bool paused);
  // While refusing, a connection is closed as soon as it is accepted, so the
  // sidecar's dials fail as against a bridge that has gone away. Returns
  // once in force.
  void refuseConnections(bool refusing);
  bool sendEnvelope(const bridge::v1::Envelope& envelope);

  // --- sandbox
  bool send(const sandbox::v1::Request& request);
  std::optional<sandbox::v1::Response> awaitResponse(const std::string& id, Millis timeout = defaultTimeout);
  std::optional<sandbox::v1::Response> call(const sandbox::v1::Request& request, Millis timeout = defaultTimeout);
  // The sidecar's own requests (ping, mount), in arrival order.
  std::optional<sandbox::v1::Request> nextSidecarRequest(Millis timeout = defaultTimeout);
  std::size_t responsesReceived() const;  // sandbox replies so far

  // --- terminal
  bool send(const terminal::v1::Request& request);
  std::optional<terminal::v1::Response> nextTerminalResponse(const std::string& actionId,
                                                             Millis timeout = defaultTimeout);
  // Responses for actionId up to and including the first that is not an
  // "update"; empty when none came in time.
  std::vector<terminal::v1::Response> collectUntilFinal(const std::string& actionId, Millis timeout = defaultTimeout);

  // Envelopes that fit none of the queues above, in arrival order.
  std::optional<bridge::v1::Envelope> nextOtherEnvelope(Millis timeout = defaultTimeout);

  // Ends every wait in progress and every later one at once, empty-handed.
  void cancel();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace bridgekit
