#include "run_keys.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>

#include "process/fatal.h"
#include "terminal_format.h"

namespace devbridge {
namespace {

using namespace std::chrono_literals;

// How long a wait for a reply goes without looking at the keyboard: the keys
// typed meanwhile are read (Ctrl-] among them) every so often.
constexpr auto replySlice = 20ms;

}  // namespace

runKeys::runKeys(session& s, std::function<std::string()> terminal) : s_(s), terminal_(std::move(terminal)) {
  auto wake = process::wakePipe::open();
  if (!wake) process::fatal("devbridge: cannot create the key reader's pipe");
  wake_ = std::move(*wake);
  if (::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
    // Every key as its bytes, Ctrl-C, Ctrl-Z and Ctrl-\ included, and no
    // echo: the program in the shell echoes. Output keeps its processing,
    // so that a line feed still starts its line at the left.
    auto raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSANOW keeps what was typed ahead: it goes to the command too.
    rawMode_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  reader_ = process::startThreadOrDie("the console's key reader", [this] {
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "devbridge: the keys typed during the run are lost: %s\n", e.what());
    }
  });
}

runKeys::~runKeys() {
  stop();
  if (rawMode_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

void runKeys::begin() {
  if (begun_.exchange(true)) return;
  wake_.post();
}

void runKeys::stop() {
  if (!reader_.joinable()) return;
  stopping_ = true;
  wake_.post();
  reader_.join();
}

std::vector<terminal::v1::Response> runKeys::takeReplies() {
  process::lockGuard lock(mu_);
  return std::exchange(replies_, {});
}

void runKeys::handOver(terminal::v1::Response reply) {
  process::lockGuard lock(mu_);
  replies_.push_back(std::move(reply));
}

std::optional<std::string> runKeys::sendSome(std::string& pending) {
  terminal::v1::Request r;
  r.set_type("command");
  r.set_terminal(terminal_());
  if (pending.front() == interruptKey) {
    r.set_mode("send_control");
    r.set_command("c");
    pending.erase(0, 1);
  } else {
    const auto end = std::min(pending.find(interruptKey), pending.size());
    r.set_mode("send_key");
    r.set_command(keyRequestText(std::string_view(pending).substr(0, end)));
    pending.erase(0, end);
  }
  auto id = s_.nextId();
  r.set_action_id(id);
  if (!s_.bridge.send(r)) return std::nullopt;
  return id;
}

void runKeys::work() {
  std::string pending;  // read, not sent yet
  std::optional<std::string> inFlight;
  auto sentAt = std::chrono::steady_clock::now();
  bool reading = true;
  bool stopping = false;
  for (;;) {
    // Keys read before the run began and not sent at its end are dropped.
    if (!inFlight && !pending.empty() && begun_) {
      inFlight = sendSome(pending);
      sentAt = std::chrono::steady_clock::now();
    }
    if (stopping && !inFlight && (pending.empty() || !begun_)) return;
    if (inFlight) {
      const auto asked = std::chrono::steady_clock::now();
      if (auto reply = s_.bridge.nextTerminalResponse(*inFlight, replySlice)) {
        handOver(std::move(*reply));
        inFlight.reset();
        continue;
      }
      // No reply will come after a stop, or from a sidecar that has gone (the
      // wait is cut short then; waitSidecarExit is not for this thread, as
      // only the console's may reap the sidecar), and the keys cannot follow.
      const auto now = std::chrono::steady_clock::now();
      if (s_.stop.stopRequested() || now - asked < replySlice || now - sentAt > replyTimeout) {
        inFlight.reset();
        pending.clear();
      }
    }
    pollfd fds[2] = {{stopping ? -1 : wake_.fd(), POLLIN, 0}, {reading && !stopping ? STDIN_FILENO : -1, POLLIN, 0}};
    if (::poll(fds, 2, inFlight ? 0 : -1) < 0) {
      if (errno == EINTR) continue;
      stopping = true;
    }
    if (fds[0].revents) {
      while (wake_.take()) {
      }
      stopping = stopping_;
    }
    if (!stopping && fds[1].revents) {
      char buf[4096];
      const auto n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        reading = false;  // the terminal has gone: the run goes on without keys
        continue;
      }
      const std::string_view got(buf, static_cast<std::size_t>(n));
      const auto detach = got.find(detachKey);
      pending.append(got.substr(0, detach));
      if (detach != std::string_view::npos) {
        // What was typed after it is dropped: it was meant for no one.
        reading = false;
        detached_ = true;
      }
    }
  }
}

}  // namespace devbridge
