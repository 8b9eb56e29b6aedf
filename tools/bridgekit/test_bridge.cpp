/*
 * Runs a WebSocket server on loopback for the sidecar, on one io thread driven by Boost.Asio
 * coroutines, and hands what arrives to test threads through queues guarded by one mutex. The
 * newest accepted connection to /sidecar becomes current and replaces any earlier one; each
 * message is parsed as an Envelope and sorted into sidecar requests, sandbox responses keyed by
 * id, terminal responses keyed by action id, or everything else in arrival order. Test threads
 * never touch sockets: they post work to the io thread and wait on a promise, or wait under the
 * mutex until their condition holds, the time-out passes or ended() says nothing more can come.
 * Outgoing messages queue per connection, with one write in flight at a time.
 */
#include "test_bridge.h"

#include "bridge/string_buffer.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace bridgekit {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// A connection's stream and its outbox, used only on the io thread; pending writes hold a
// shared_ptr to it, so it outlives a connection that has been replaced.
struct session {
  explicit session(tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::pair<std::string, bool>> outbox;  // bytes, binary
  // Sum of the sizes in outbox, including the message being written; unsentBytes reports it.
  std::size_t outboxBytes = 0;
  bool writing = false;
};

// Values sorted by key, each key with its own waiters, so that a reply wakes
// only the thread waiting for it. Every member is used with the kit's mutex held.
template <class T>
class keyedQueues {
 public:
  // One value wakes one waiter, since each value is popped by exactly one caller.
  void push(const std::string& key, T value) {
    auto& s = slots_[key];
    s.items.push_back(std::move(value));
    s.cv.notify_one();
  }
  // Waits for a value under key, until the time-out or until ended() holds.
  template <class Ended>
  std::optional<T> pop(std::unique_lock<std::mutex>& lock, const std::string& key, Millis timeout, Ended ended) {
    auto& s = slots_[key];  // map nodes stay put while others come and go
    ++s.waiters;
    s.cv.wait_for(lock, timeout, [&] { return !s.items.empty() || ended(); });
    // The wait may end on the time-out or on ended() with nothing queued, so the queue is checked
    // again here.
    const bool ready = !s.items.empty();
    --s.waiters;
    std::optional<T> value;
    if (ready) {
      value = std::move(s.items.front());
      s.items.pop_front();
    }
    // A slot goes only when it is empty and nobody waits on it, so the map does not keep one entry
    // per id ever asked for; with two threads waiting on "a" and one value arriving, waiters drops
    // to 1 and the slot stays.
    if (s.items.empty() && s.waiters == 0) slots_.erase(key);
    return value;
  }
  // Wakes every waiter to test its end condition again.
  void wakeAll() {
    for (auto& [key, s] : slots_) s.cv.notify_all();
  }

 private:
  struct slot {
    std::deque<T> items;
    std::condition_variable cv;
    int waiters = 0;
  };
  std::map<std::string, slot> slots_;
};

}  // namespace

// Fields marked io thread only are touched just by the io thread; the rest from mu down are read
// and written under mu.
struct testBridge::impl {
  explicit impl(bridgeOptions o) : options(std::move(o)), acceptor(ioc) {}

  bridgeOptions options;
  net::io_context ioc;
  tcp::acceptor acceptor;
  error_code listenError;
  std::thread io;
  std::shared_ptr<session> current;  // io thread only
  bool readingPaused = false;        // io thread only
  bool refusing = false;             // io thread only
  // Set to never expire while reading is paused; pauseReading(false) cancels it to wake the read
  // loop.
  net::steady_timer readingResumed{ioc};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Counts every accepted WebSocket, replaced ones included.
  int connections = 0;
  bool currentOpen = false;
  // Requests received on the current connection since it opened; waitConnected compares it with
  // its announced argument.
  int announcedOnCurrent = 0;
  keyedQueues<sandbox::v1::Response> replies;
  std::size_t repliesReceived = 0;
  std::deque<sandbox::v1::Request> sidecarRequests;
  keyedQueues<terminal::v1::Response> terminalResponses;
  std::deque<bridge::v1::Envelope> others;
  bool cancelled = false;

  // Last, so that its log reader, which wakes the waiters above, ends first.
  sidecarChild child;

  net::awaitable<void> acceptLoop();
  net::awaitable<void> serve(tcp::socket socket);
  void inbound(const std::shared_ptr<session>& s, const std::string& bytes);
  void enqueue(const std::shared_ptr<session>& s, std::string bytes, bool binary);
  void flush(const std::shared_ptr<session>& s);

  // Under mu: after ended() may have changed, every waiter tests it again.
  void wakeWaiters() {
    cv.notify_all();
    replies.wakeAll();
    terminalResponses.wakeAll();
  }

  // Under mu: nothing more can come for a waiter. The connection must be
  // gone too, so that what the sidecar sent just before exiting is in.
  bool ended() const { return cancelled || (child.logEnded() && !currentOpen); }

  // Waits under mu until pred holds, the time-out passes or nothing more
  // can come; returns pred.
  template <class Pred>
  bool waitFor(std::unique_lock<std::mutex>& lock, Millis timeout, Pred pred) const {
    // ended() ends the wait early, but the result is pred() alone, so a wait cut short by the
    // sidecar's exit reports false unless the condition also holds.
    cv.wait_for(lock, timeout, [&] { return pred() || ended(); });
    return pred();
  }
  template <class Pred>
  bool waitFor(Millis timeout, Pred pred) const {
    std::unique_lock lock(mu);
    return waitFor(lock, timeout, pred);
  }
  // Pops the front of a queue, waiting for one as waitFor does.
  template <class T>
  std::optional<T> popFront(std::deque<T>& queue, Millis timeout) {
    std::unique_lock lock(mu);
    if (!waitFor(lock, timeout, [&] { return !queue.empty(); })) return std::nullopt;
    auto front = std::move(queue.front());
    queue.pop_front();
    return front;
  }
};

// Ends when an accept fails, as it does once the destructor closes the acceptor. While refusing, a
// connection is accepted and closed at once, so the sidecar sees it fail after connecting.
net::awaitable<void> testBridge::impl::acceptLoop() {
  for (;;) {
    error_code ec;
    auto socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    if (refusing) {
      socket.close(ec);
      continue;
    }
    net::co_spawn(ioc, serve(std::move(socket)), net::detached);
  }
}

net::awaitable<void> testBridge::impl::serve(tcp::socket socket) {
  error_code ec;
  auto token = net::redirect_error(net::use_awaitable, ec);
  socket.set_option(tcp::no_delay(true), ec);
  auto s = std::make_shared<session>(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  // A plain HTTP request comes first; anything but an upgrade to /sidecar gets a 404 and the
  // connection ends.
  co_await http::async_read(s->ws.next_layer(), buffer, req, token);
  if (ec) co_return;
  if (!websocket::is_upgrade(req) || req.target() != "/sidecar") {
    http::response<http::string_body> res{http::status::not_found, req.version()};
    res.body() = "not found";
    res.prepare_payload();
    co_await http::async_write(s->ws.next_layer(), res, token);
    co_return;
  }
  co_await s->ws.async_accept(req, token);
  if (ec) co_return;
  // Zero lifts the limit on a message's size; without auto-fragmenting, each message goes out as a
  // single frame.
  s->ws.read_message_max(0);
  s->ws.auto_fragment(false);

  // Closing the earlier socket makes its read fail; since current no longer points to it, its loop
  // leaves currentOpen alone.
  if (current) {
    error_code ignored;
    beast::get_lowest_layer(current->ws).socket().close(ignored);
  }
  current = s;
  {
    std::lock_guard lock(mu);
    ++connections;
    currentOpen = true;
    announcedOnCurrent = 0;
  }
  cv.notify_all();

  for (;;) {
    // While paused, nothing is read, so the sidecar's writes back up in the socket; a loop,
    // because reading may be paused again before this coroutine resumes.
    while (readingPaused) {
      readingResumed.expires_at(net::steady_timer::time_point::max());
      error_code ignored;
      co_await readingResumed.async_wait(net::redirect_error(net::use_awaitable, ignored));
    }
    std::string message;
    bridge::stringBuffer incoming(message);
    co_await s->ws.async_read(incoming, token);
    incoming.finish();
    if (ec) break;
    inbound(s, message);
  }
  // Only the current connection marks the bridge disconnected; a replaced one ends quietly.
  if (current == s) {
    current.reset();
    std::lock_guard lock(mu);
    currentOpen = false;
    wakeWaiters();
  }
  cv.notify_all();
}

void testBridge::impl::inbound(const std::shared_ptr<session>& s, const std::string& bytes) {
  bridge::v1::Envelope env;
  // An envelope that fails to parse still goes to others, holding whatever the parse left in it.
  if (!env.ParseFromString(bytes)) {
    std::lock_guard lock(mu);
    others.push_back(std::move(env));
  } else if (env.has_sandbox() && env.sandbox().has_request()) {
    const auto& req = env.sandbox().request();
    // Announcements are answered with the request's id, "pong" for a ping and the configured mount
    // path for a mount, queued before the request is recorded for the test.
    if (options.answerAnnouncements) {
      bridge::v1::Envelope reply;
      auto* r = reply.mutable_sandbox()->mutable_response();
      r->set_id(req.id());
      if (req.has_ping()) r->mutable_ping()->set_message("pong");
      if (req.has_mount()) r->mutable_mount()->set_mount_path(options.mountPath);
      enqueue(s, reply.SerializeAsString(), true);
    }
    std::lock_guard lock(mu);
    sidecarRequests.push_back(req);
    // A request from a connection already replaced is recorded but not counted as an announcement.
    if (s == current) ++announcedOnCurrent;
  } else if (env.has_sandbox() && env.sandbox().has_response()) {
    auto& r = *env.mutable_sandbox()->mutable_response();
    std::lock_guard lock(mu);
    const auto id = r.id();
    replies.push(id, std::move(r));
    ++repliesReceived;
    // Returning skips the notify_all below.
    return;  // the waiter was woken by its own queue
  } else if (env.has_terminal() && env.terminal().has_response()) {
    auto& r = *env.mutable_terminal()->mutable_response();
    std::lock_guard lock(mu);
    const auto id = r.action_id();
    terminalResponses.push(id, std::move(r));
    return;
  } else {
    std::lock_guard lock(mu);
    others.push_back(std::move(env));
  }
  cv.notify_all();
}

// Io thread only; a flush is started only when no write is in flight, since flush continues itself
// until the outbox is empty.
void testBridge::impl::enqueue(const std::shared_ptr<session>& s, std::string bytes, bool binary) {
  s->outboxBytes += bytes.size();
  s->outbox.emplace_back(std::move(bytes), binary);
  if (!s->writing) flush(s);
}

// One write in flight per connection; the outbox keeps the rest in order.
void testBridge::impl::flush(const std::shared_ptr<session>& s) {
  if (s->outbox.empty()) {
    s->writing = false;
    return;
  }
  s->writing = true;
  auto& [bytes, binary] = s->outbox.front();
  s->ws.binary(binary);
  // The message stays at the front of the deque until this handler runs, and appending to a deque
  // keeps references valid, so bytes outlives the write; capturing s keeps the session alive too.
  s->ws.async_write(net::buffer(bytes), [this, s](error_code ec, std::size_t) {
    s->outboxBytes -= s->outbox.front().first.size();
    s->outbox.pop_front();
    // After a failed write everything still queued is dropped, and nothing more is sent on this
    // connection until a new enqueue.
    if (ec) {
      s->outbox.clear();
      s->outboxBytes = 0;
      s->writing = false;
      return;
    }
    flush(s);
  });
}

testBridge::testBridge(bridgeOptions options) : impl_(std::make_unique<impl>(std::move(options))) {
  auto& i = *impl_;
  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), i.options.port);
  error_code& ec = i.listenError;
  // Each step runs only if the one before left ec clear; the accept loop starts only when all four
  // succeed, and listenError keeps the failure. Port 0 lets the system choose, and port() reads
  // back the one chosen.
  if (!i.acceptor.open(endpoint.protocol(), ec) && !i.acceptor.set_option(tcp::acceptor::reuse_address(true), ec) &&
      !i.acceptor.bind(endpoint, ec) && !i.acceptor.listen(net::socket_base::max_listen_connections, ec))
    net::co_spawn(i.ioc, i.acceptLoop(), net::detached);
  i.io = std::thread([&i] { i.ioc.run(); });
}

testBridge::~testBridge() {
  auto& i = *impl_;
  // The child is stopped first, while the io thread still runs, so its last messages and the
  // closing of its connection are handled.
  if (i.child.running()) i.child.stop(5s);
  net::post(i.ioc, [&i] {
    error_code ignored;
    i.acceptor.close(ignored);
    if (i.current) beast::get_lowest_layer(i.current->ws).socket().close(ignored);
  });
  i.ioc.stop();
  i.io.join();
}

std::error_code testBridge::listenError() const { return impl_->listenError; }

std::uint16_t testBridge::port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

std::string testBridge::url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/sidecar"; }

bool testBridge::startSidecar(const sidecarLaunch& launch) {
  auto& i = *impl_;
  // Every piece of log output wakes all waiters, so waitForLog and the ended() test are checked as
  // the log grows and once it ends.
  return i.child.start(launch, url(), [&i] {
    std::lock_guard lock(i.mu);
    i.wakeWaiters();
  });
}

pid_t testBridge::sidecarPid() const { return impl_->child.pid(); }

std::string testBridge::logDir() const { return impl_->child.logDir(); }

std::optional<int> testBridge::waitSidecarExit(Millis timeout) { return impl_->child.waitExit(timeout); }

std::optional<int> testBridge::stopSidecar(Millis timeout) { return impl_->child.stop(timeout); }

std::string testBridge::log() const { return impl_->child.log(); }

bool testBridge::waitForLog(const std::string& needle, Millis timeout) const {
  return impl_->waitFor(timeout, [&] { return impl_->child.logHas(needle); });
}

std::size_t testBridge::countInLog(const std::string& needle) const { return impl_->child.countInLog(needle); }

// With announced at 1, returns once the current connection is open and the sidecar has sent at
// least one request on it.
bool testBridge::waitConnected(Millis timeout, int announced) {
  return impl_->waitFor(timeout, [&] { return impl_->currentOpen && impl_->announcedOnCurrent >= announced; });
}

int testBridge::connectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

// Blocks until the io thread has closed the connection. The state is reset here because the read
// loop, no longer seeing its session as current, will not reset it.
void testBridge::dropConnection() {
  auto& i = *impl_;
  std::promise<void> done;
  net::post(i.ioc, [&] {
    if (i.current) {
      error_code ignored;
      beast::get_lowest_layer(i.current->ws).socket().close(ignored);
      i.current.reset();
      // Gone from now on, so that a wait for the next connection waits.
      std::lock_guard lock(i.mu);
      i.currentOpen = false;
      i.announcedOnCurrent = 0;
      i.wakeWaiters();
    }
    done.set_value();
  });
  done.get_future().wait();
}

// Returns true once the message is queued, not once it is written; false when no connection is
// open.
bool testBridge::sendRaw(std::string bytes, bool binary) {
  auto& i = *impl_;
  std::promise<bool> queued;
  net::post(i.ioc, [&] {
    if (!i.current) return queued.set_value(false);
    i.enqueue(i.current, std::move(bytes), binary);
    queued.set_value(true);
  });
  return queued.get_future().get();
}

std::size_t testBridge::unsentBytes() {
  auto& i = *impl_;
  std::promise<std::size_t> bytes;
  net::post(i.ioc, [&] { bytes.set_value(i.current ? i.current->outboxBytes : 0); });
  return bytes.get_future().get();
}

// Writes a frame header claiming declared bytes, then payload, straight to the socket past Beast;
// the length is big-endian, the shift of 56 giving the top byte. Declaring 1,000,000 bytes and
// sending 10 leaves the sidecar waiting for the rest.
bool testBridge::sendFrameStart(std::uint64_t declared, std::string payload) {
  auto& i = *impl_;
  std::string frame{'\x82', '\x7f'};  // final binary frame, unmasked, 64-bit length
  for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((declared >> shift) & 0xff);
  frame += payload;
  std::promise<bool> written;
  net::post(i.ioc, [&] {
    if (!i.current) return written.set_value(false);
    error_code ec;
    net::write(beast::get_lowest_layer(i.current->ws).socket(), net::buffer(frame), ec);
    written.set_value(!ec);
  });
  return written.get_future().get();
}

// Does not wait for the io thread to apply the change.
void testBridge::pauseReading(bool paused) {
  auto& i = *impl_;
  net::post(i.ioc, [&i, paused] {
    i.readingPaused = paused;
    if (!paused) i.readingResumed.cancel();
  });
}

// Waits, so that once it returns every later accept follows the new setting.
void testBridge::refuseConnections(bool refusing) {
  auto& i = *impl_;
  std::promise<void> set;
  net::post(i.ioc, [&i, &set, refusing] {
    i.refusing = refusing;
    set.set_value();
  });
  set.get_future().wait();
}

bool testBridge::sendEnvelope(const bridge::v1::Envelope& envelope) {
  return sendRaw(envelope.SerializeAsString(), true);
}

bool testBridge::send(const sandbox::v1::Request& request) {
  bridge::v1::Envelope env;
  *env.mutable_sandbox()->mutable_request() = request;
  return sendEnvelope(env);
}

std::optional<sandbox::v1::Response> testBridge::awaitResponse(const std::string& id, Millis timeout) {
  auto& i = *impl_;
  std::unique_lock lock(i.mu);
  return i.replies.pop(lock, id, timeout, [&] { return i.ended(); });
}

std::optional<sandbox::v1::Response> testBridge::call(const sandbox::v1::Request& request, Millis timeout) {
  if (!send(request)) return std::nullopt;
  return awaitResponse(request.id(), timeout);
}

std::optional<sandbox::v1::Request> testBridge::nextSidecarRequest(Millis timeout) {
  return impl_->popFront(impl_->sidecarRequests, timeout);
}

std::size_t testBridge::responsesReceived() const {
  std::lock_guard lock(impl_->mu);
  return impl_->repliesReceived;
}

bool testBridge::send(const terminal::v1::Request& request) {
  bridge::v1::Envelope env;
  *env.mutable_terminal()->mutable_request() = request;
  return sendEnvelope(env);
}

std::optional<terminal::v1::Response> testBridge::nextTerminalResponse(const std::string& actionId, Millis timeout) {
  auto& i = *impl_;
  std::unique_lock lock(i.mu);
  return i.terminalResponses.pop(lock, actionId, timeout, [&] { return i.ended(); });
}

// Each wait gets the time left until the deadline, clamped at zero; collecting stops at the first
// response whose type is not "update", or with what has come so far on a time-out or end.
std::vector<terminal::v1::Response> testBridge::collectUntilFinal(const std::string& actionId, Millis timeout) {
  std::vector<terminal::v1::Response> out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    auto r = nextTerminalResponse(actionId, std::max(left, Millis(0)));
    if (!r) return out;
    out.push_back(*r);
    if (r->type() != "update") return out;
  }
}

std::optional<bridge::v1::Envelope> testBridge::nextOtherEnvelope(Millis timeout) {
  return impl_->popFront(impl_->others, timeout);
}

// Ends every current and later wait at once; nothing here clears it again.
void testBridge::cancel() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->cancelled = true;
    impl_->wakeWaiters();
  }
}

}  // namespace bridgekit
