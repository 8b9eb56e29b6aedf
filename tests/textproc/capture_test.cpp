// Real programs' output, captured on a pseudo-terminal of the given size
// (TERM=xterm-256color), rendered as a terminal shows it. Each .txt was
// checked once against a terminal emulator (tmux, fed the same bytes at the
// same size, its capture-pane with the history): the same lines once
// colours, trailing blanks and blank lines are set aside. One capture per
// kind of behaviour; the "-open" ones end while the program still runs.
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
  int rows;
  const char* what;
};

const capture captures[] = {
    {"ls", 80, 24, "ls --color=always -C: colours, columns"},
    {"git-diff", 80, 24, "git diff with colours"},
    {"grep", 80, 24, "grep --color=always -n: SGR with erase in line"},
    {"gcc", 80, 24, "a compiler error with colours and a caret line"},
    {"tput", 80, 24, "tput setaf 1 and tput sgr0: ESC ( B after SGR 0"},
    {"tqdm", 80, 24, "a progress bar of the full width redrawn with carriage returns: the pending wrap"},
    {"full-width", 500, 24, "printf '\\r%0500d' 1 2 3 at 500 columns"},
    {"apt", 80, 40, "apt-get install with its progress line kept apart by ESC 7 and ESC 8"},
    {"apt-region", 80, 14,
     "apt-get install of four packages: the lines scroll within a region (CSI 0;13r) above the progress line, "
     "which the end erases"},
    {"apt-open", 80, 14, "the same while it runs: the progress line below the lines"},
    {"less", 80, 24, "less -X -F on a short file: keypad modes ESC = and ESC >"},
    {"less-screen", 80, 24, "echo before; less on 200 lines, a page down, G, q; echo after: the alternate screen"},
    {"less-open", 80, 24, "the same while less shows its second page"},
    {"vim", 80, 12, "vim deleting a line with CSI M (no alternate screen)"},
    {"vim-edit", 80, 24,
     "echo before; vim -u NONE on 200 lines: j to line 31 (scrolling in CSI 1;23r), dd, Ctrl-E, Ctrl-Y, :wq; "
     "echo after"},
    {"vim-open", 80, 24, "the same before :wq"},
    {"top", 500, 24,
     "top -n 3 -p of one process at the sessions' size: frames drawn over each other, no alternate screen"},
    {"cjk", 80, 24, "Chinese, Japanese and Korean text"},
    {"man", 80, 24, "a manual page with overstrike (backspace) bold and underline"},
};

std::string readCapture(const std::string& file) {
  std::ifstream in(std::string(TEXTPROC_CAPTURES) + "/" + file, std::ios::binary);
  EXPECT_TRUE(in) << file;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ScreenCaptures, RenderAsATerminalShowsThem) {
  for (const auto& c : captures) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.what);
    const auto raw = readCapture(std::string(c.name) + ".raw");
    const auto shown = readCapture(std::string(c.name) + ".txt");
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(processTerminalOutput(raw, c.cols, c.rows), shown);

    // As a run renders it: after every read of the pseudo-terminal.
    screenRenderer growing;
    std::string out;
    for (std::size_t end = 0; end < raw.size(); end += 61)
      growing.renderGrown(std::string_view(raw).substr(0, end), c.cols, out, c.rows);
    growing.renderGrown(raw, c.cols, out, c.rows);
    EXPECT_EQ(out, shown);
  }
}

}  // namespace
}  // namespace textproc
