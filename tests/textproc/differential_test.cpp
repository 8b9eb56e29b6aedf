// The fast forms of the rendering chain against the plain ones of
// reference.h, on generated text: the renderer (with its scans eight bytes
// at a time, reused from one text to the next), the prompt steps in place
// with their shortcuts for lines they leave alone, and the reused line list.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "prompt_copies.h"
#include "reference.h"
#include "textproc/escape.h"
#include "textproc/filters.h"
#include "textproc/lines.h"
#include "textproc/prompt.h"
#include "textproc/screen.h"

namespace textproc {
namespace {

// Texts for the screen: runs of printable ASCII of every length (so that
// each kind of byte lands at every offset of an eight-byte word), control
// characters, any single byte, multi-byte and blank characters, CSI
// sequences with small counts, other escape sequences, commands and strings.
class screenText {
 public:
  explicit screenText(unsigned seed) : rng_(seed) {}

  std::string next() {
    std::string s;
    const int tokens = pick(40) + 1;
    for (int t = 0; t < tokens; ++t) s += token();
    return s;
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

 private:
  std::string token() {
    static const std::array<const char*, 35> controls = {"\n",
                                                         "\r\n",
                                                         "\r",
                                                         "\b",
                                                         "\t",
                                                         "\x7f",
                                                         "\x07",
                                                         "\x1b",
                                                         "\x1b[",
                                                         "\x1b[12",
                                                         "\x1b]0;title\x07",
                                                         "  ",
                                                         "\n\n",
                                                         "\r\r",
                                                         "\x1b"
                                                         "7",
                                                         "\x1b"
                                                         "8",
                                                         "\x1b(B",
                                                         "\x1b=",
                                                         "\x1b"
                                                         "D",
                                                         "\x1b"
                                                         "E",
                                                         "\x1b"
                                                         "M",
                                                         "\x1b(",
                                                         "\x1bP+q\x1b\\",
                                                         "\x1b]2;t\x1b\\",
                                                         "\x1b]0;",
                                                         "\x1b_x",
                                                         "\x1b\x1b]",
                                                         "\x18",
                                                         "\x1a",
                                                         "\x18\x1b\\",
                                                         "\x1b\\",
                                                         "\x1b^p\x07",
                                                         "\x1bXs",
                                                         "\x1b[1\x1a",
                                                         "\x1b#\x18"};
    static const std::array<const char*, 7> chars = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe3\x80\x80",
                                                     "\xc2\xa0", "\xc2\x85",     "\xed\xa0\x80"};
    static const std::array<const char*, 24> params = {"",      "0",       "1",   "2",     "3",
                                                       "5",     "-1",      "+2",  "2;3",   ";4",
                                                       "1;2;3", "?25",     "x\n", "1\xff", "99999999999999999999",
                                                       ">4;2",  "=1",      "1 ",  "?1049", "?47",
                                                       "?1047", "?1;1049", "2;5", "0;3"};
    static const std::string finals = "ABCDGHfdJKmhlrsu@LMPST";
    static const std::array<const char*, 10> alternates = {
        "\x1b[?1049h", "\x1b[?1049l",          "\x1b[?47h",           "\x1b[?1047l",      "\x1b[2;4r",
        "\x1b[r",      "\x1b[1;3r\x1b[3H\n\n", "\x1b[5;6H\x1bM\x1bM", "\x1b[24;1H\n\n\n", "\x1b[2S"};
    switch (pick(7)) {
      case 0:
      case 1: {
        std::string run;
        for (int n = pick(40); n > 0; --n) run += static_cast<char>(0x20 + pick(0x5f));
        return run;
      }
      case 2:
        return controls[static_cast<std::size_t>(pick(controls.size()))];
      case 3:
        return std::string(1, static_cast<char>(pick(256)));
      case 4:
        return chars[static_cast<std::size_t>(pick(chars.size()))];
      case 5:  // the screens and scroll regions, which the other sequences then act in
        return alternates[static_cast<std::size_t>(pick(alternates.size()))];
      default:
        return std::string("\x1b[") + params[static_cast<std::size_t>(pick(params.size()))] +
               finals[static_cast<std::size_t>(pick(static_cast<int>(finals.size())))];
    }
  }

  std::mt19937 rng_;
};

constexpr std::array<int, 8> widths = {-1, 0, 1, 2, 3, 7, 80, 500};
// Screen heights: small ones scroll (and fill scroll regions) often.
constexpr std::array<int, 5> heights = {1, 2, 4, 7, 24};

TEST(RenderDifferential, MatchesThePlainScreenOnGeneratedText) {
  screenText gen(1);
  screenRenderer reused;
  std::string out;
  for (int i = 0; i < 4000; ++i) {
    const auto text = gen.next();
    const int cols = widths[static_cast<std::size_t>(gen.pick(widths.size()))];
    const int rows = heights[static_cast<std::size_t>(gen.pick(heights.size()))];
    const auto expected = reference::processTerminalOutput(text, cols, rows);
    ASSERT_EQ(processTerminalOutput(text, cols, rows), expected) << "text #" << i << " size " << cols << "x" << rows;
    reused.render(text, cols, out, rows);
    ASSERT_EQ(out, expected) << "reused, text #" << i << " size " << cols << "x" << rows;
  }
}

// Long outputs, whose history the screen keeps as its rendering only once
// enough of it has gathered, render as the plain screen renders them,
// whole and as they grow: lines of output mixed with the generated texts,
// which switch screens, set scroll regions and erase the display between
// the batches of history.
TEST(RenderDifferential, LongHistoriesMatchThePlainScreen) {
  static const std::array<const char*, 4> lines = {"\n", "12345\r\n", "\x1b[32mgreen\x1b[0m\r\n",
                                                   "a long line of output\n"};
  screenText gen(11);
  screenRenderer growing;
  std::string out;
  for (int run = 0; run < 30; ++run) {
    std::string text;
    for (int k = 0; k < 3000; ++k)
      text += gen.pick(12) == 0 ? gen.next() : lines[static_cast<std::size_t>(gen.pick(lines.size()))];
    const int cols = widths[static_cast<std::size_t>(gen.pick(widths.size()))];
    const int rows = heights[static_cast<std::size_t>(gen.pick(heights.size()))];
    const auto expected = reference::processTerminalOutput(text, cols, rows);
    ASSERT_EQ(processTerminalOutput(text, cols, rows), expected) << "run " << run << " size " << cols << "x" << rows;
    growing.render("", cols, out, rows);
    for (std::size_t cut = 0; cut < text.size(); cut += 1 + static_cast<std::size_t>(gen.pick(4000)))
      growing.renderGrown(std::string_view(text).substr(0, cut), cols, out, rows);
    growing.renderGrown(text, cols, out, rows);
    ASSERT_EQ(out, expected) << "grown, run " << run << " size " << cols << "x" << rows;
  }
}

// A renderer gives back the memory an unusual text needed, and renders the
// next text as a fresh one would.
TEST(RenderDifferential, ReuseAfterTextsBeyondWhatIsKept) {
  std::string padded;
  for (int i = 0; i < 200; ++i) padded += "\x1b[9999Cx\n";  // two million cells
  std::string clears;
  for (int i = 0; i < 5000; ++i) clears += "line " + std::to_string(i) + "\x1b[2J";
  const std::string many(300000, '\n');
  const std::vector<std::string> texts = {padded, "a\x1b[31mb", clears, "\x1b[5Cx", many + "z", "", "tail\r\n"};
  screenRenderer reused;
  std::string out;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      reused.render(texts[i], 500, out);
      EXPECT_EQ(out, processTerminalOutput(texts[i], 500)) << "text " << i;
    }
  }
}

// The renderer consumes operating-system commands as the filter removes
// them, so the run's chain may leave the filter out.
// Only what the filter's removal of a command joins differs: a lone ESC
// (with its intermediates) or a UTF-8 lead byte right before the command
// comes together with what follows it in the filtered text, while the
// renderer takes each as it stood.
bool joinsAcrossACommand(std::string_view text) {
  for (std::size_t at = text.find("\x1b]"); at != std::string_view::npos; at = text.find("\x1b]", at + 1)) {
    std::size_t before = at;
    while (before > 0 && text[before - 1] >= 0x20 && text[before - 1] <= 0x2f) --before;
    if (before > 0 && (text[before - 1] == '\x1b' || static_cast<unsigned char>(text[at - 1]) >= 0x80)) return true;
  }
  return false;
}

TEST(RenderDifferential, FilteredTextRendersTheSame) {
  screenText gen(6);
  for (int i = 0; i < 3000; ++i) {
    const auto text = gen.next();
    if (joinsAcrossACommand(text)) continue;
    const int cols = widths[static_cast<std::size_t>(gen.pick(widths.size()))];
    const int rows = heights[static_cast<std::size_t>(gen.pick(heights.size()))];
    ASSERT_EQ(processTerminalOutput(filterTerminalOutput(text), cols, rows), processTerminalOutput(text, cols, rows))
        << "text #" << i << " size " << cols << "x" << rows << ": " << ::testing::PrintToString(text);
  }
}

// A text rendered as it grows, cut anywhere (inside UTF-8 characters, escape
// sequences, commands, a pending wrap), renders each time as the whole
// text does.
TEST(RenderDifferential, GrowingTextMatchesTheWholeRendering) {
  screenText gen(7);
  screenRenderer growing;
  std::string out;
  for (int i = 0; i < 1500; ++i) {
    std::string text;
    for (int k = gen.pick(6); k >= 0; --k) text += gen.next();
    const int cols = widths[static_cast<std::size_t>(gen.pick(widths.size()))];
    const int rows = heights[static_cast<std::size_t>(gen.pick(heights.size()))];
    std::vector<std::size_t> cuts;
    for (int k = gen.pick(8); k > 0; --k)
      cuts.push_back(static_cast<std::size_t>(gen.pick(static_cast<int>(text.size()) + 1)));
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(text.size());
    // A run starts with a whole rendering, of nothing or of its first chunk.
    growing.render(i % 2 == 0 ? std::string_view() : std::string_view(text).substr(0, cuts.front()), cols, out, rows);
    for (const auto cut : cuts) {
      const std::string_view prefix = std::string_view(text).substr(0, cut);
      growing.renderGrown(prefix, cols, out, rows);
      ASSERT_EQ(out, processTerminalOutput(prefix, cols, rows))
          << "text #" << i << " cut " << cut << " size " << cols << "x" << rows;
    }
  }
}

TEST(RenderDifferential, GrowingByteByByte) {
  const std::vector<std::string> texts = {
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad\xe6\x96\x87\xe2\x82",
      "\x1b[31mred\x1b[0m \x1b[38;5;196mx\x1b[m\x1b(B tail\x1b[1",
      "abcdefg\rABC\b\bX\x1b[2;3HY\x1b[AZ\x1b"
      "7\r\nq\x1b"
      "8w\x1b[s\x1b[5B\x1b[uv",
      "\x1b]0;title\x07"
      "a\x1b]2;t\x1b\\b\x1bP+q544e\x1b\\c\x1b]0;cut",
      "1234567\r\n12345678\x1b[K9\r\n\x1b[1;1H\x1b[L\x1b[2M\x1b[3G\x1b[2@\x1b[P\x1b"
      "M\x1b"
      "D\x1b"
      "E!",
      "ab\x1b[1\nCd\x1b\x1b[\x1b\xff\xed\xa0\x80\xf4\x90\x1b",
      "1\r\n2\r\n3\x1b[?1049hA\x1b[2;3r\x1b[3H\n\nB\x1bM\x1bMC\x1b[?1049lz\x1b[1;2r\n\nD\x1b[S\x1b[2T\x1b[r\n\n\n",
      "x\x1b[?47h\x18y\x1b]0;t\x1a"
      "z\x1b[31\x18w\x1bP1\x1b\\v\x1b[?47l\x1b[>4;2mu\x1b[3d\x1b[9Cs",
  };
  screenRenderer growing;
  std::string out;
  for (const auto& [cols, rows] : {std::pair{0, 24}, {3, 2}, {7, 3}, {500, 24}}) {
    for (const auto& text : texts) {
      growing.render("", cols, out, rows);
      for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        const std::string_view prefix = std::string_view(text).substr(0, cut);
        growing.renderGrown(prefix, cols, out, rows);
        ASSERT_EQ(out, processTerminalOutput(prefix, cols, rows))
            << text << " cut " << cut << " size " << cols << "x" << rows;
      }
    }
  }
}

// A buffer that keeps only its newest bytes, rendered after every chunk
// with the bytes cut from its front, renders each time as its whole text
// does: lines of ordinary output (where the rendering continues across the
// cut) mixed with the generated texts (whose sequences may reach above the
// line and make it start again).
TEST(RenderDifferential, SlidingWindowMatchesTheWholeRendering) {
  static const std::array<const char*, 9> lines = {"12345\r\n",
                                                   "a line of output\n",
                                                   "\x1b[32mgreen\x1b[0m and plain\r\n",
                                                   "caf\xc3\xa9 \xe2\x82\xac\n",
                                                   "progress 10%\rprogress 20%\x1b[K\r\n",
                                                   "x\x1b[5Cy\x1b[2Dz\x1b[3G!\n",
                                                   "\x1b[1m\n",
                                                   "\n",
                                                   "\x1b]0;title\x07prompt$ \x1b[?2004h\n"};
  screenText gen(9);
  screenRenderer sliding;
  std::string out;
  for (int run = 0; run < 60; ++run) {
    std::string stream;
    for (int k = 0; k < 400; ++k)
      stream += gen.pick(10) == 0 ? gen.next() : lines[static_cast<std::size_t>(gen.pick(lines.size()))];
    const int cols = widths[static_cast<std::size_t>(gen.pick(widths.size()))];
    const int rows = heights[static_cast<std::size_t>(gen.pick(heights.size()))];
    const std::size_t window = 20 + static_cast<std::size_t>(gen.pick(600));
    std::size_t start = 0;
    std::size_t end = static_cast<std::size_t>(gen.pick(200));
    sliding.render(std::string_view(stream).substr(0, end), cols, out, rows);
    while (end < stream.size()) {
      end = std::min(stream.size(), end + 1 + static_cast<std::size_t>(gen.pick(gen.pick(4) == 0 ? 300 : 40)));
      const std::size_t newStart = end - std::min(end, window) > start ? end - std::min(end, window) : start;
      const std::string_view text = std::string_view(stream).substr(newStart, end - newStart);
      sliding.renderSlid(text, newStart - start, cols, out, rows);
      start = newStart;
      ASSERT_EQ(out, processTerminalOutput(text, cols, rows))
          << "run " << run << " window " << start << "-" << end << " size " << cols << "x" << rows << ": "
          << ::testing::PrintToString(std::string(text));
    }
  }
}

// A window of more line starts than the screen keeps memory for, slid by
// batches larger than the whole window, many times in a row: the screen
// starts again and gives its memory back between two renderings, which once
// read a line start from the memory it had just freed.
TEST(RenderDifferential, SlidingByBatchesLargerThanTheWindow) {
  const std::string blank(300000, '\n');
  const std::string stream = blank + "first\n" + blank + "x\n" + blank + "\x1b[32mlast\x1b[0m\n" + blank + "end";
  screenRenderer sliding;
  std::string out;
  constexpr std::size_t window = 262144;
  // Batches smaller than the window, which the screen follows, until it has
  // gone more than a window past where it started; one larger than the
  // window; a few bytes; and again.
  std::size_t start = 0;
  std::size_t end = window;
  sliding.render(std::string_view(stream).substr(0, end), 500, out);
  for (const std::size_t size : {100000, 150000, 200000, 300000, 120000, 130000, 1, 7, 250000, 260000, 90000}) {
    end = std::min(stream.size(), end + size);
    const std::size_t newStart = end > window ? end - window : 0;
    const std::string_view text = std::string_view(stream).substr(newStart, end - newStart);
    sliding.renderSlid(text, newStart - start, 500, out);
    start = newStart;
    ASSERT_EQ(out, processTerminalOutput(text, 500)) << "window " << start << "-" << end;
  }
}

// The scanner's pieces, one string each, runs of printable ASCII merged (a
// scan in parts may cut a run in two); the check that they follow each other
// and cover the text is part of the recording.
struct recordingSink {
  explicit recordingSink(std::string_view scanned) : text(scanned) {}

  std::string_view text;
  std::size_t at = 0;
  std::vector<std::string> pieces;
  bool gap = false;

  void piece(char kind, std::string_view bytes, std::size_t length) {
    if (bytes.data() != text.data() + at) gap = true;
    at += length;
    if (kind == 'p' && !pieces.empty() && pieces.back()[0] == 'p')
      pieces.back() += bytes;
    else
      pieces.push_back(kind + std::string(bytes));
  }
  void print(std::string_view run) { piece('p', run, run.size()); }
  void character(char32_t rune, std::string_view bytes) {
    piece('u', bytes, bytes.size());
    pieces.back() += "=" + std::to_string(rune);
  }
  void control(std::string_view byte) { piece('c', byte, 1); }
  void csi(std::string_view seq, std::string_view param, char final) {
    piece('s', seq, seq.size());
    if (param.data() != seq.data() + 2 || final != seq.back() || param.size() + 3 != seq.size()) gap = true;
  }
  void osc(std::string_view seq) { piece('o', seq, seq.size()); }
  void escape(std::string_view seq) { piece('e', seq, seq.size()); }
  void cutShort(escapeKind kind, std::string_view rest) {
    piece('x', rest, 1);
    pieces.back() += kind == escapeKind::csi ? "csi" : "esc";
  }
};

// A text scanned in two parts (the first stopping where its end leaves a
// piece undecided, the second going on from there once the text is whole)
// yields the pieces of one scan of the whole text, and they cover it.
TEST(ScannerDifferential, SplitScansYieldTheWholeScansPieces) {
  screenText gen(11);
  for (int i = 0; i < 3000; ++i) {
    const auto text = gen.next() + gen.next();
    recordingSink whole(text);
    ASSERT_EQ(scanTerminalOutput(text, 0, true, whole), text.size());
    ASSERT_FALSE(whole.gap) << ::testing::PrintToString(text);
    ASSERT_EQ(whole.at, text.size());
    const auto cut = static_cast<std::size_t>(gen.pick(static_cast<int>(text.size()) + 1));
    recordingSink split(text);
    const std::size_t stop = scanTerminalOutput(std::string_view(text).substr(0, cut), 0, false, split);
    ASSERT_LE(stop, cut);
    ASSERT_EQ(split.at, stop);
    scanTerminalOutput(text, stop, true, split);
    ASSERT_EQ(split.pieces, whole.pieces) << ::testing::PrintToString(text) << " cut " << cut;
  }
}

TEST(FilterDifferential, ViewOrScratchMatchesTheCopy) {
  screenText gen(2);
  std::string scratch;
  for (int i = 0; i < 2000; ++i) {
    const auto text = gen.next();
    ASSERT_EQ(filterTerminalOutput(text, scratch), filterTerminalOutput(text)) << "text #" << i;
  }
}

// Texts for the prompt steps: lines of the kinds the steps look for (marker
// lines, prompts with and without a command, echoes, probes, blank lines),
// glued together now and then.
class promptText {
 public:
  explicit promptText(unsigned seed) : rng_(seed) {}

  std::string next() {
    static const std::array<const char*, 40> lines = {"",
                                                      " ",
                                                      "\t",
                                                      "\xe3\x80\x80",
                                                      "ls",
                                                      " ls ",
                                                      "a.txt",
                                                      "seq 1 3",
                                                      "42",
                                                      "__VOREL_PROMPT__0__~/proj$ ",
                                                      "__VOREL_PROMPT__12__~$ ls",
                                                      "__VOREL_PROMPT____~$ ",
                                                      "__VOREL_PROMPT__-1__~$ ",
                                                      "x __VOREL_PROMPT__ y",
                                                      "__VOREL_PROMPT__3__",
                                                      "__VOREL_PROMPT__1__~$ __VOREL_PROMPT__2__x",
                                                      "~$ ls",
                                                      "~$ cd '/w d' && ls",
                                                      "/w d$ ",
                                                      "~/proj$ make test",
                                                      "make test",
                                                      "cd '/w d' && ls",
                                                      "C:\\work$ dir",
                                                      "Total: 5% done",
                                                      "user# echo 5% $ x",
                                                      "\x1b[31m~$ \x1b[0mls",
                                                      "\x1b[32m~$\x1b[0m ",
                                                      "Write-Output (Get-Location)",
                                                      "Write-Output",
                                                      "a$ b# c%",
                                                      "~$  \t",
                                                      "~$ cd x && y",
                                                      "100%",
                                                      "$",
                                                      "# ",
                                                      "% ",
                                                      "b  \t",
                                                      "\x18__VOREL_PROMPT__0__~$ ",
                                                      "\x1b[0m__VOREL_PROMPT__1__/w$ ls",
                                                      "out__VOREL_PROMPT__2__~$ "};
    std::string s;
    const int count = std::uniform_int_distribution<int>(1, 14)(rng_);
    for (int i = 0; i < count; ++i) {
      if (i > 0) s += '\n';
      const int parts = std::uniform_int_distribution<int>(1, 3)(rng_) == 3 ? 2 : 1;
      for (int p = 0; p < parts; ++p) s += lines[std::uniform_int_distribution<std::size_t>(0, lines.size() - 1)(rng_)];
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

struct commandPair {
  const char* command;
  const char* actual;
};
constexpr std::array<commandPair, 5> commands = {{{"ls", "ls"},
                                                  {"ls", "cd '/w d' && ls"},
                                                  {"", ""},
                                                  {"make test", "(make test) > /tmp/t.log 2>&1 < /dev/null & echo x"},
                                                  {"a.txt", "a.txt"}}};

// The shell's marker is the fixed one here: the key only makes it longer.
TEST(PromptDifferential, EachStepMatchesThePlainForm) {
  promptText gen(3);
  for (int i = 0; i < 3000; ++i) {
    const auto raw = gen.next();
    SCOPED_TRACE(::testing::Message() << "text #" << i << ": " << ::testing::PrintToString(raw));
    const auto scan = stripShellPrompts(raw, promptMarker, "7", 1);
    const auto want = reference::stripShellPrompts(raw, promptMarker, "7", 1);
    ASSERT_EQ(scan.text, want.text);
    ASSERT_EQ(scan.exitCode, want.exitCode);
    ASSERT_EQ(scan.promptCount, want.promptCount);
    // The later steps take the tagged text, as the chain hands it on.
    const auto& text = scan.text;
    for (const auto& c : commands) {
      ASSERT_EQ(stripInjectedEcho(text, c.command, c.actual), reference::stripInjectedEcho(text, c.command, c.actual))
          << c.actual;
      ASSERT_EQ(rewritePromptLine(text, c.command, c.actual), reference::rewritePromptLine(text, c.command, c.actual))
          << c.actual;
      ASSERT_EQ(prependPromptToCommand(text, c.command, c.actual),
                reference::prependPromptToCommand(text, c.command, c.actual))
          << c.actual;
    }
    ASSERT_EQ(colorizePrompts(text), reference::colorizePrompts(text));
  }
}

// The steps one after another on one reused text, as a running command
// applies them after every chunk.
TEST(PromptDifferential, TheChainInPlaceMatchesThePlainChain) {
  promptText gen(4);
  std::string text, scratch, exitCode;
  for (int i = 0; i < 3000; ++i) {
    const auto input = gen.next();
    const auto& c = commands[static_cast<std::size_t>(i) % commands.size()];
    auto want = reference::stripShellPrompts(input, promptMarker, "", 0);
    auto wantText = reference::stripInjectedEcho(want.text, c.command, c.actual);
    wantText = reference::rewritePromptLine(wantText, c.command, c.actual);
    wantText = reference::prependPromptToCommand(wantText, c.command, c.actual);
    wantText = reference::colorizePrompts(wantText);

    text = input;
    exitCode.clear();
    int promptCount = 0;
    stripShellPromptsInPlace(text, promptMarker, exitCode, promptCount);
    stripInjectedEchoInPlace(text, c.command, c.actual);
    rewritePromptLineInPlace(text, c.command, c.actual);
    prependPromptToCommandInPlace(text, c.command, c.actual);
    colorizePromptsInPlace(text, scratch);
    ASSERT_EQ(text, wantText) << "text #" << i << ": " << input;
    ASSERT_EQ(exitCode, want.exitCode);
    ASSERT_EQ(promptCount, want.promptCount);
  }
}

// A running command's rendering walked once into lines gives the lines of
// the tagged chain on the text, made valid and split (a rendering is valid
// UTF-8, which the tags rely on).
TEST(PromptDifferential, TheWalkIntoLinesMatchesTheTaggedChain) {
  const std::array<commandPair, 7> cases = {commands[0],
                                            commands[1],
                                            commands[2],
                                            commands[3],
                                            commands[4],
                                            commandPair{"printf 'a\n\nb'", "printf 'a\n\nb'"},
                                            commandPair{"ls", "Write-Output (Get-Location)"}};
  promptText gen(6);
  std::string text, scratch, exitCode, walkedCode;
  std::vector<std::string> lines;
  for (int i = 0; i < 4000; ++i) {
    const auto input = unicode::toValidUTF8(gen.next());
    const auto& c = cases[static_cast<std::size_t>(i) % cases.size()];
    text = input;
    exitCode.clear();
    int promptCount = 0;
    stripShellPromptsInPlace(text, promptMarker, exitCode, promptCount);
    stripInjectedEchoInPlace(text, c.command, c.actual);
    rewritePromptLineInPlace(text, c.command, c.actual);
    prependPromptToCommandInPlace(text, c.command, c.actual);
    colorizePromptsInPlace(text, scratch);
    if (!unicode::isValidUTF8(text)) text = unicode::toValidUTF8(text);

    walkedCode.clear();
    int walkedCount = 0;
    shellPromptLines(input, promptMarker, c.command, c.actual, lines, walkedCode, walkedCount);
    ASSERT_EQ(lines, splitOutputLines(text)) << "text #" << i << ": " << input << "\ncommand: " << c.command;
    ASSERT_EQ(walkedCode, exitCode);
    ASSERT_EQ(walkedCount, promptCount);
  }
}

TEST(SplitDifferential, RefilledListMatchesTheLines) {
  promptText gen(5);
  std::vector<std::string> lines;
  for (int i = 0; i < 2000; ++i) {
    const auto text = i % 50 == 0 ? std::string() : gen.next();
    std::vector<std::string> expected;
    for (std::size_t start = 0; !text.empty() && start <= text.size();) {
      const auto nl = std::min(text.find('\n', start), text.size());
      expected.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    splitOutputLines(text, lines);
    ASSERT_EQ(lines, expected) << "text #" << i;
  }
}

}  // namespace
}  // namespace textproc
