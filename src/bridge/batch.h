// Requests served in batches: the connection's thread gathers the small
// requests of one burst (stats) and hands them to a worker in one wake; the
// worker serves them in order and hands all their replies back in one
// piece. So the connection's thread never touches the file system, and a
// burst costs two wakes, not two per request.
//
// A request that hangs (a file system that does not answer) must not hold
// the others of its batch: a watch looks at the running batches every
// stallTime, and when one has made no progress since its last look, it
// delivers the replies that are ready and gives the requests not started
// yet to another worker. The watch thread sleeps while no batch runs.
//
// Invariants: every item of a submitted batch runs exactly once and its
// reply is delivered exactly once (in a call of deliver with others or
// alone); items of one batch start in order.
//
// Thread safety: submit() from any thread; deliver is called on workers and
// on the watch thread, never two at once for one batch but possibly at once
// for two.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/request_pool.h"
#include "process/mutex.h"

namespace bridge {

class batchRunner {
 public:
  // One request: serves it and returns its encoded reply.
  using item = std::function<std::string()>;
  using deliverFunc = std::function<void(std::vector<std::string> replies)>;

  batchRunner(requestPool& pool, deliverFunc deliver,
              std::chrono::nanoseconds stallTime = std::chrono::milliseconds(50));
  ~batchRunner();  // ends the watch; the batches still running end on their workers
  batchRunner(const batchRunner&) = delete;
  batchRunner& operator=(const batchRunner&) = delete;

  // Runs items on a worker, in order; false when the pool takes no task
  // (nothing of the batch ran then).
  bool submit(std::vector<item> items);

 private:
  struct batch;
  struct shared;

  static void run(const std::shared_ptr<shared>& s, const std::shared_ptr<batch>& b);
  static void watch(const std::shared_ptr<shared>& s);

  std::shared_ptr<shared> shared_;
  std::thread watch_;
};

}  // namespace bridge
