// The file service through the real sidecar and the test bridge, beside the
// same work done directly on the file system in the same run:
//   - reads of a 64 MiB file (MB/s),
//   - a burst of 10,000 stat requests at concurrency 64 (requests/s and
//     latency percentiles).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bridgekit.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::int64_t fileSize = 64 << 20;
constexpr int readRounds = 10;
constexpr int statCount = 10000;
constexpr int concurrency = 64;

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

void printLatencies(const char* what, std::vector<double> micros, double wall) {
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) { return micros[static_cast<std::size_t>(p * (micros.size() - 1))]; };
  std::printf("%-28s %9.0f req/s   p50 %7.1f us   p90 %7.1f us   p99 %7.1f us   max %8.1f us\n", what,
              micros.size() / wall, pct(0.5), pct(0.9), pct(0.99), micros.back());
}

// Runs `count` calls on `concurrency` threads; returns per-call latencies and the wall time.
template <class Call>
std::pair<std::vector<double>, double> burst(Call call) {
  std::vector<double> micros(statCount);
  std::atomic<int> next{0};
  const auto start = clock_type::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < concurrency; ++t) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < statCount;) {
        const auto t0 = clock_type::now();
        call(i);
        micros[static_cast<std::size_t>(i)] = seconds(clock_type::now() - t0) * 1e6;
      }
    });
  }
  for (auto& w : workers) w.join();
  return {micros, seconds(clock_type::now() - start)};
}

}  // namespace

int main() {
  bridgekit::connectedSidecar connected;
  const auto& folder = connected.folder;
  {
    std::ofstream out(folder.file("big"), std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < fileSize / (1 << 20); ++i) out << block;
  }
  auto& bridge = connected.bridge;
  if (!connected.start(SIDECAR_BINARY)) {
    std::fprintf(stderr, "sidecar did not connect\n%s", bridge.log().c_str());
    return 1;
  }

  // Reads of the whole file.
  {
    auto start = clock_type::now();
    for (int i = 0; i < readRounds; ++i) {
      sandbox::v1::Request r;
      r.set_id("read" + std::to_string(i));
      r.mutable_read_file()->set_path("big");
      r.mutable_read_file()->set_size(fileSize);
      const auto reply = bridge.call(r, std::chrono::seconds(60));
      if (!reply || reply->read_file().data().size() != static_cast<std::size_t>(fileSize)) {
        std::fprintf(stderr, "read failed\n");
        return 1;
      }
    }
    const double viaSidecar = seconds(clock_type::now() - start);

    // The same work directly: a fresh buffer per read, as a reply needs one.
    start = clock_type::now();
    for (int i = 0; i < readRounds; ++i) {
      std::string buffer(static_cast<std::size_t>(fileSize), '\0');
      const int fd = ::open(folder.file("big").c_str(), O_RDONLY | O_CLOEXEC);
      std::int64_t done = 0;
      while (done < fileSize) {
        const auto n = ::pread(fd, buffer.data() + done, static_cast<std::size_t>(fileSize - done), done);
        if (n <= 0) break;
        done += n;
      }
      ::close(fd);
    }
    const double direct = seconds(clock_type::now() - start);
    const double mb = static_cast<double>(fileSize) * readRounds / 1e6;
    std::printf("read 64 MiB x %d   via sidecar %8.0f MB/s   direct %8.0f MB/s\n", readRounds, mb / viaSidecar,
                mb / direct);
  }

  // A burst of stat requests.
  {
    const auto [viaMicros, viaWall] = burst([&](int i) {
      sandbox::v1::Request r;
      r.set_id("stat" + std::to_string(i));
      r.mutable_stat()->set_path("big");
      if (!bridge.call(r)) std::fprintf(stderr, "stat %d unanswered\n", i);
    });
    printLatencies("stat x 10000 via sidecar", viaMicros, viaWall);
    const auto path = folder.file("big");
    const auto [directMicros, directWall] = burst([&](int) {
      struct stat st {};
      ::lstat(path.c_str(), &st);
    });
    printLatencies("stat x 10000 direct", directMicros, directWall);
  }
  bridge.stopSidecar();
  return 0;
}
