// Inbound messages through the sidecar's read loop and dispatch, with the
// file requests served on a temporary shared folder and every reply caught
// by a fake connection. Every message that decodes to a sandbox request, and
// every one that does not decode but still shows a file request's id, must
// be answered exactly once, with its id, and soon; nothing may crash.
//
// The input is a run of messages, each a length byte and that many bytes;
// a length byte of 255 makes the rest of the input one message. At most
// eight messages count, so that eight 64 MiB reads stay within the memory
// limit. The shared folder is laid out afresh for every input, so an input
// means the same thing whenever it runs.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/sidecar.h"
#include "bridge/wire.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A reply that does not come within this time counts as lost.
constexpr auto replyLimit = 20s;
constexpr std::size_t maxMessages = 8;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bridge_envelope_fuzz: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// The bridge side of the one connection: messages go in, replies come out.
class fuzzConnection final : public bridge::connection {
 public:
  process::error read(std::string& message) override {
    std::unique_lock lock(mu_);
    reading_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !inbox_.empty(); });
    reading_ = false;
    message = std::move(inbox_.front());
    inbox_.pop_front();
    return {};
  }
  process::error writeBinary(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    written_.emplace_back(bytes);
    cv_.notify_all();
    return {};
  }
  void close() override {}

  void deliver(std::vector<std::string> messages) {
    std::lock_guard lock(mu_);
    for (auto& m : messages) inbox_.push_back(std::move(m));
    cv_.notify_all();
  }
  // Waits until the read loop has routed every message and `replies`
  // writes have come; returns what was written.
  std::vector<std::string> await(std::size_t replies) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, replyLimit, [&] { return inbox_.empty() && reading_ && written_.size() >= replies; }))
      fail("a message was not routed or a request not answered in time");
    return std::exchange(written_, {});
  }
  std::size_t writtenCount() {
    std::lock_guard lock(mu_);
    return written_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  std::vector<std::string> written_;
  bool reading_ = false;
};

// Hands out the one connection; a second dial never comes, since reads
// never fail.
class fuzzDialer final : public bridge::dialer {
 public:
  explicit fuzzDialer(std::shared_ptr<fuzzConnection> conn) : conn_(std::move(conn)) {}
  bridge::dialResult dial(const std::string&, const process::stopToken&) override {
    if (!conn_) fail("the sidecar dialled again");
    return {std::exchange(conn_, nullptr), {}};
  }

 private:
  std::shared_ptr<fuzzConnection> conn_;
};

struct harness {
  fs::path base;
  fs::path shared;
  std::shared_ptr<fuzzConnection> conn = std::make_shared<fuzzConnection>();
  fuzzDialer dialer{conn};
  std::shared_ptr<bridge::sidecar> sidecar;
  process::stopSource stop;
};

harness& theHarness() {
  static harness* h = [] {
    auto* made = new harness;
    std::string templ = (fs::temp_directory_path() / "envelope-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp");
    // The shared folder sits one level down, so that even a path that got
    // out of it would stay in our own directory.
    made->base = templ;
    made->shared = made->base / "shared";
    bridge::silenceProtobufLogging();
    bridge::sidecarEnvironment env;
    env.dial = &made->dialer;
    env.exit = [](int) { fail("the sidecar tried to exit"); };
    // Workers end as soon as the queue is empty, so that an input is done
    // when its threads are (awaitRequestThreads), not after an idle wait.
    env.filePool.idleTimeout = std::chrono::nanoseconds::zero();
    env.terminalPool.idleTimeout = std::chrono::nanoseconds::zero();
    made->sidecar = std::make_shared<bridge::sidecar>(
        bridge::sidecarConfig{made->shared.string(), "ws://fuzz", "shared", {}}, std::move(env));
    std::thread([made] { made->sidecar->runWithReconnect(made->stop.token()); }).detach();
    made->conn->await(2);  // the sidecar's own ping and mount request
    return made;
  }();
  return *h;
}

void makeWritable(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
}

// The same small tree for every input: a file, a directory with a file,
// an empty directory.
void layOut(const fs::path& shared) {
  std::error_code ec;
  fs::permissions(shared, fs::perms::owner_all, fs::perm_options::add, ec);
  makeWritable(shared);
  fs::remove_all(shared, ec);
  fs::create_directories(shared / "d", ec);
  fs::create_directories(shared / "e", ec);
  std::ofstream(shared / "f") << "0123456789";
  std::ofstream(shared / "d" / "g") << "g";
  if (ec) fail("cannot lay out the shared folder");
}

std::vector<std::string> splitMessages(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < size && out.size() < maxMessages) {
    const std::size_t len = data[i++];
    const std::size_t take = len == 255 ? size - i : std::min(len, size - i);
    out.emplace_back(reinterpret_cast<const char*>(data + i), take);
    i += take;
  }
  return out;
}

// The threads of this process, where the system tells; 0 elsewhere.
std::size_t threadCount() {
#if defined(__linux__)
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
#else
  return 0;
#endif
}

// A request's worker writes its reply, then frees what it built: the input
// is done once those workers have ended, or the leak check that follows an
// input would find their objects half-way.
void awaitRequestThreads(std::size_t before) {
  const auto deadline = std::chrono::steady_clock::now() + replyLimit;
  while (threadCount() > before) {
    if (std::chrono::steady_clock::now() > deadline) fail("a request thread did not end");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& h = theHarness();
  // A request answered twice would show up here, after its input.
  check(h.conn->writtenCount() == 0, "a reply came after its input was done");
  layOut(h.shared);

  auto messages = splitMessages(data, size);
  std::map<std::string, int> expected;  // request id -> replies still due
  std::size_t requests = 0;
  for (const auto& m : messages) {
    bridge::v1::Envelope env;
    if (bridge::decodeEnvelope(m, env)) {
      // A file request that does not decode is still answered when its id
      // can be read; a terminal one goes unanswered here (no terminal service).
      const auto undecoded = bridge::readUndecodedRequest(m);
      if (undecoded.kind == bridge::undecodedRequest::service::sandbox && undecoded.idReadable) {
        ++expected[undecoded.id];
        ++requests;
      }
      continue;
    }
    if (env.has_sandbox() && env.sandbox().has_request()) {
      ++expected[env.sandbox().request().id()];
      ++requests;
    }
  }

  const std::size_t threadsBefore = threadCount();
  h.conn->deliver(std::move(messages));
  const auto replies = h.conn->await(requests);
  awaitRequestThreads(threadsBefore);
  check(replies.size() == requests, "more replies than requests");
  for (const auto& bytes : replies) {
    bridge::v1::Envelope env;
    check(!bridge::decodeEnvelope(bytes, env), "a reply does not decode");
    check(env.has_sandbox() && env.sandbox().has_response(), "a reply is not a sandbox response");
    const auto& response = env.sandbox().response();
    check(response.payload_case() != sandbox::v1::Response::PAYLOAD_NOT_SET, "a reply has no payload");
    auto it = expected.find(response.id());
    check(it != expected.end() && it->second > 0, "a reply answers no request");
    --it->second;
  }
  return 0;
}
