// The sidecar's peak resident memory under what a bridge may ask all at
// once, each case on a fresh sidecar:
//   - 32 listings of a folder of 200,000 files;
//   - 32 views of a history of about 50 MB (runs of seq, 40,000 lines each);
//   - 100 writes of 64 MiB to a file system that takes no write until it is
//     released (FUSE; skipped when it cannot be mounted), sent as fast as
//     the sidecar reads them, released once it has stopped reading.
// Every reply is awaited. The goal is a peak under 1 GiB in every case.
// An argument names another sidecar binary to measure (an earlier build).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "bridgekit.h"
#include "hanging_fs.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The highest resident size of pid while it lives.
class peakSampler {
 public:
  explicit peakSampler(pid_t pid)
      : thread_([this, pid] {
          while (!done_) {
            peak_ = std::max(peak_.load(), residentKiB(pid));
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  long stop() {
    done_ = true;
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

struct outcome {
  long peakKiB = 0;
  int unanswered = 0;
  double seconds = 0;
};

// Starts a sidecar on a fresh folder, lets prepare fill it, then samples its
// memory while load runs.
outcome measure(const std::string& binary, const std::function<bool(bridgekit::connectedSidecar&)>& prepare,
                const std::function<int(bridgekit::connectedSidecar&)>& load) {
  bridgekit::connectedSidecar s;
  if (!s.start(binary)) {
    std::fprintf(stderr, "sidecar did not connect\n%s", s.bridge.log().c_str());
    return {-1, 0, 0};
  }
  if (!prepare(s)) return {-1, 0, 0};
  peakSampler rss(s.bridge.sidecarPid());
  const auto start = clock_type::now();
  const int unanswered = load(s);
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  const long peak = rss.stop();
  s.bridge.stopSidecar();
  return {peak, unanswered, seconds};
}

int awaitAll(bridgekit::testBridge& bridge, const std::string& prefix, int n) {
  int unanswered = 0;
  for (int i = 0; i < n; ++i) unanswered += !bridge.awaitResponse(prefix + std::to_string(i), 600s);
  return unanswered;
}

outcome listings(const std::string& binary) {
  return measure(
      binary,
      [](bridgekit::connectedSidecar& s) {
        std::filesystem::create_directory(s.folder.file("big"));
        for (int i = 0; i < 200000; ++i) {
          const auto path = s.folder.file("big/file-with-a-name-of-some-length-" + std::to_string(i));
          ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        }
        return true;
      },
      [](bridgekit::connectedSidecar& s) {
        for (int i = 0; i < 32; ++i) {
          sandbox::v1::Request r;
          r.set_id("ls" + std::to_string(i));
          r.mutable_read_dir()->set_path("big");
          s.bridge.send(r);
        }
        return awaitAll(s.bridge, "ls", 32);
      });
}

outcome views(const std::string& binary) {
  return measure(
      binary,
      [](bridgekit::connectedSidecar& s) {
        for (int run = 0; run < 34; ++run) {
          terminal::v1::Request r;
          r.set_type("command");
          r.set_action_id("run" + std::to_string(run));
          r.set_command("seq " + std::to_string(run * 40000 + 1) + " " + std::to_string(run * 40000 + 40000));
          r.set_max_token(10);  // the history keeps every line; the updates need not carry them
          s.bridge.send(r);
          const auto rs = s.bridge.collectUntilFinal(r.action_id(), 120s);
          if (rs.empty() || rs.back().type() != "finish") {
            std::fprintf(stderr, "run %d did not finish\n", run);
            return false;
          }
        }
        return true;
      },
      [](bridgekit::connectedSidecar& s) {
        for (int i = 0; i < 32; ++i) {
          terminal::v1::Request r;
          r.set_type("view");
          r.set_action_id("view" + std::to_string(i));
          s.bridge.send(r);
        }
        int unanswered = 0;
        for (int i = 0; i < 32; ++i) unanswered += !s.bridge.nextTerminalResponse("view" + std::to_string(i), 600s);
        return unanswered;
      });
}

outcome writes(const std::string& binary, std::string& skipped) {
  bridgekit::hangingFs slow;
  return measure(
      binary,
      [&](bridgekit::connectedSidecar& s) {
        std::filesystem::create_directory(s.folder.file("slow"));
        skipped = slow.mount(s.folder.file("slow"));
        return skipped.empty();
      },
      [&](bridgekit::connectedSidecar& s) {
        constexpr std::size_t size = std::size_t{64} << 20;
        bridge::v1::Envelope env;
        auto* r = env.mutable_sandbox()->mutable_request();
        r->mutable_write_file()->set_path("slow/sink");
        r->mutable_write_file()->set_data(std::string(size, 'w'));
        // As fast as the sidecar reads: at most two messages wait in the bridge.
        auto stalledSince = clock_type::now();
        std::size_t lastUnsent = 0;
        bool released = false;
        for (int i = 0; i < 100; ++i) {
          r->set_id("w" + std::to_string(i));
          s.bridge.sendEnvelope(env);
          for (std::size_t unsent; (unsent = s.bridge.unsentBytes()) > 2 * size;) {
            if (unsent != lastUnsent) stalledSince = clock_type::now();
            lastUnsent = unsent;
            if (!released && clock_type::now() - stalledSince > 5s) {
              slow.release();  // the sidecar has stopped reading: let the writes go
              released = true;
            }
            std::this_thread::sleep_for(10ms);
          }
        }
        slow.release();
        return awaitAll(s.bridge, "w", 100);
      });
}

void print(const char* what, const outcome& o) {
  if (o.peakKiB < 0) return;
  std::printf("  %-46s peak RSS %6.0f MiB  (%d unanswered, %.0f s)\n", what, o.peakKiB / 1024.0, o.unanswered,
              o.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : SIDECAR_BINARY;
  std::printf("peak resident memory of the sidecar, goal < 1024 MiB in each case\n");
  print("32 listings of 200,000 files", listings(binary));
  print("32 views of a 50 MB history", views(binary));
  std::string skipped;
  const auto w = writes(binary, skipped);
  if (!skipped.empty()) std::printf("  100 writes of 64 MiB: skipped (%s)\n", skipped.c_str());
  print("100 writes of 64 MiB to a file system that waits", w);
  return 0;
}
