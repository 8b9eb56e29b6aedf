// The WebSocket client on Boost.Beast.
//
// Model: each connection owns an io_context run by one io thread (a plain
// std::thread made by the constructor and joined by the destructor; the
// sidecar's other threads are in docs/ARCHITECTURE.md), and every
// operation on the stream runs there: the dial's handshake chain, reads,
// writes, and the close. Callers on other threads post their operation and
// wait for its completion, so the stream is never touched by two threads.
// Beast allows one read and one write in flight at once, and answers the
// bridge's ping and close frames itself during a read. Writers hand their
// message to an outbox (in the order the sidecar's write mutex gives them)
// and wait for its result; the io thread writes the messages one after the
// other without waiting for the writers to wake in between.
//
// Writes are watched: the stream's rate policy notes the time of every byte
// the socket takes, and a write that makes no progress for the stall time
// (30 s) closes the socket, so a bridge that stops reading cannot hold the
// write, its memory and every writer behind it for ever.
//
// Reads run ahead of the reader: the io thread reads message after message
// into a queue while it holds less than readAheadBytes of buffers (at most
// a few dozen small messages; a large one is read whole, then the reading
// waits), and the reader takes them from there, so a burst of requests costs
// the reader one wake rather than one hand-over per message. A message the
// responder takes never reaches the queue: the io thread reads it, hands it
// on or answers it and writes the reply, as a plain loop of read and write
// would, and stops reading while maxUnwrittenAnswers of those replies wait
// to be written. It is offered only while the queue is empty and the reader
// is not busy with an earlier message, which keeps the messages in order.
// Once the reading has caught up with the bridge after taking messages (a
// check posted behind the next read finds that no further message came
// meanwhile), the responder is told, so that it hands what it gathered to a
// worker in one wake. Before each read the gate is asked; while it says no,
// the io thread asks again every few milliseconds instead of reading.
//
// A dial is one coroutine on the io thread. The 45 s handshake deadline and the
// stop signal both abort it the same way: they close the socket, which fails
// whatever step is in progress, and set a flag that stops the next one.
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include "bridge/connection.h"
#include "bridge/proxy.h"
#include "bridge/string_buffer.h"
#include "bridge/trust_store.h"
#include "process/error.h"
#include "process/format.h"
#include "process/mutex.h"
#include "process/wsurl.h"

namespace bridge {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

// The buffers of queued messages the io thread reads ahead; a read buffer
// holds at least 64 KiB, so this is a few dozen small messages.
constexpr std::size_t readAheadBytes = 4 << 20;
// Buffers of read messages kept to read later ones into.
constexpr std::size_t keptSpareBuffer = 1 << 20;
constexpr std::size_t maxSpareBuffers = 16;
// How often a closed gate is asked again.
constexpr std::chrono::milliseconds gatePoll{5};

std::string errorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return process::errnoText(ec.value());
  return ec.message();
}

// The parts of the bridge address a dial needs (wsurl.h owns the address).
using dialTarget = wsurl::target;

const char* environment(const char* name) { return std::getenv(name); }

// Notes when the socket last took bytes of a write. Runs on the io thread.
class writeProgressPolicy {
 public:
  std::chrono::steady_clock::time_point lastWrite() const { return lastWrite_; }
  void restart() { lastWrite_ = std::chrono::steady_clock::now(); }

 private:
  friend class beast::rate_policy_access;
  std::size_t available_read_bytes() const noexcept { return (std::numeric_limits<std::size_t>::max)(); }
  std::size_t available_write_bytes() const noexcept { return (std::numeric_limits<std::size_t>::max)(); }
  void transfer_read_bytes(std::size_t) const noexcept {}
  void transfer_write_bytes(std::size_t n) noexcept {
    if (n > 0) restart();
  }
  void on_timer() const noexcept {}

  std::chrono::steady_clock::time_point lastWrite_;
};

using plainStream = beast::basic_stream<tcp, net::any_io_executor, writeProgressPolicy>;
using tlsStream = beast::ssl_stream<plainStream>;

template <class Stream>
class wsConnection final : public connection {
 public:
  wsConnection(ssl::context* tls, std::chrono::nanoseconds writeStall)
      : work_(net::make_work_guard(ioc_)),
        ws_(makeStream(tls)),
        writeStall_(writeStall),
        watchdog_(ioc_),
        gateTimer_(ioc_),
        io_([this] { ioc_.run(); }) {}

  ~wsConnection() override {
    close();
    work_.reset();
    ioc_.stop();
    io_.join();
  }

  process::error handshake(const dialTarget& target, const std::optional<proxyEndpoint>& proxy,
                           const process::stopToken& stop);

  // Takes the next message the io thread has read ahead, waiting for one
  // when none is queued; the reader's previous buffer goes back to the io
  // thread for a later message.
  process::error read(std::string& message) override {
    process::uniqueLock lock(inMu_);
    readerBusy_ = false;
    if (!readStarted_) {
      readStarted_ = reading_ = true;
      net::post(ioc_, [this] { readNext(); });
    }
    arrived_.wait(lock, [this]() REQUIRES(inMu_) { return !inbox_.empty() || readError_; });
    if (inbox_.empty()) {
      const auto ec = *readError_;
      if (ec == websocket::error::message_too_big)
        return process::error(fmt::format("message refused: larger than {} bytes", maxInboundMessage));
      return process::error(errorText(ec));
    }
    if (message.capacity() <= keptSpareBuffer && spares_.size() < maxSpareBuffers)
      spares_.push_back(std::move(message));
    message = std::move(inbox_.front());
    inbox_.pop_front();
    readerBusy_ = true;
    inboxBytes_ -= message.capacity();
    if (!reading_ && !readError_ && inboxBytes_ < readAheadBytes) {
      reading_ = true;
      net::post(ioc_, [this] { readNext(); });
    }
    return {};
  }

  process::error writeBinary(std::string_view bytes) override {
    const std::string_view pieces[] = {bytes};
    return startWrite(pieces).get();
  }

  process::error writeBinaryPieces(std::span<const std::string_view> pieces) override {
    return startWrite(pieces).get();
  }

  std::future<process::error> startWrite(std::span<const std::string_view> pieces) override {
    auto w = std::make_unique<pendingWrite>();
    w->buffers.reserve(pieces.size());
    for (const auto piece : pieces) w->buffers.emplace_back(piece.data(), piece.size());
    auto result = std::make_shared<std::promise<process::error>>();
    auto future = result->get_future();
    w->done = [result](process::error err) { result->set_value(std::move(err)); };
    net::post(ioc_, [this, w = std::move(w)]() mutable { queueWrite(std::move(w)); });
    return future;
  }

  void writeOwned(std::string bytes, std::function<void(process::error)> done) override {
    auto w = std::make_unique<pendingWrite>();
    w->owned = std::move(bytes);
    w->buffers.emplace_back(w->owned.data(), w->owned.size());
    w->done = std::move(done);
    net::post(ioc_, [this, w = std::move(w)]() mutable { queueWrite(std::move(w)); });
  }

  // The replies go out as one hand-over: one wake of the io thread for all.
  void writeAnswers(std::vector<std::string> replies) override {
    if (replies.empty()) return;
    net::post(ioc_, [this, replies = std::move(replies)]() mutable {
      for (auto& reply : replies) {
        auto w = std::make_unique<pendingWrite>();
        w->owned = std::move(reply);
        w->buffers.emplace_back(w->owned.data(), w->owned.size());
        w->isAnswer = true;
        ++unwrittenAnswers_;
        queueWrite(std::move(w));
      }
    });
  }

  // Before the first read, whose post to the io thread publishes them.
  void takeOnArrival(responder take, std::function<void()> caughtUp) override {
    take_ = std::move(take);
    caughtUp_ = std::move(caughtUp);
  }
  void gateReads(std::function<bool()> mayRead) override { mayRead_ = std::move(mayRead); }

  void close() override {
    net::post(ioc_, [this] {
      closed_ = true;
      gateTimer_.cancel();
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

 private:
  websocket::stream<Stream> makeStream(ssl::context* tls);

  // Reads the next message, lets the responder take it if it will, else
  // queues it for the reader; goes on reading while the queue holds less
  // than readAheadBytes and fewer than maxUnwrittenAnswers answers wait, so
  // a busy bridge's messages are taken without a hand-over per message and
  // a reader or a bridge that stops stops the reading. On the io thread.
  void readNext() {
    // A closed connection reads on, to fail and tell the reader.
    if (mayRead_ && !closed_ && !mayRead_()) {
      gateTimer_.expires_after(gatePoll);
      gateTimer_.async_wait([this](error_code) { readNext(); });
      return;
    }
    {
      process::lockGuard lock(inMu_);
      // A taken message leaves its buffer here; a queued one took it.
      if (!spares_.empty() && spares_.back().capacity() > incoming_.capacity()) {
        incoming_ = std::move(spares_.back());
        spares_.pop_back();
      }
      incoming_.clear();
    }
    readBuffer_.emplace(incoming_);
    ws_.async_read(*readBuffer_, [this](error_code ec, std::size_t) {
      readBuffer_->finish();
      if (!ec && taken()) return;
      bool more = false;
      {
        process::lockGuard lock(inMu_);
        if (ec) {
          readError_ = ec;
          reading_ = false;
        } else {
          inboxBytes_ += incoming_.capacity();
          inbox_.push_back(std::move(incoming_));
          more = reading_ = inboxBytes_ < readAheadBytes;
        }
      }
      arrived_.notifyOne();
      if (more) readNext();
    });
  }

  // Offers the message just read to the responder, unless earlier ones are
  // with the reader; a reply joins the outbox, and the reading goes on
  // unless too many replies wait (then the write that brings them below the
  // limit goes on with it).
  bool taken() {
    {
      process::lockGuard lock(inMu_);
      if (!inbox_.empty() || readerBusy_) return false;
    }
    auto w = std::make_unique<pendingWrite>();
    if (!take_ || !take_(incoming_, w->owned)) return false;
    if (!w->owned.empty()) {
      w->isAnswer = true;
      w->buffers.emplace_back(w->owned.data(), w->owned.size());
      ++unwrittenAnswers_;
      queueWrite(std::move(w));
    }
    if (unwrittenAnswers_ < maxUnwrittenAnswers)
      readNext();
    else
      answersFull_ = true;
    // Posted behind the read just started: a message already at hand
    // completes that read first.
    noteTaken();
    return true;
  }

  void noteTaken() {
    ++takenCount_;
    if (!caughtUp_ || caughtUpCheck_) return;
    caughtUpCheck_ = true;
    checkedCount_ = takenCount_;
    net::post(ioc_, [this] { checkCaughtUp(); });
  }
  // Runs when the handlers ready before it have run: when a message was
  // taken meanwhile, the reading has not caught up yet and it looks again
  // after the next one.
  void checkCaughtUp() {
    if (takenCount_ != checkedCount_) {
      checkedCount_ = takenCount_;
      net::post(ioc_, [this] { checkCaughtUp(); });
      return;
    }
    caughtUpCheck_ = false;
    caughtUp_();
  }

  // A message handed over for writing: its bytes, in place or owned here,
  // and who is told the result (nobody, for the responder's replies).
  struct pendingWrite {
    std::vector<net::const_buffer> buffers;
    std::string owned;
    std::function<void(process::error)> done;
    bool isAnswer = false;  // counts in unwrittenAnswers_
  };

  void queueWrite(std::unique_ptr<pendingWrite> w) {
    outbox_.push_back(std::move(w));
    if (outbox_.size() == 1) writeNext();
  }

  // Writes the outbox's first message, then the next, back to back on the
  // io thread. A watch closes the socket once the socket has taken no byte
  // of the write for writeStall_; then this and every later write fail.
  // The watch stays armed across writes (setting a timer is a system call,
  // too many for a reply of a few dozen bytes) and lapses when it finds no
  // write in progress.
  void writeNext() {
    writing_ = true;
    stalled_ = false;
    beast::get_lowest_layer(ws_).rate_policy().restart();
    if (!watching_) armWatch(writeStall_);
    ws_.async_write(outbox_.front()->buffers, [this](error_code ec, std::size_t) {
      writing_ = false;
      auto w = std::move(outbox_.front());
      outbox_.pop_front();
      if (w->done) {
        if (stalled_)
          w->done(process::error("write made no progress for " + process::formatDuration(writeStall_)));
        else
          w->done(ec ? process::error(errorText(ec)) : process::error{});
      }
      if (!outbox_.empty()) writeNext();
      if (w->isAnswer) answerWritten();
    });
  }
  void answerWritten() {
    --unwrittenAnswers_;
    if (answersFull_ && unwrittenAnswers_ < maxUnwrittenAnswers) {
      answersFull_ = false;
      readNext();
    }
  }

  void armWatch(std::chrono::nanoseconds after) {
    watching_ = true;
    watchdog_.expires_after(after);
    watchdog_.async_wait([this](error_code ec) {
      if (ec || !writing_) {
        watching_ = false;
        return;
      }
      const auto quiet = std::chrono::steady_clock::now() - beast::get_lowest_layer(ws_).rate_policy().lastWrite();
      if (quiet < writeStall_) return armWatch(writeStall_ - quiet);
      stalled_ = true;
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

  net::awaitable<process::error> handshakeChain(dialTarget target, std::optional<proxyEndpoint> proxy);

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  websocket::stream<Stream> ws_;
  std::atomic<bool> aborted_{false};
  const std::chrono::nanoseconds writeStall_;
  // The io thread's alone:
  std::deque<std::unique_ptr<pendingWrite>> outbox_;  // the first is being written
  net::steady_timer watchdog_;
  bool writing_ = false;
  bool watching_ = false;  // the watch is armed
  bool stalled_ = false;
  std::size_t unwrittenAnswers_ = 0;        // the responder's, in outbox_
  bool answersFull_ = false;                // reading waits for them
  std::string incoming_;                    // the message being read
  std::optional<stringBuffer> readBuffer_;  // reads into incoming_
  responder take_;                          // set before the first read
  std::function<void()> caughtUp_;          // set before the first read
  std::function<bool()> mayRead_;           // set before the first read
  net::steady_timer gateTimer_;             // asks a closed gate again
  bool closed_ = false;                     // close() has run
  std::uint64_t takenCount_ = 0;            // messages the responder took
  std::uint64_t checkedCount_ = 0;          // takenCount_ when the check was posted
  bool caughtUpCheck_ = false;              // a check is posted
  // Shared by the io thread and the reader under inMu_:
  process::mutex inMu_;
  process::condition arrived_;                             // a message was queued, or reading failed
  std::deque<std::string> inbox_ GUARDED_BY(inMu_);        // read ahead, oldest first
  std::size_t inboxBytes_ GUARDED_BY(inMu_) = 0;           // capacity over inbox_
  std::vector<std::string> spares_ GUARDED_BY(inMu_);      // buffers the reader is done with
  std::optional<error_code> readError_ GUARDED_BY(inMu_);  // reading has ended
  bool readStarted_ GUARDED_BY(inMu_) = false;
  bool readerBusy_ GUARDED_BY(inMu_) = false;  // read() gave a message and has not come back
  bool reading_ GUARDED_BY(inMu_) = false;     // a read is in flight or about to start
  std::thread io_;
};

template <>
websocket::stream<plainStream> wsConnection<plainStream>::makeStream(ssl::context*) {
  return websocket::stream<plainStream>(ioc_);
}

template <>
websocket::stream<tlsStream> wsConnection<tlsStream>::makeStream(ssl::context* tls) {
  return websocket::stream<tlsStream>(ioc_, *tls);
}

template <class Stream>
net::awaitable<process::error> wsConnection<Stream>::handshakeChain(dialTarget target,
                                                                    std::optional<proxyEndpoint> proxy) {
  error_code ec;
  auto token = net::redirect_error(net::use_awaitable, ec);
  auto& tcpStream = beast::get_lowest_layer(ws_);
  const auto& dialHost = proxy ? proxy->host : target.host;
  const auto& dialPort = proxy ? proxy->port : target.port;
  const auto where = fmt::format("dial {}:{}", dialHost, dialPort);

  tcp::resolver resolver(ioc_);
  const auto endpoints = co_await resolver.async_resolve(dialHost, dialPort, token);
  if (ec) co_return process::error(where + ": " + errorText(ec));
  if (aborted_) co_return process::error(where + ": dial abandoned");
  co_await tcpStream.async_connect(endpoints, token);
  if (ec) co_return process::error(where + ": " + errorText(ec));
  tcpStream.socket().set_option(tcp::no_delay(true), ec);

  if (proxy) {
    const auto authority = target.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", target.host, target.port)
                                                                      : fmt::format("{}:{}", target.host, target.port);
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!proxy->authorization.empty()) req.set(http::field::proxy_authorization, proxy->authorization);
    co_await http::async_write(tcpStream, req, token);
    if (ec) co_return process::error("proxy CONNECT: " + errorText(ec));
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT reply has no body
    co_await http::async_read_header(tcpStream, buffer, parser, token);
    if (ec) co_return process::error("proxy CONNECT: " + errorText(ec));
    if (parser.get().result() != http::status::ok)
      co_return process::error(
          fmt::format("proxy CONNECT refused: {} {}", parser.get().result_int(), std::string(parser.get().reason())));
  }

  if constexpr (!std::is_same_v<Stream, plainStream>) {
    auto& tls = ws_.next_layer();
    boost::system::error_code addrError;
    net::ip::make_address(target.host, addrError);
    // SNI for host names only; the macro form of this call needs a C cast.
    if (addrError && !SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                               const_cast<char*>(target.host.c_str())))
      co_return process::error("tls: cannot set server name");
    tls.set_verify_callback(ssl::host_name_verification(target.host));
    co_await tls.async_handshake(ssl::stream_base::client, token);
    if (ec) co_return process::error("tls handshake: " + errorText(ec));
  }

  // A plain handshake: no subprotocol, no compression, no extra headers.
  ws_.set_option(
      websocket::stream_base::decorator([](websocket::request_type& req) { req.erase(http::field::user_agent); }));
  ws_.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  co_await ws_.async_handshake(target.hostHeader, target.resource, token);
  if (ec) co_return process::error("websocket handshake: " + errorText(ec));
  ws_.read_message_max(maxInboundMessage);
  ws_.auto_fragment(false);
  ws_.write_buffer_bytes(64 * 1024);
  ws_.binary(true);
  co_return process::error{};
}

template <class Stream>
process::error wsConnection<Stream>::handshake(const dialTarget& target, const std::optional<proxyEndpoint>& proxy,
                                               const process::stopToken& stop) {
  std::promise<process::error> result;
  std::atomic<bool> timedOut{false};
  net::steady_timer deadline(ioc_);
  auto abort = [this] {
    aborted_ = true;
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  };
  net::post(ioc_, [&] {
    deadline.expires_after(handshakeTimeout);
    deadline.async_wait([&, abort](error_code ec) {
      if (ec) return;
      timedOut = true;
      abort();
    });
    net::co_spawn(ioc_, handshakeChain(target, proxy), [&](std::exception_ptr e, process::error err) {
      deadline.cancel();
      if (e) err = process::error("dial failed");
      result.set_value(std::move(err));
    });
  });
  process::stopCallback onStop(stop, [this, abort] { net::post(ioc_, abort); });
  auto err = result.get_future().get();
  // The deadline's handler may still be queued: let it run before the timer goes.
  std::promise<void> drained;
  net::post(ioc_, [&] { drained.set_value(); });
  drained.get_future().wait();
  if (err && timedOut) return process::error("dial: handshake timed out after 45s");
  if (err && stop.stopRequested()) return process::error("dial: cancelled");
  return err;
}

class webSocketDialer final : public dialer {
 public:
  webSocketDialer(std::chrono::nanoseconds writeStall, trustLoader loadTrust)
      : tls_(ssl::context::tls_client), writeStall_(writeStall), loadTrust_(std::move(loadTrust)) {
    tls_.set_verify_mode(ssl::verify_peer);
  }

  dialResult dial(const std::string& url, const process::stopToken& stop) override {
    dialTarget target;
    if (auto err = wsurl::Parse(url, target)) return {nullptr, err};
    auto choice = proxyFor(target.secure, target.host, target.port, environment);
    if (choice.err) return {nullptr, choice.err};
    if (target.secure) {
      // The trust store is read on the first wss dial only: a ws bridge
      // never needs it, and reading a system's CA bundle costs start-up time.
      std::call_once(trustLoaded_, [this] { loadTrust_(tls_); });
      return connect<tlsStream>(target, choice.proxy, stop);
    }
    return connect<plainStream>(target, choice.proxy, stop);
  }

 private:
  template <class Stream>
  dialResult connect(const dialTarget& target, const std::optional<proxyEndpoint>& proxy,
                     const process::stopToken& stop) {
    auto conn = std::make_shared<wsConnection<Stream>>(&tls_, writeStall_);
    if (auto err = conn->handshake(target, proxy, stop)) return {nullptr, err};
    return {std::move(conn), {}};
  }

  ssl::context tls_;
  const std::chrono::nanoseconds writeStall_;
  const trustLoader loadTrust_;
  std::once_flag trustLoaded_;
};

}  // namespace

std::unique_ptr<dialer> newWebSocketDialer(std::chrono::nanoseconds writeStall, trustLoader loadTrust) {
  if (!loadTrust) loadTrust = useSystemTrustStore;
  return std::make_unique<webSocketDialer>(writeStall, std::move(loadTrust));
}

}  // namespace bridge
