// The request path of the real sidecar against its floor, in one run:
//   - 10,000 stat requests at concurrency 64 through the test bridge,
//     answered by the sidecar and by a stand-in client that answers every
//     request at once with a canned reply, through a bridge of its own:
//     five rounds, each a burst to one then the other, so that a noisy
//     machine weighs on both alike; requests/s and latency percentiles
//     (medians of the rounds), and the sidecar's ratios to the stand-in;
//   - the sidecar's peak resident memory while 16 reads of 64 MiB are in
//     flight.
// An argument names another sidecar binary to measure (an earlier build, to
// compare before and after a change under the same load).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bridgekit.h"

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int statCount = 10000;
constexpr int concurrency = 64;
constexpr std::int64_t readSize = 64 << 20;
constexpr int reads = 16;

constexpr int rounds = 5;

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct figures {
  double perSecond = 0;
  double p50 = 0;  // microseconds
  double p99 = 0;
};

// 10,000 stat requests on 64 threads, each waiting for its reply.
figures statBurst(bridgekit::testBridge& bridge, const std::string& prefix) {
  std::vector<double> micros(statCount);
  std::atomic<int> next{0};
  const auto start = clock_type::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < concurrency; ++t) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < statCount;) {
        sandbox::v1::Request r;
        r.set_id(prefix + std::to_string(i));
        r.mutable_stat()->set_path("file");
        const auto t0 = clock_type::now();
        if (!bridge.call(r, 30s)) std::fprintf(stderr, "%s%d unanswered\n", prefix.c_str(), i);
        micros[static_cast<std::size_t>(i)] = seconds(clock_type::now() - t0) * 1e6;
      }
    });
  }
  for (auto& w : workers) w.join();
  const double wall = seconds(clock_type::now() - start);
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) { return micros[static_cast<std::size_t>(p * (micros.size() - 1))]; };
  return {statCount / wall, pct(0.5), pct(0.99)};
}

// A client that plays the sidecar's part with no work at all: it announces
// itself like the sidecar and answers each request with a canned stat reply.
class standIn {
 public:
  explicit standIn(std::uint16_t port) : thread_([this, port] { run(port); }) {}
  // The bridge must drop the connection first: that ends the read.
  ~standIn() { thread_.join(); }

 private:
  void run(std::uint16_t port) {
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::websocket::stream<beast::tcp_stream> ws(ioc);
    beast::get_lowest_layer(ws).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", "/sidecar");
    ws.binary(true);
    for (const char* id : {"1", "2"}) {
      bridge::v1::Envelope hello;
      auto* r = hello.mutable_sandbox()->mutable_request();
      r->set_id(id);
      if (id[0] == '1')
        r->mutable_ping()->set_message("ping");
      else
        r->mutable_mount()->set_folder_name("bench");
      ws.write(net::buffer(hello.SerializeAsString()));
    }
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      ws.read(buffer, ec);
      if (ec) return;
      bridge::v1::Envelope in;
      in.ParseFromArray(buffer.data().data(), static_cast<int>(buffer.size()));
      buffer.clear();
      if (!in.sandbox().has_request()) continue;
      bridge::v1::Envelope out;
      auto* reply = out.mutable_sandbox()->mutable_response();
      reply->set_id(in.sandbox().request().id());
      auto* info = reply->mutable_stat()->mutable_info();
      info->set_size(4096);
      info->set_mode(0644);
      info->set_mtime_unix(1700000000);
      ws.write(net::buffer(out.SerializeAsString()), ec);
      if (ec) return;
    }
  }

  std::thread thread_;
};

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : SIDECAR_BINARY;
  bridgekit::connectedSidecar connected;
  const auto& folder = connected.folder;
  {
    std::ofstream out(folder.file("file"), std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < readSize / (1 << 20); ++i) out << block;
  }

  bridgekit::testBridge standInBridge;
  standIn client(standInBridge.port());
  if (!standInBridge.waitConnected()) {
    std::fprintf(stderr, "the stand-in did not connect\n");
    return 1;
  }
  auto& bridge = connected.bridge;
  if (!connected.start(binary)) {
    std::fprintf(stderr, "sidecar did not connect\n%s", bridge.log().c_str());
    standInBridge.dropConnection();
    return 1;
  }
  statBurst(standInBridge, "warm");
  statBurst(bridge, "warm");
  std::vector<figures> floors;
  std::vector<figures> sidecars;
  for (int round = 0; round < rounds; ++round) {
    const auto prefix = "stat" + std::to_string(round) + "-";
    floors.push_back(statBurst(standInBridge, prefix));
    sidecars.push_back(statBurst(bridge, prefix));
  }
  standInBridge.dropConnection();  // ends the stand-in's read
  auto medians = [](const std::vector<figures>& runs) {
    std::vector<double> perSecond, p50, p99;
    for (const auto& f : runs) {
      perSecond.push_back(f.perSecond);
      p50.push_back(f.p50);
      p99.push_back(f.p99);
    }
    return figures{median(perSecond), median(p50), median(p99)};
  };
  const auto floor = medians(floors);
  const auto sidecar = medians(sidecars);

  std::printf("stat x %d at concurrency %d through the test bridge, medians of %d rounds\n", statCount, concurrency,
              rounds);
  std::printf("  stand-in  %8.0f req/s   p50 %7.1f us   p99 %7.1f us\n", floor.perSecond, floor.p50, floor.p99);
  std::printf("  sidecar   %8.0f req/s   p50 %7.1f us   p99 %7.1f us\n", sidecar.perSecond, sidecar.p50, sidecar.p99);
  std::printf("  sidecar / stand-in: throughput %.2f (goal >= 0.80), p99 %.2f (goal <= 1.50)\n",
              sidecar.perSecond / floor.perSecond, sidecar.p99 / floor.p99);

  // 16 reads of 64 MiB in flight at once.
  const pid_t pid = bridge.sidecarPid();
  const long idle = residentKiB(pid);
  std::atomic<bool> sampling{true};
  std::atomic<long> peak{idle};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), residentKiB(pid));
      std::this_thread::sleep_for(2ms);
    }
  });
  for (int i = 0; i < reads; ++i) {
    sandbox::v1::Request r;
    r.set_id("read" + std::to_string(i));
    r.mutable_read_file()->set_path("file");
    r.mutable_read_file()->set_size(readSize);
    bridge.send(r);
  }
  for (int i = 0; i < reads; ++i)
    if (!bridge.awaitResponse("read" + std::to_string(i), 120s)) std::fprintf(stderr, "read%d unanswered\n", i);
  sampling = false;
  sampler.join();
  std::printf("%d reads of 64 MiB in flight: sidecar peak RSS %.0f MiB (idle %.0f MiB; goal <= 512 MiB)\n", reads,
              peak / 1024.0, idle / 1024.0);
  bridge.stopSidecar();
  return 0;
}
