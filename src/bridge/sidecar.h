// The sidecar record and its connection to the bridge: the connection loop
// with back-off, the routing of every inbound envelope (on the connection's
// thread as messages arrive, the large ones by the read loop), and the
// single write path through which every outbound message goes. The threads
// and how work crosses between them: docs/ARCHITECTURE.md.
//
// Model: the connection loop and the read loop run on the calling (main)
// thread; they alone assign `conn_` (the stop signal's callback may close
// it from the signal reader). Messages are routed where they arrive, on the
// connection's own thread (takeOnArrival), the large ones by the read loop;
// that thread never touches the file system. A ping, and the refusal of a
// request that is not served, are answered there and then.
// Stats are gathered there and, once the reading has caught up with the
// bridge, go to a worker together (batch.h), whose replies come back in one
// piece: one wake each way per burst, and a stat that hangs holds neither
// the connection nor the others. Other inbound requests run on two request
// pools, one for file requests and one for terminal requests (a run holds
// its worker as long as its command runs, and must not starve the file
// service); a request that neither pool can take is answered with an error
// at once. Every other message (file replies from the workers, the loop's
// ping and mount) goes through send, which hands it to the connection under
// `mutex` and then waits for it to be written.
//
// Memory: one budget (replyBudget) counts every reply being built or
// written (reads and listings as they grow, history views, terminal
// responses) and every request taken from the bridge until it has been
// served (the data of a write among them). While it is spent, the
// connection reads nothing more from the bridge, and replies about to be
// built wait. Terminal responses are handed over without waiting for their
// write, so a run renders its next output while the last goes out; at most
// terminalBytesInFlight of them wait to be written, so a bridge that reads
// slowly slows the runs down rather than filling memory. Each request
// learns how many bytes of its responses are unwritten: a run renders its
// next update only once its last has been written.
// The stop signal closes the current connection, so a read blocked on a
// quiet bridge ends at once.
//
// Lifetime: a record is made with std::make_shared; every request task
// holds it, so a request still running when runWithReconnect returns keeps
// what it uses, and the last task to end lets it go.
//
// Thread safety: runWithReconnect on one thread; sendTerminalResponse from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/batch.h"
#include "bridge/connection.h"
#include "bridge/reply_budget.h"
#include "bridge/request_pool.h"
#include "bridge/v1/bridge.pb.h"
#include "bridge/wire.h"
#include "process/clock.h"
#include "process/error.h"
#include "process/mutex.h"
#include "process/stop.h"
#include "sandbox/folder.h"

namespace bridge {

inline constexpr std::chrono::seconds initialReconnectDelay{1};
inline constexpr std::chrono::seconds maxReconnectDelay{30};
inline constexpr std::chrono::seconds maxDisconnectDuration{1200};
inline constexpr int exitCodeTimeout = 1012;

// The decimal text of the next request id: "1", "2", ... for the process's life.
std::string nextRequestID();

// Sends one terminal response to the bridge.
using terminalSend = std::function<process::error(const terminal::v1::Response&)>;
// Counts more bytes of a reply being built in the budget of every reply,
// waiting while it is spent (see replyBudget).
using replyGrowth = std::function<void(std::size_t bytes)>;
// The bytes of one request's terminal responses handed over and not yet
// written to the socket.
using unwrittenBytes = std::function<std::size_t()>;

// The terminal service as main wires it in: the record reaches it through
// these alone.
struct terminalService {
  // Serves one terminal request, replying through the send function; a
  // reply built from stored output (a history view) counts itself with the
  // growth, and a run paces its updates by what of them is unwritten.
  std::function<void(const terminal::v1::Request&, const terminalSend&, const replyGrowth&, const unwrittenBytes&)>
      serve;
  // The "error" response to a request the record does not hand to serve
  // (no worker free, or it did not decode): the request's terminal field as
  // sent (none when unreadable), its action id, and why.
  std::function<terminal::v1::Response(std::optional<std::string_view> terminal, std::string_view actionId,
                                       std::string_view why)>
      refuse;
};

struct sidecarConfig {
  std::string root;          // the shared folder as given on the command line
  std::string wsURL;         // the normalised bridge address
  std::string folderName;    // announced in the mount request
  terminalService terminal;  // may be empty in tests: requests then go unanswered
};

// What tests replace: the dialer, the clock, the process exit and the
// limits of the request path.
struct sidecarEnvironment {
  dialer* dial = nullptr;
  const process::clock* clock = &process::systemClock();
  std::function<void(int status)> exit;  // default: end the process at once
  poolLimits filePool;
  poolLimits terminalPool;
  std::size_t replyBytes = maxReplyBytesInFlight;
};

// Terminal responses handed over and not written yet, at most.
inline constexpr std::size_t terminalBytesInFlight = std::size_t{8} << 20;

// The answer to a request that no worker can take.
inline constexpr std::string_view requestRefused = "too many requests in flight";
// The error of a file reply replaced because it cannot be encoded.
inline constexpr std::string_view replyNotEncodable = "reply not sent: it held text that is not valid UTF-8";
// The result of a terminal request that does not decode.
inline constexpr std::string_view undecodableRequest =
    "Invalid message: malformed wire data or text that is not valid UTF-8";

class sidecar : public std::enable_shared_from_this<sidecar> {
 public:
  sidecar(sidecarConfig config, sidecarEnvironment env);
  sidecar(const sidecar&) = delete;
  sidecar& operator=(const sidecar&) = delete;

  // Runs until the stop signal fires. After 1200 s without a connection it
  // ends the process with exitCodeTimeout instead.
  void runWithReconnect(const process::stopToken& stop);

  // The send function of the terminal service; unwritten, when given,
  // counts the response's bytes until it is written (or its write failed).
  process::error sendTerminalResponse(const terminal::v1::Response& response,
                                      std::shared_ptr<std::atomic<std::size_t>> unwritten = {});

 private:
  // A message handed to a connection, and its result to wait for.
  struct pendingWrite {
    std::shared_ptr<connection> conn;  // none: not connected
    std::future<process::error> result;
  };
  // Reads and routes messages until a read fails or, after a routed
  // message, the stop signal is seen.
  void readLoop(const process::stopToken& stop);
  bool takeOnArrival(std::string_view message, std::string& reply);
  std::optional<encoded> gatherStat(std::shared_ptr<const sandbox::v1::Request> request);
  void gatheredStats();
  void deliverAnswers(std::vector<std::string> replies);
  std::optional<encoded> route(bridge::v1::Envelope envelope, std::size_t messageBytes);
  std::optional<encoded> refuseUndecodable(std::string_view message, const process::error& why);
  void handleResponse(const sandbox::v1::Response& response);
  std::optional<encoded> startRequest(std::shared_ptr<const sandbox::v1::Request> request, std::size_t messageBytes);
  std::optional<encoded> startTerminalRequest(std::shared_ptr<const terminal::v1::Request> request,
                                              std::size_t messageBytes);
  void handleRequest(const sandbox::v1::Request& request);
  void handleTerminalRequest(const terminal::v1::Request& request);

  process::error sendPing();
  process::error sendMount(const std::string& folderName);
  process::error sendSandboxRequest(const sandbox::v1::Request& request);
  process::error sendSandboxResponse(sandbox::v1::Response response);
  static encoded encodedReply(sandbox::v1::Response&& response);
  process::error send(const encoded& message);
  pendingWrite handOver(const encoded& message);
  static process::error awaitWritten(pendingWrite& write, std::size_t size);

  // Opened once: every file request resolves beneath it.
  const sandbox::sharedFolder folder_;
  // Before the connection: the writes it still holds give their bytes back
  // to it when they go.
  replyBudget terminalReplies_;
  process::mutex mutex_;
  std::shared_ptr<connection> conn_ GUARDED_BY(mutex_);  // assigned by the connection loop
  const terminalService terminal_;
  const std::string wsURL_;
  const std::string folderName_;

  dialer& dialer_;
  const process::clock& clock_;
  const std::function<void(int)> exit_;

  // Every reply being built or written and every request being served.
  replyBudget replies_;
  // Stats taken on arrival, waiting for the reading to catch up; and how
  // many are gathered or being served.
  process::mutex gatherMu_;
  std::vector<std::shared_ptr<const sandbox::v1::Request>> gathered_ GUARDED_BY(gatherMu_);
  std::atomic<std::size_t> statsInFlight_{0};
  // Last: destroyed first, while what their tasks use still exists.
  requestPool filePool_;
  requestPool terminalPool_;
  // Its watch hands work to filePool_: it goes first.
  batchRunner stats_;
};

}  // namespace bridge
