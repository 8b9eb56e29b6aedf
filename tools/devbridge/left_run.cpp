#include "left_run.h"

#include <cstdio>
#include <exception>

#include "process/fatal.h"

namespace devbridge {
namespace {

using namespace std::chrono_literals;

// How long a wait for the next reply goes before it looks whether it should stop.
constexpr auto replySlice = 100ms;

}  // namespace

leftRun::leftRun(bridgekit::testBridge& bridge, process::stopToken stop, std::string id, std::string terminal,
                 terminalArgs args, std::chrono::steady_clock::time_point start,
                 std::optional<terminal::v1::Response> latest)
    : bridge_(bridge),
      stop_(std::move(stop)),
      id_(std::move(id)),
      terminal_(std::move(terminal)),
      args_(std::move(args)),
      start_(start) {
  kept_.latest = std::move(latest);
  taker_ = process::startThreadOrDie("the taker of a left run's replies", [this] {
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "devbridge: the replies of action %s are lost: %s\n", id_.c_str(), e.what());
    }
  });
}

leftRun::~leftRun() { (void)release(); }

bool leftRun::ended() const {
  process::lockGuard lock(mu_);
  return kept_.closing.has_value();
}

leftRun::replies leftRun::release() {
  released_ = true;
  if (taker_.joinable()) taker_.join();
  process::lockGuard lock(mu_);
  return std::exchange(kept_, {});
}

void leftRun::work() {
  while (!released_) {
    const auto asked = std::chrono::steady_clock::now();
    auto r = bridge_.nextTerminalResponse(id_, replySlice);
    if (!r) {
      // A wait cut short: the bridge was cancelled or the sidecar has ended,
      // and nothing more will come. (Not waitSidecarExit: only the console's
      // thread may reap the sidecar.)
      if (stop_.stopRequested() || std::chrono::steady_clock::now() - asked < replySlice) return;
      continue;
    }
    const bool closing = r->type() != "update";
    process::lockGuard lock(mu_);
    (closing ? kept_.closing : kept_.latest) = std::move(r);
    if (closing) return;
  }
}

}  // namespace devbridge
