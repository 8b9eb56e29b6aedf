#include "bridge/sidecar.h"

#include <algorithm>

#include "bridge/wire.h"
#include "process/format.h"
#include "process/log.h"
#include "sandbox/sandbox.h"
#include "unicode/unicode.h"

namespace bridge {
namespace {

std::atomic<std::uint64_t> nextID{0};

// The read buffer kept between messages; a larger one is given back.
constexpr std::size_t keptReadBuffer = 1 << 20;
// The largest message routed where it arrives: every request but a large
// write_file, a command of more than a few pages.
constexpr std::size_t maxMessageTakenOnArrival = 64 << 10;

std::string trimmed(std::string_view s) { return std::string(unicode::trimSpace(s)); }

// Stats gathered or being served, at most; beyond, one is refused as a
// request no worker can take.
constexpr std::size_t maxStatsInFlight = 4096;
// A batch goes to its worker at this size even before the reading has
// caught up, so that a bridge that sends without pause is served as it goes.
constexpr std::size_t maxStatBatch = 64;

// The reply to a request no worker can take.
sandbox::v1::Response refusedReply(const std::string& id) { return sandbox::unservedResponse(id, requestRefused); }

// One message's bytes, for a reply answered where it arrives or delivered
// with others (none carries file data).
std::string joined(encoded&& message) {
  std::string bytes = std::move(message.bytes);
  bytes += message.payload;
  bytes += message.tail;
  return bytes;
}

// Sent in place of a reply that cannot be encoded, so the bridge is never
// left waiting for an answer.
sandbox::v1::Response unencodableReply(const std::string& id) {
  return sandbox::unservedResponse(id, replyNotEncodable);
}

sandbox::sharedFolder openSharedFolder(const std::string& path) {
  auto folder = sandbox::sharedFolder::open(path);
  if (folder.errnum() != 0)
    process::logf("warning: shared folder {} cannot be opened: {}", process::quote(path),
                  process::errnoText(folder.errnum()));
  return folder;
}

}  // namespace

std::string nextRequestID() { return std::to_string(++nextID); }

sidecar::sidecar(sidecarConfig config, sidecarEnvironment env)
    : folder_(openSharedFolder(config.root)),
      terminalReplies_(terminalBytesInFlight),
      terminal_(std::move(config.terminal)),
      wsURL_(std::move(config.wsURL)),
      folderName_(std::move(config.folderName)),
      dialer_(*env.dial),
      clock_(*env.clock),
      exit_(env.exit ? std::move(env.exit) : process::exitNow),
      replies_(env.replyBytes),
      filePool_(env.filePool),
      terminalPool_(env.terminalPool),
      stats_(filePool_, [this](std::vector<std::string> replies) { deliverAnswers(std::move(replies)); }) {}

void sidecar::runWithReconnect(const process::stopToken& stop) {
  auto disconnectedSince = clock_.now();
  process::duration delay = initialReconnectDelay;
  for (;;) {
    if (stop.stopRequested()) return;
    auto dialed = dialer_.dial(wsURL_, stop);
    if (dialed.err) {
      if (clock_.now() - disconnectedSince >= maxDisconnectDuration) {
        process::logf("unable to connect for {}, exiting with code {}", process::formatDuration(maxDisconnectDuration),
                      exitCodeTimeout);
        exit_(exitCodeTimeout);
        return;
      }
      process::logf("ws connect failed: {}, retrying in {}", dialed.err.message(), process::formatDuration(delay));
      if (clock_.sleepFor(delay, stop)) return;
      delay = std::min<process::duration>(delay * 2, maxReconnectDelay);
      continue;
    }

    const auto connectedAt = clock_.now();
    process::logLine("ws connected");
    const auto conn = dialed.conn;
    {
      process::lockGuard lock(mutex_);
      conn_ = conn;
    }
    if (auto err = sendPing()) {
      process::logf("ping failed: {}", err.message());
      conn->close();
      disconnectedSince = connectedAt;
      delay = initialReconnectDelay;
      continue;
    }
    if (auto err = sendMount(folderName_)) process::logf("mount register failed: {}", err.message());
    readLoop(stop);
    process::logLine("connection lost, reconnecting...");
    conn->close();
    disconnectedSince = clock_.now();
    delay = initialReconnectDelay;
  }
}

process::error sidecar::sendPing() {
  sandbox::v1::Request request;
  request.set_id(nextRequestID());
  request.mutable_ping()->set_message("ping");
  return sendSandboxRequest(request);
}

process::error sidecar::sendMount(const std::string& folderName) {
  if (folderName.empty()) return process::error("invalid path");
  process::logf("sending mount request (folder={})", folderName);
  sandbox::v1::Request request;
  request.set_id(nextRequestID());
  request.mutable_mount()->set_folder_name(folderName);
  return sendSandboxRequest(request);
}

process::error sidecar::sendSandboxRequest(const sandbox::v1::Request& request) {
  return send(encodeSandboxRequest(request));
}

// Every reply to the bridge's file requests leaves here. A reply that
// cannot be encoded is replaced by an error reply with its id, so the bridge
// is never left waiting for an answer.
process::error sidecar::sendSandboxResponse(sandbox::v1::Response response) {
  auto err = send(encodedReply(std::move(response)));
  if (err) process::logf("failed to send response: {}", err.message());
  return err;
}

encoded sidecar::encodedReply(sandbox::v1::Response&& response) {
  const std::string id = response.id();
  auto message = encodeSandboxResponse(std::move(response));
  if (!message.err) return message;
  process::logf("failed to send response: {}", message.err.message());
  return encodeSandboxResponse(unencodableReply(id));
}

// Returns once the response is handed over; a failed write is logged when
// it fails.
process::error sidecar::sendTerminalResponse(const terminal::v1::Response& response,
                                             std::shared_ptr<std::atomic<std::size_t>> unwritten) {
  auto message = encodeTerminalResponse(response);
  if (message.err) return message.err;
  const auto size = message.size();
  // Within the terminal responses' own cap, waiting for it, and counted in
  // the budget of every reply and in the request's unwritten bytes until
  // the write has ended, or the connection has dropped it unwritten.
  struct counted {
    replyBudget::ticket terminal, all;
    std::shared_ptr<std::atomic<std::size_t>> unwritten;
    std::size_t size = 0;
    counted(replyBudget::ticket t, replyBudget::ticket a) : terminal(std::move(t)), all(std::move(a)) {}
    counted(const counted&) = delete;
    counted& operator=(const counted&) = delete;
    ~counted() {
      if (unwritten) *unwritten -= size;
    }
  };
  auto tickets = std::make_shared<counted>(terminalReplies_.reserve(size), replies_.hold(size));
  process::lockGuard lock(mutex_);
  if (!conn_) return process::error("not connected");
  if (unwritten) {
    *unwritten += size;
    tickets->unwritten = std::move(unwritten);
    tickets->size = size;
  }
  conn_->writeOwned(std::move(message.bytes), [tickets, size](const process::error& err) {
    if (err) process::logf("ws write failed ({} bytes): {}", size, err.message());
  });
  return {};
}

// Replies served on a worker for requests taken on arrival, handed to the
// connection in one piece.
void sidecar::deliverAnswers(std::vector<std::string> replies) {
  process::lockGuard lock(mutex_);
  if (!conn_) {
    process::logf("failed to send response: not connected ({} replies)", replies.size());
    return;
  }
  conn_->writeAnswers(std::move(replies));
}

process::error sidecar::send(const encoded& message) {
  if (message.err) return message.err;
  auto write = handOver(message);
  return awaitWritten(write, message.size());
}

// The hand-over happens under mutex_, which orders the messages; the wait
// for the result does not, so one writer's wait never holds up the next.
// The connection is kept until its write has ended.
sidecar::pendingWrite sidecar::handOver(const encoded& message) {
  const std::string_view pieces[] = {message.bytes, message.payload, message.tail};
  pendingWrite write;
  process::lockGuard lock(mutex_);
  write.conn = conn_;
  if (write.conn) write.result = write.conn->startWrite(pieces);
  return write;
}

process::error sidecar::awaitWritten(pendingWrite& write, std::size_t size) {
  auto err = write.conn ? write.result.get() : process::error("not connected");
  if (err) process::logf("ws write failed ({} bytes): {}", size, err.message());
  return err;
}

// On the connection's own thread, as messages arrive: routes a message
// there, so that a request costs no hand-over to the read loop, and a ping
// none at all. Stats are gathered and go to a worker together once the
// reading has caught up (gatheredStats). A large message is left to the
// read loop, undecoded (decoding it would hold the connection's reads and
// writes). Nothing here touches the file system.
bool sidecar::takeOnArrival(std::string_view message, std::string& reply) {
  if (message.size() > maxMessageTakenOnArrival) return false;
  bridge::v1::Envelope envelope;
  const auto decoded = decodeEnvelope(message, envelope);
  auto answer = decoded ? refuseUndecodable(message, decoded) : route(std::move(envelope), message.size());
  if (answer) {
    if (answer->err)
      process::logf("failed to send response: {}", answer->err.message());
    else
      reply = joined(std::move(*answer));
  }
  return true;
}

// A stat waits here for the others of its burst. Replies to those that
// cannot be served go back at once.
std::optional<encoded> sidecar::gatherStat(std::shared_ptr<const sandbox::v1::Request> request) {
  if (statsInFlight_.fetch_add(1) >= maxStatsInFlight) {
    --statsInFlight_;
    process::logf("request refused (id={}): {}", request->id(), requestRefused);
    return encodedReply(refusedReply(request->id()));
  }
  bool full;
  {
    process::lockGuard lock(gatherMu_);
    gathered_.push_back(std::move(request));
    full = gathered_.size() >= maxStatBatch;
  }
  if (full) gatheredStats();
  return {};
}

// The stats gathered go to one worker, which serves them one after the other
// and hands their replies to the connection in one piece.
void sidecar::gatheredStats() {
  std::vector<std::shared_ptr<const sandbox::v1::Request>> requests;
  {
    process::lockGuard lock(gatherMu_);
    requests.swap(gathered_);
  }
  if (requests.empty()) return;
  std::vector<batchRunner::item> items;
  items.reserve(requests.size());
  for (const auto& request : requests) {
    // Each holds the record: a batch that outlives the loop still has it.
    items.emplace_back([self = shared_from_this(), request] {
      auto reply = joined(encodedReply(sandbox::handleRequest(self->folder_, *request)));
      --self->statsInFlight_;
      return reply;
    });
  }
  if (stats_.submit(std::move(items))) return;
  std::vector<std::string> refused;
  for (const auto& request : requests) {
    process::logf("request refused (id={}): {}", request->id(), requestRefused);
    refused.push_back(joined(encodedReply(refusedReply(request->id()))));
    --statsInFlight_;
  }
  deliverAnswers(std::move(refused));
}

void sidecar::readLoop(const process::stopToken& stop) {
  const auto conn = [this] {
    process::lockGuard lock(mutex_);
    return conn_;
  }();
  // A quiet bridge would hold the read for ever: the stop signal ends it.
  process::stopCallback interrupt(stop, [conn] { conn->close(); });
  // Weakly: the record holds the connection.
  conn->takeOnArrival(
      [weak = weak_from_this()](std::string_view message, std::string& reply) {
        const auto self = weak.lock();
        return self && self->takeOnArrival(message, reply);
      },
      [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->gatheredStats();
      });
  // While the replies and requests in flight hold the whole budget, the
  // bridge's messages wait in the bridge.
  conn->gateReads([weak = weak_from_this()] {
    const auto self = weak.lock();
    return !self || self->replies_.admits();
  });
  std::string message;
  for (;;) {
    if (auto err = conn->read(message)) {
      process::logf("read failed: {}", err.message());
      conn->close();
      return;
    }
    bridge::v1::Envelope envelope;
    const auto decoded = decodeEnvelope(message, envelope);
    // A large message leaves a large buffer: it is given back (below) rather
    // than kept for the life of the connection.
    auto answer = decoded ? refuseUndecodable(message, decoded) : route(std::move(envelope), message.size());
    if (message.capacity() > keptReadBuffer) std::string().swap(message);
    gatheredStats();  // a stat that came this way is a burst of its own
    if (answer) (void)send(*answer);
    if (stop.stopRequested()) return;
  }
}

// A message that does not decode is logged; when it was a request whose id
// can still be read, it is answered, so the bridge is not left waiting for
// ever: a file request as one the dispatch does not serve (code 22), a
// terminal request with an "error" response.
std::optional<encoded> sidecar::refuseUndecodable(std::string_view message, const process::error& why) {
  process::logf("decode failed: {}", why.message());
  const auto request = readUndecodedRequest(message);
  if (!request.idReadable) return {};
  switch (request.kind) {
    case undecodedRequest::service::sandbox:
      return encodedReply(sandbox::errorResponse(request.id, sandbox::errInvalidPath));
    case undecodedRequest::service::terminal: {
      if (!terminal_.refuse) return {};
      const auto field = request.terminalReadable ? std::optional<std::string_view>(request.terminal) : std::nullopt;
      return encodeTerminalResponse(terminal_.refuse(field, request.id, undecodableRequest));
    }
    case undecodedRequest::service::none:
      break;
  }
  return {};
}

// Requests that touch no file are answered here; stats are gathered for a
// worker; every other request goes to its pool, holding the bytes of its
// message in the budget until it has been served.
std::optional<encoded> sidecar::route(bridge::v1::Envelope envelope, std::size_t messageBytes) {
  switch (envelope.msg_case()) {
    case bridge::v1::Envelope::kSandbox: {
      auto& inner = *envelope.mutable_sandbox();
      switch (inner.msg_case()) {
        case sandbox::v1::Envelope::kRequest:
          if (sandbox::answersAtOnce(inner.request()))
            return encodedReply(sandbox::handleRequest(folder_, inner.request()));
          if (inner.request().has_stat())
            return gatherStat(std::make_shared<const sandbox::v1::Request>(std::move(*inner.mutable_request())));
          return startRequest(std::make_shared<const sandbox::v1::Request>(std::move(*inner.mutable_request())),
                              messageBytes);
        case sandbox::v1::Envelope::kResponse:
          handleResponse(inner.response());
          return {};
        case sandbox::v1::Envelope::MSG_NOT_SET:
          process::logLine("ignoring empty sandbox message");
          return {};
      }
      return {};
    }
    case bridge::v1::Envelope::kTerminal: {
      auto& inner = *envelope.mutable_terminal();
      switch (inner.msg_case()) {
        case terminal::v1::Envelope::kRequest: {
          const auto& r = inner.request();
          process::logf("terminal request received action={} type={} mode={} terminal={} exec_dir={}",
                        process::logText(trimmed(r.action_id())), process::logText(trimmed(r.type())),
                        process::logText(trimmed(r.mode())), process::logText(trimmed(r.terminal())),
                        process::logText(trimmed(r.exec_dir())));
          return startTerminalRequest(
              std::make_shared<const terminal::v1::Request>(std::move(*inner.mutable_request())), messageBytes);
        }
        case terminal::v1::Envelope::kResponse:
          process::logLine("ignoring unexpected terminal response");
          return {};
        case terminal::v1::Envelope::MSG_NOT_SET:
          process::logLine("ignoring empty terminal message");
          return {};
      }
      return {};
    }
    case bridge::v1::Envelope::MSG_NOT_SET:
      process::logLine("ignoring unexpected bridge message");
      return {};
  }
  return {};
}

// A request that no worker can take is answered at once, so the bridge is
// never left waiting for it.
std::optional<encoded> sidecar::startRequest(std::shared_ptr<const sandbox::v1::Request> request,
                                             std::size_t messageBytes) {
  auto held = std::make_shared<replyBudget::ticket>(replies_.hold(messageBytes));
  if (filePool_.submit([self = shared_from_this(), request, held] { self->handleRequest(*request); })) return {};
  process::logf("request refused (id={}): {}", request->id(), requestRefused);
  return encodedReply(refusedReply(request->id()));
}

std::optional<encoded> sidecar::startTerminalRequest(std::shared_ptr<const terminal::v1::Request> request,
                                                     std::size_t messageBytes) {
  auto held = std::make_shared<replyBudget::ticket>(replies_.hold(messageBytes));
  if (terminalPool_.submit([self = shared_from_this(), request, held] { self->handleTerminalRequest(*request); }))
    return {};
  process::logf("terminal request refused (action={}): {}", process::logText(trimmed(request->action_id())),
                requestRefused);
  if (!terminal_.refuse) return {};
  return encodeTerminalResponse(terminal_.refuse(request->terminal(), request->action_id(), requestRefused));
}

void sidecar::handleResponse(const sandbox::v1::Response& response) {
  switch (response.payload_case()) {
    case sandbox::v1::Response::kPing:
      process::logf("pong received (id={}, message={})", response.id(), response.ping().message());
      return;
    case sandbox::v1::Response::kMount:
      process::logf("mount registered (id={}, path={})", response.id(), response.mount().mount_path());
      return;
    case sandbox::v1::Response::kError:
      process::logf("error response (id={}, code={}, message={})", response.id(), response.error().code(),
                    response.error().message());
      return;
    default:
      process::logLine("unknown response");
  }
}

// On a worker. A read or a listing counts its reply in the budget as it
// builds it (waiting while the budget is spent), until the reply has left.
void sidecar::handleRequest(const sandbox::v1::Request& request) {
  replyMemory memory(replies_);
  (void)sendSandboxResponse(sandbox::handleRequest(folder_, request, memory.growFunction()));
}

// A history view counts its reply the same way.
void sidecar::handleTerminalRequest(const terminal::v1::Request& request) {
  if (!terminal_.serve) return;
  replyMemory memory(replies_);
  auto unwritten = std::make_shared<std::atomic<std::size_t>>(0);
  terminal_.serve(
      request,
      [this, unwritten](const terminal::v1::Response& response) { return sendTerminalResponse(response, unwritten); },
      memory.growFunction(), [unwritten] { return unwritten->load(); });
}

}  // namespace bridge
