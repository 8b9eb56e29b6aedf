// Rendering speed on 256 KiB of output of five kinds, alone and through the
// whole chain a running command applies after every chunk of output: with
// fresh memory for every call (the free functions), and as a run does it,
// with a renderer and buffers kept from one chunk to the next; and a run's
// renderings as its output grows, whole each time or from where the last
// one stopped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include <time.h>

#include "prompt_copies.h"
#include "textproc/textproc.h"

namespace {

constexpr std::size_t inputSize = 256 * 1024;

std::string logLines() {
  std::string s;
  for (unsigned k = 0; s.size() < inputSize; ++k)
    s += "2024-05-01 12:" + std::to_string(10 + k % 50) + ":07." + std::to_string(100 + k % 900) + " INFO  [worker-" +
         std::to_string(k % 8) + "] processed request id=" + std::to_string(100000 + k * 7) + " in " +
         std::to_string(k % 97) + "ms\r\n";
  return s;
}

std::string colouredListing() {
  static const std::array<const char*, 4> entries = {"\x1b[0m\x1b[01;34mnode_modules\x1b[0m",
                                                     "\x1b[01;32mbuild.sh\x1b[0m", "package.json",
                                                     "\x1b[01;31mrelease-1.4.2.tar.gz\x1b[0m"};
  std::string s;
  for (unsigned k = 0; s.size() < inputSize; ++k) {
    s += entries[k % entries.size()];
    s += (k % 4 == 3) ? "\r\n" : "  ";
  }
  return s;
}

std::string progressBars() {
  std::string s;
  for (unsigned k = 0; s.size() < inputSize; ++k) {
    const unsigned pct = k % 101;
    s += "\r\x1b[K" + std::string("downloading layer ") + std::to_string(k / 101) + " [" + std::string(pct / 4, '=') +
         ">" + std::string(25 - pct / 4, ' ') + "] " + std::to_string(pct) + "% " + std::to_string(k % 50) + ".2MB/s";
    if (pct == 100) s += "\r\n";
  }
  return s;
}

// A top-like program: clears now and then, otherwise repositions and redraws
// its 24 rows in place.
std::string fullScreen() {
  std::string s = "\x1b[?1049h\x1b[?25l";
  for (unsigned frame = 0; s.size() < inputSize; ++frame) {
    if (frame % 10 == 0) s += "\x1b[H\x1b[2J";
    s += "\x1b[1;1H\x1b[7m  PID USER      PR  NI    VIRT    RES  %CPU  COMMAND\x1b[m\x1b[K";
    for (unsigned row = 2; row <= 24; ++row) {
      s += "\x1b[" + std::to_string(row) + ";1H" + std::to_string(1000 + (row * 37 + frame) % 9000) +
           " user      20   0  " + std::to_string(100000 + frame * row) + "  " + std::to_string(frame % 100) +
           (row % 5 == 0 ? "  \x1b[1mpython3\x1b[m" : "  bash") + "\x1b[K";
    }
  }
  return s + "\x1b[?1049l";
}

// seq's output: tens of thousands of very short lines, where the cost per
// line shows.
std::string seqLines() {
  std::string s;
  for (unsigned k = 1; s.size() < inputSize; ++k) s += std::to_string(k) + "\r\n";
  return s;
}

const std::array<std::string, 5>& inputs() {
  static const std::array<std::string, 5> all = {logLines(), colouredListing(), progressBars(), fullScreen(),
                                                 seqLines()};
  return all;
}
constexpr std::array<const char*, 5> names = {"log lines", "coloured listing", "progress bars", "full screen", "seq"};

void BM_Render(benchmark::State& state) {
  const auto& input = inputs()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(textproc::processTerminalOutput(input, 500));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.SetLabel(names[static_cast<std::size_t>(state.range(0))]);
}
BENCHMARK(BM_Render)->DenseRange(0, 4);

void BM_RenderReused(benchmark::State& state) {
  const auto& input = inputs()[static_cast<std::size_t>(state.range(0))];
  textproc::screenRenderer renderer;
  std::string out;
  for (auto _ : state) {
    renderer.render(input, 500, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.SetLabel(names[static_cast<std::size_t>(state.range(0))]);
}
BENCHMARK(BM_RenderReused)->DenseRange(0, 4);

// The CPU time of the calling thread: the two ways a benchmark compares run
// in turn on one thread, and on a machine shared with other work the wall
// clock counts the time others took as well.
struct threadClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<threadClock>;
  static constexpr bool is_steady = true;
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

// The milliseconds per iteration of the whole rendering and of the other
// way, and their ratio.
void reportAgainstWhole(benchmark::State& state, threadClock::duration whole, const char* name,
                        threadClock::duration other) {
  const auto ms = [&](threadClock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["whole_ms"] = ms(whole);
  state.counters[name] = ms(other);
  state.counters["speedup"] = ms(whole) / ms(other);
  state.SetLabel(names[static_cast<std::size_t>(state.range(0))]);
}

// A run's rendering of 256 KiB of output arriving in reads of 1 KiB: the
// whole text rendered again after every read (the baseline), against the
// text rendered from where the previous rendering stopped. Both in the same
// iteration, so that the ratio compares like with like on a noisy machine.
void BM_RunRendering(benchmark::State& state) {
  using clock = threadClock;
  const auto& input = inputs()[static_cast<std::size_t>(state.range(0))];
  constexpr std::size_t chunk = 1024;
  textproc::screenRenderer whole, grown;
  std::string outWhole, outGrown;
  clock::duration wholeTime{}, grownTime{};
  for (auto _ : state) {
    for (std::size_t end = chunk; end < input.size() + chunk; end += chunk) {
      const auto text = std::string_view(input).substr(0, std::min(end, input.size()));
      const auto t0 = clock::now();
      whole.render(text, 500, outWhole);
      const auto t1 = clock::now();
      grown.renderGrown(text, 500, outGrown);
      const auto t2 = clock::now();
      wholeTime += t1 - t0;
      grownTime += t2 - t1;
      benchmark::DoNotOptimize(outWhole.data());
      benchmark::DoNotOptimize(outGrown.data());
    }
    if (outWhole != outGrown) state.SkipWithError("the growing rendering differs from the whole one");
    grown.render({}, 500, outGrown);  // the next run starts afresh
  }
  reportAgainstWhole(state, wholeTime, "grown_ms", grownTime);
}
BENCHMARK(BM_RunRendering)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// A run past its buffer's limit: 1 MiB of output in reads of 4 KiB, each
// rendering the newest 256 KiB. The whole window rendered again after every
// read (the baseline) against the rendering that continues across the cut
// at the window's front; both in the same iteration.
void BM_SlidingRendering(benchmark::State& state) {
  using clock = threadClock;
  const auto& piece = inputs()[static_cast<std::size_t>(state.range(0))];
  std::string input;
  while (input.size() < (std::size_t{1} << 20)) input += piece;
  constexpr std::size_t chunk = 4096;
  constexpr std::size_t window = 262144;
  textproc::screenRenderer whole, slid;
  std::string outWhole, outSlid;
  clock::duration wholeTime{}, slidTime{};
  for (auto _ : state) {
    std::size_t start = 0;
    slid.render({}, 500, outSlid);  // each run starts afresh
    for (std::size_t end = chunk; end < input.size() + chunk; end += chunk) {
      const auto stop = std::min(end, input.size());
      const auto from = stop > window ? stop - window : 0;
      const auto text = std::string_view(input).substr(from, stop - from);
      const auto t0 = clock::now();
      whole.render(text, 500, outWhole);
      const auto t1 = clock::now();
      slid.renderSlid(text, from - start, 500, outSlid);
      const auto t2 = clock::now();
      start = from;
      wholeTime += t1 - t0;
      slidTime += t2 - t1;
      benchmark::DoNotOptimize(outWhole.data());
      benchmark::DoNotOptimize(outSlid.data());
    }
    if (outWhole != outSlid) state.SkipWithError("the sliding rendering differs from the whole one");
  }
  reportAgainstWhole(state, wholeTime, "slid_ms", slidTime);
}
BENCHMARK(BM_SlidingRendering)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

const std::string command = "make test";
const std::string actual = "cd '/home/me/proj' && make test";

std::string commandOutput(std::size_t kind) {
  return "__VOREL_PROMPT__0__~/proj$ " + actual + "\r\n\x1b]0;make\x07" + inputs()[kind] +
         "\r\n\x1b]0;~/proj\x07__VOREL_PROMPT__0__~/proj$ ";
}

void BM_Pipeline(benchmark::State& state) {
  const std::string raw = commandOutput(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const auto rendered = textproc::processTerminalOutput(textproc::filterTerminalOutput(raw), 500);
    auto scan = textproc::stripShellPrompts(rendered, textproc::promptMarker, "", 0);
    auto text = textproc::stripInjectedEcho(scan.text, command, actual);
    text = textproc::rewritePromptLine(text, command, actual);
    text = textproc::prependPromptToCommand(text, command, actual);
    text = textproc::colorizePrompts(text);
    const auto lines = textproc::truncateLines(textproc::splitOutputLines(text), 20000, "front");
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
  state.SetLabel(names[static_cast<std::size_t>(state.range(0))]);
}
BENCHMARK(BM_Pipeline)->DenseRange(0, 4);

void BM_PipelineReused(benchmark::State& state) {
  const std::string raw = commandOutput(static_cast<std::size_t>(state.range(0)));
  textproc::screenRenderer renderer;
  std::string filtered, text, spare, exitCode;
  std::vector<std::string> lines;
  for (auto _ : state) {
    renderer.render(textproc::filterTerminalOutput(raw, filtered), 500, text);
    exitCode.clear();
    int promptCount = 0;
    textproc::stripShellPromptsInPlace(text, textproc::promptMarker, exitCode, promptCount);
    textproc::stripInjectedEchoInPlace(text, command, actual);
    textproc::rewritePromptLineInPlace(text, command, actual);
    textproc::prependPromptToCommandInPlace(text, command, actual);
    textproc::colorizePromptsInPlace(text, spare);
    textproc::splitOutputLines(text, lines);
    benchmark::DoNotOptimize(textproc::linesWithinBudget(lines, 20000, "front").data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
  state.SetLabel(names[static_cast<std::size_t>(state.range(0))]);
}
BENCHMARK(BM_PipelineReused)->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
