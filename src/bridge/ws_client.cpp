// The WebSocket client on Boost.Beast.
//
// Model: each connection owns an io_context run by one io thread, and every
// operation on the stream runs there: the dial's handshake chain, reads,
// writes, and the close. Callers on other threads post their operation and
// wait for its completion, so the stream is never touched by two threads.
// Beast allows one read and one write in flight at once, and answers the
// bridge's ping and close frames itself during a read; the sidecar's write
// mutex guarantees there is never more than one write.
//
// A dial is one coroutine on the io thread. The 45 s handshake deadline and the
// stop signal both abort it the same way: they close the socket, which fails
// whatever step is in progress, and set a flag that stops the next one.
#include <atomic>
#include <future>
#include <optional>
#include <thread>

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
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "bridge/connection.h"
#include "bridge/proxy.h"
#include "bridge/string_buffer.h"
#include "bridge/trust_store.h"
#include "process/error.h"
#include "process/format.h"

namespace bridge {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

std::string errorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return process::errnoText(ec.value());
  return ec.message();
}

struct dialTarget {
  bool secure = false;
  std::string host;        // without brackets
  std::string port;
  std::string hostHeader;  // host[:port] as written in the URL
  std::string resource;    // path and query
};

process::Error parseTarget(const std::string& url, dialTarget& t) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return process::Error(fmt::format("malformed url {}: {}", url, parsed.error().message()));
  // scheme_id: schemes compare without regard to case (WS:// is ws://).
  if (parsed->scheme_id() == boost::urls::scheme::ws) {
    t.secure = false;
  } else if (parsed->scheme_id() == boost::urls::scheme::wss) {
    t.secure = true;
  } else {
    return process::Error(process::quote(parsed->scheme()) +
                          " is not a WebSocket scheme: the bridge address must begin with ws:// or wss://");
  }
  t.host = parsed->host_address();
  if (t.host.empty()) return process::Error("malformed url " + url + ": no host");
  t.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                          : (t.secure ? "443" : "80");
  t.hostHeader = parsed->encoded_host_and_port();
  t.resource = parsed->encoded_resource();
  if (t.resource.empty() || t.resource.front() != '/') t.resource.insert(0, "/");
  return {};
}

const char* environment(const char* name) { return std::getenv(name); }

template <class Stream>
class wsConnection final : public connection {
 public:
  explicit wsConnection(ssl::context* tls)
      : work_(net::make_work_guard(ioc_)), ws_(makeStream(tls)), io_([this] { ioc_.run(); }) {}

  ~wsConnection() override {
    close();
    work_.reset();
    ioc_.stop();
    io_.join();
  }

  process::Error handshake(const dialTarget& target, const std::optional<proxyEndpoint>& proxy,
                           const process::StopToken& stop);

  process::Error read(std::string& message) override {
    stringBuffer buffer(message);
    const auto ec = runOnIo([&](auto done) { ws_.async_read(buffer, std::move(done)); });
    buffer.finish();
    if (ec) return process::Error(errorText(ec));
    return {};
  }

  process::Error writeBinary(std::string_view bytes) override {
    const auto ec =
        runOnIo([&](auto done) { ws_.async_write(net::buffer(bytes.data(), bytes.size()), std::move(done)); });
    if (ec) return process::Error(errorText(ec));
    return {};
  }

  void close() override {
    net::post(ioc_, [this] {
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

 private:
  websocket::stream<Stream> makeStream(ssl::context* tls);

  // Starts an operation on the io thread and waits for its completion.
  template <class Start>
  error_code runOnIo(Start start) {
    assert(std::this_thread::get_id() != io_.get_id());
    std::promise<error_code> result;
    net::post(ioc_, [&] { start([&](error_code ec, std::size_t) { result.set_value(ec); }); });
    return result.get_future().get();
  }

  net::awaitable<process::Error> handshakeChain(dialTarget target, std::optional<proxyEndpoint> proxy);

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  websocket::stream<Stream> ws_;
  std::atomic<bool> aborted_{false};
  std::thread io_;
};

template <>
websocket::stream<beast::tcp_stream> wsConnection<beast::tcp_stream>::makeStream(ssl::context*) {
  return websocket::stream<beast::tcp_stream>(ioc_);
}

template <>
websocket::stream<beast::ssl_stream<beast::tcp_stream>>
wsConnection<beast::ssl_stream<beast::tcp_stream>>::makeStream(ssl::context* tls) {
  return websocket::stream<beast::ssl_stream<beast::tcp_stream>>(ioc_, *tls);
}

template <class Stream>
net::awaitable<process::Error> wsConnection<Stream>::handshakeChain(dialTarget target,
                                                                    std::optional<proxyEndpoint> proxy) {
  error_code ec;
  auto token = net::redirect_error(net::use_awaitable, ec);
  auto& tcpStream = beast::get_lowest_layer(ws_);
  const auto& dialHost = proxy ? proxy->host : target.host;
  const auto& dialPort = proxy ? proxy->port : target.port;
  const auto where = fmt::format("dial {}:{}", dialHost, dialPort);

  tcp::resolver resolver(ioc_);
  const auto endpoints = co_await resolver.async_resolve(dialHost, dialPort, token);
  if (ec) co_return process::Error(where + ": " + errorText(ec));
  if (aborted_) co_return process::Error(where + ": dial abandoned");
  co_await tcpStream.async_connect(endpoints, token);
  if (ec) co_return process::Error(where + ": " + errorText(ec));
  tcpStream.socket().set_option(tcp::no_delay(true), ec);

  if (proxy) {
    const auto authority = target.host.find(':') != std::string::npos
                               ? fmt::format("[{}]:{}", target.host, target.port)
                               : fmt::format("{}:{}", target.host, target.port);
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!proxy->authorization.empty()) req.set(http::field::proxy_authorization, proxy->authorization);
    co_await http::async_write(tcpStream, req, token);
    if (ec) co_return process::Error("proxy CONNECT: " + errorText(ec));
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT reply has no body
    co_await http::async_read_header(tcpStream, buffer, parser, token);
    if (ec) co_return process::Error("proxy CONNECT: " + errorText(ec));
    if (parser.get().result() != http::status::ok)
      co_return process::Error(fmt::format("proxy CONNECT refused: {} {}", parser.get().result_int(),
                                           std::string(parser.get().reason())));
  }

  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    auto& tls = ws_.next_layer();
    boost::system::error_code addrError;
    net::ip::make_address(target.host, addrError);
    // SNI for host names only; the macro form of this call needs a C cast.
    if (addrError && !SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                               const_cast<char*>(target.host.c_str())))
      co_return process::Error("tls: cannot set server name");
    tls.set_verify_callback(ssl::host_name_verification(target.host));
    co_await tls.async_handshake(ssl::stream_base::client, token);
    if (ec) co_return process::Error("tls handshake: " + errorText(ec));
  }

  // A plain handshake: no subprotocol, no compression, no extra headers.
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
  ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                 false});
  co_await ws_.async_handshake(target.hostHeader, target.resource, token);
  if (ec) co_return process::Error("websocket handshake: " + errorText(ec));
  ws_.read_message_max(0);  // no limit on inbound messages
  ws_.auto_fragment(false);
  ws_.write_buffer_bytes(64 * 1024);
  ws_.binary(true);
  co_return process::Error{};
}

template <class Stream>
process::Error wsConnection<Stream>::handshake(const dialTarget& target, const std::optional<proxyEndpoint>& proxy,
                                               const process::StopToken& stop) {
  std::promise<process::Error> result;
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
    net::co_spawn(ioc_, handshakeChain(target, proxy), [&](std::exception_ptr e, process::Error err) {
      deadline.cancel();
      if (e) err = process::Error("dial failed");
      result.set_value(std::move(err));
    });
  });
  process::StopCallback onStop(stop, [this, abort] { net::post(ioc_, abort); });
  auto err = result.get_future().get();
  // The deadline's handler may still be queued: let it run before the timer goes.
  std::promise<void> drained;
  net::post(ioc_, [&] { drained.set_value(); });
  drained.get_future().wait();
  if (err && timedOut) return process::Error("dial: handshake timed out after 45s");
  if (err && stop.stopRequested()) return process::Error("dial: cancelled");
  return err;
}

class webSocketDialer final : public dialer {
 public:
  webSocketDialer() : tls_(ssl::context::tls_client) {
    useSystemTrustStore(tls_);
    tls_.set_verify_mode(ssl::verify_peer);
  }

  dialResult dial(const std::string& url, const process::StopToken& stop) override {
    dialTarget target;
    if (auto err = parseTarget(url, target)) return {nullptr, err};
    auto choice = proxyFor(target.secure, target.host, target.port, environment);
    if (choice.err) return {nullptr, choice.err};
    if (target.secure) return connect<beast::ssl_stream<beast::tcp_stream>>(target, choice.proxy, stop);
    return connect<beast::tcp_stream>(target, choice.proxy, stop);
  }

 private:
  template <class Stream>
  dialResult connect(const dialTarget& target, const std::optional<proxyEndpoint>& proxy,
                     const process::StopToken& stop) {
    auto conn = std::make_shared<wsConnection<Stream>>(&tls_);
    if (auto err = conn->handshake(target, proxy, stop)) return {nullptr, err};
    return {std::move(conn), {}};
  }

  ssl::context tls_;
};

}  // namespace

std::unique_ptr<dialer> newWebSocketDialer() { return std::make_unique<webSocketDialer>(); }

}  // namespace bridge
