// Real programs' output, captured on a pseudo-terminal of the given width,
// rendered as a terminal shows it. Each .txt was checked once against a
// terminal emulator (tmux, fed the same bytes at the same size): the same
// lines once colours, trailing blanks and blank lines are set aside. One
// capture per kind of behaviour.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "textproc/screen.h"

namespace textproc {
namespace {

struct capture {
  const char* name;
  int cols;
  const char* what;
};

const capture captures[] = {
    {"ls", 80, "ls --color=always -C: colours, columns"},
    {"git-diff", 80, "git diff with colours"},
    {"grep", 80, "grep --color=always -n: SGR with erase in line"},
    {"gcc", 80, "a compiler error with colours and a caret line"},
    {"tput", 80, "tput setaf 1 and tput sgr0: ESC ( B after SGR 0"},
    {"tqdm", 80, "a progress bar of the full width redrawn with carriage returns: the pending wrap"},
    {"full-width", 500, "printf '\\r%0500d' 1 2 3 at 500 columns"},
    {"apt", 80, "apt-get install with its progress line kept apart by ESC 7 and ESC 8"},
    {"less", 80, "less -X -F on a short file: keypad modes ESC = and ESC >"},
    {"vim", 80, "vim deleting a line with CSI M (no scroll regions)"},
    {"cjk", 80, "Chinese, Japanese and Korean text"},
    {"man", 80, "a manual page with overstrike (backspace) bold and underline"},
};

std::string readCapture(const std::string& file) {
  std::ifstream in(std::string(TEXTPROC_CAPTURES) + "/" + file, std::ios::binary);
  EXPECT_TRUE(in) << file;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Captures, RenderAsATerminalShowsThem) {
  for (const auto& c : captures) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.what);
    const auto raw = readCapture(std::string(c.name) + ".raw");
    const auto shown = readCapture(std::string(c.name) + ".txt");
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(processTerminalOutput(raw, c.cols), shown);

    // As a run renders it: after every read of the pseudo-terminal.
    screenRenderer growing;
    std::string out;
    for (std::size_t end = 0; end < raw.size(); end += 61)
      growing.renderGrown(std::string_view(raw).substr(0, end), c.cols, out);
    growing.renderGrown(raw, c.cols, out);
    EXPECT_EQ(out, shown);
  }
}

}  // namespace
}  // namespace textproc
