// Command execution end to end: the real sidecar behind the test bridge
// runs commands in a bash session, and the time to their "finish" is
// measured.
//
//   BM_FinishLatency   a trivial command typed as soon as the last one
//                      finished: its floor is the 200 ms of quiet, counted
//                      from the shell's last output, that a command waits
//                      for (command_bench times one after a quiet shell).
//   BM_RunThroughput   seq and cat printing 100 KB, 1 MB and 10 MB, with the
//                      same command read directly from a pseudo-terminal in
//                      BM_DirectPty as the baseline.
//   BM_ChunkRender     what a run does per chunk once the raw buffer is
//   BM_ChunkDelivery   full: render 256 KiB into lines; then share them
//                      with the history, cut, build and encode the update.
//                      Beside them BM_CopyBuffer, a copy of the same buffer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "bridgekit.h"
#include "terminal/exec.h"
#include "terminal/pty.h"
#include "terminal/response.h"
#include "textproc/lines.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t lineLength = 80;

// One sidecar for the whole run, with its shared folder holding the files
// that cat prints.
struct sidecarUnderTest : bridgekit::connectedSidecar {
  sidecarUnderTest() {
    if (!start(SIDECAR_BINARY)) std::abort();
  }
  int nextId = 0;
};

sidecarUnderTest& sidecar() {
  static sidecarUnderTest s;
  return s;
}

// A file of size bytes in lines of 80 characters, made once.
std::string textFile(const std::string& dir, std::int64_t size) {
  const auto path = dir + "/text-" + std::to_string(size);
  if (std::ifstream(path).good()) return path;
  std::ofstream out(path);
  std::string line(lineLength - 1, 'x');
  line += '\n';
  for (std::int64_t written = 0; written < size; written += static_cast<std::int64_t>(line.size())) out << line;
  return path;
}

// The shell command printing about size bytes: seq (kind 0) or cat (kind 1).
std::string commandFor(int kind, std::int64_t size) {
  if (kind == 1) return "cat " + textFile(sidecar().folder.path(), size);
  // seq 1 N prints about N * (digits + 1) bytes.
  std::int64_t n = 1;
  std::int64_t bytes = 0;
  while (bytes < size) bytes += static_cast<std::int64_t>(std::to_string(++n).size() + 1);
  return "seq 1 " + std::to_string(n);
}

// Runs command and waits for its closing response, discarding updates as
// they come. Returns the number of updates.
int runToFinish(const std::string& command, const std::string& terminal, benchmark::State& state) {
  auto& s = sidecar();
  terminal::v1::Request req;
  req.set_type("command");
  req.set_terminal(terminal);
  req.set_action_id("b" + std::to_string(++s.nextId));
  req.set_command(command);
  req.set_max_token(0);
  s.bridge.send(req);
  int updates = 0;
  for (;;) {
    auto r = s.bridge.nextTerminalResponse(req.action_id(), 600s);
    if (!r) {
      state.SkipWithError("no response in time");
      return updates;
    }
    if (r->type() != "update") {
      if (r->type() != "finish") state.SkipWithError(("run ended with " + r->type() + ": " + r->result()).c_str());
      return updates;
    }
    ++updates;
  }
}

void BM_FinishLatency(benchmark::State& state) {
  runToFinish("true", "latency", state);  // the shell is started outside the measure
  for (auto _ : state) runToFinish("true", "latency", state);
}
BENCHMARK(BM_FinishLatency)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_RunThroughput(benchmark::State& state) {
  const auto kind = static_cast<int>(state.range(0));
  const auto size = state.range(1);
  const auto command = commandFor(kind, size);
  runToFinish("true", "throughput", state);
  int updates = 0;
  for (auto _ : state) updates = runToFinish(command, "throughput", state);
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["updates"] = updates;
  state.SetLabel(kind == 0 ? "seq" : "cat");
}

// The same command's output read straight from a pseudo-terminal.
void BM_DirectPty(benchmark::State& state) {
  const auto kind = static_cast<int>(state.range(0));
  const auto size = state.range(1);
  terminal::ptyCommand cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"-c", commandFor(kind, size)};
  std::string buf(1024, '\0');
  for (auto _ : state) {
    auto started = terminal::startPTY(cmd);
    if (started.err) {
      state.SkipWithError(started.err.message().c_str());
      return;
    }
    std::int64_t total = 0;
    for (;;) {
      auto r = started.handle->Read(buf);
      total += static_cast<std::int64_t>(r.n);
      if (r.eof || r.err) break;
    }
    (void)started.handle->Wait();
    (void)started.handle->Close();
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.SetLabel(kind == 0 ? "seq" : "cat");
}

void throughputSizes(benchmark::internal::Benchmark* b) {
  for (int kind : {0, 1})
    for (std::int64_t size : {100'000, 1'000'000, 10'000'000}) b->Args({kind, size});
  b->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}
BENCHMARK(BM_RunThroughput)->Apply(throughputSizes);
BENCHMARK(BM_DirectPty)->Apply(throughputSizes);

// A full raw buffer of command output as a pseudo-terminal delivers it:
// seq's short lines (kind 0) or lines of 80 characters (kind 1).
std::string fullBuffer(int kind) {
  std::string raw = "__VOREL_PROMPT__0__~$ cmd\r\n";
  const std::string longLine = std::string(lineLength - 1, 'x') + "\r\n";
  for (int i = 1; raw.size() < terminal::maxRawOutputBuffer; ++i)
    raw += kind == 0 ? std::to_string(i) + "\r\n" : longLine;
  raw.resize(terminal::maxRawOutputBuffer);
  return raw;
}

terminal::execContext chunkContext() {
  terminal::execContext ctx;
  ctx.command = "cmd";
  ctx.actualCommand = ctx.command;
  ctx.cols = 500;
  return ctx;
}

// The rendering chain alone: raw buffer to its processed lines,
// with the memory of the previous chunk as a run has it.
void BM_ChunkRender(benchmark::State& state) {
  const auto raw = fullBuffer(static_cast<int>(state.range(0)));
  auto ctx = chunkContext();
  for (auto _ : state) benchmark::DoNotOptimize(ctx.renderLines(raw).get());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(raw.size()));
  state.SetLabel(state.range(0) == 0 ? "seq" : "80 columns");
}
BENCHMARK(BM_ChunkRender)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// What a run adds per chunk once the lines exist: the history's share of
// them, the cut, the update and its encoding.
void BM_ChunkDelivery(benchmark::State& state) {
  const auto raw = fullBuffer(static_cast<int>(state.range(0)));
  auto ctx = chunkContext();
  const auto lines = ctx.renderLines(raw);
  terminal::sharedLines history;
  terminal::v1::Response update;
  std::string encoded;
  for (auto _ : state) {
    history = lines;
    const auto snapshot = textproc::linesWithinBudget(*lines, 0, "");
    update.set_type("update");
    terminal::setOutput(update, snapshot);
    update.SerializeToString(&encoded);
    benchmark::DoNotOptimize(encoded.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(raw.size()));
  state.SetLabel(state.range(0) == 0 ? "seq" : "80 columns");
}
BENCHMARK(BM_ChunkDelivery)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CopyBuffer(benchmark::State& state) {
  const auto raw = fullBuffer(1);
  for (auto _ : state) {
    std::string copy(raw);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(raw.size()));
}
BENCHMARK(BM_CopyBuffer)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
