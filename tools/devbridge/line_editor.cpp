// The line editor, on libedit's own interface (histedit.h), which every
// libedit has.
//
// libedit reads the terminal through a function of ours, one character at a
// time: it waits for a byte together with the wake pipe and the interrupt
// pipe. Once woken it reports the end of the input, so el_gets returns and
// restores the terminal. A Ctrl-C typed at the prompt reaches us as SIGINT
// (the terminal keeps its signal keys, Ctrl-Z among them): while el_gets
// runs, an interruptSignal turns it into the character Ctrl-C, which is
// bound to clearing the line. Newer libedits read characters wide and leave
// the decoding of the bytes to us; older ones (macOS's own) take a byte.
//
// The history is saved to its file after every line entered, so that a
// session that ends badly keeps it too.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <utility>

#include <histedit.h>

#include "interrupt_signal.h"
#include "line_reader.h"

namespace devbridge {
namespace {

#if DEVBRIDGE_EDITLINE_NARROW
using elChar = char;
#else
using elChar = wchar_t;
#endif

constexpr char ctrlC = '\x03';

class lineEditor final : public lineReader {
 public:
  lineEditor(const char* program, lineEditorOptions options, const wakePipe& wake)
      : options_(std::move(options)), wake_(wake) {
    history_ = ::history_init();
    HistEvent event;
    ::history(history_, &event, H_SETSIZE, 1000);
    ::history(history_, &event, H_SETUNIQUE, 1);
    // A file that is not there yet is the first session's.
    if (!options_.historyFile.empty()) ::history(history_, &event, H_LOAD, options_.historyFile.c_str());
    // With standard output redirected, the prompt and the echo still belong on the terminal.
    out_ = ::isatty(STDOUT_FILENO) == 1 ? stdout : stderr;
    el_ = ::el_init(program, stdin, out_, stderr);
    ::el_set(el_, EL_CLIENTDATA, this);
    ::el_set(el_, EL_PROMPT, &lineEditor::promptOf);
    ::el_set(el_, EL_EDITOR, "emacs");
    ::el_set(el_, EL_HIST, ::history, history_);
    ::el_set(el_, EL_GETCFN, &lineEditor::readChar);
    // Functions are added through the wide interface: the narrow one copies
    // their name and help into wide strings that el_end never frees.
    ::el_wset(el_, EL_ADDFN, L"devbridge-interrupt", L"Clear the line being typed", &lineEditor::interruptLine);
    ::el_set(el_, EL_BIND, "^C", "devbridge-interrupt", nullptr);
    if (options_.complete) {
      ::el_wset(el_, EL_ADDFN, L"devbridge-complete", L"Complete the word", &lineEditor::completeWord);
      ::el_set(el_, EL_BIND, "^I", "devbridge-complete", nullptr);
    }
    ::el_source(el_, nullptr);  // the user's ~/.editrc
  }

  ~lineEditor() override {
    ::el_end(el_);
    ::history_end(history_);
  }

  std::optional<std::string> next() override {
    // One guard for every line a Ctrl-C abandons, so that a second Ctrl-C
    // between two of them finds it too.
    const interruptSignal interrupt;
    interrupt_ = &interrupt;
    const auto line = readLine();
    interrupt_ = nullptr;
    return line;
  }

 private:
  std::optional<std::string> readLine() {
    for (;;) {
      int count = 0;
      const char* line = ::el_gets(el_, &count);
      if (!line || count <= 0) {
        // Ctrl-D leaves the cursor after the prompt.
        std::fputc('\n', out_);
        return std::nullopt;
      }
      if (std::exchange(interrupted_, false)) continue;
      std::string text(line, static_cast<std::size_t>(count));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (text.find_first_not_of(" \t") != std::string::npos) remember(text);
      return text;
    }
  }

  static lineEditor* of(EditLine* el) {
    void* self = nullptr;
    ::el_get(el, EL_CLIENTDATA, &self);
    return static_cast<lineEditor*>(self);
  }

  static char* promptOf(EditLine* el) { return of(el)->options_.prompt.data(); }

  void remember(const std::string& text) {
    HistEvent event;
    ::history(history_, &event, H_ENTER, text.c_str());
    if (options_.historyFile.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(options_.historyFile).parent_path(), ec);
    if (::history(history_, &event, H_SAVE, options_.historyFile.c_str()) < 0 && !historyWarned_) {
      historyWarned_ = true;
      std::fprintf(stderr, "devbridge: cannot save the history to %s\n", options_.historyFile.c_str());
    }
  }

  // Ctrl-C: the line as typed stays on the screen with "^C" after it and
  // ends as if Enter had been typed (readChar types it, so that libedit
  // moves to a fresh line itself); next() drops it.
  static unsigned char interruptLine(EditLine* el, int) {
    auto* self = of(el);
    const LineInfo* li = ::el_line(el);
    ::el_cursor(el, static_cast<int>(li->lastchar - li->cursor));
    ::el_insertstr(el, "^C");
    self->interrupted_ = true;
    self->enterPending_ = true;
    return CC_REFRESH;
  }

  static unsigned char completeWord(EditLine* el, int) {
    auto* self = of(el);
    const LineInfo* li = ::el_line(el);
    const auto done =
        self->options_.complete(std::string_view(li->buffer, static_cast<std::size_t>(li->cursor - li->buffer)));
    if (!done.insert.empty()) {
      if (::el_insertstr(el, done.insert.c_str()) != 0) return CC_REFRESH_BEEP;
      return CC_REFRESH;
    }
    if (done.candidates.size() < 2) return CC_REFRESH_BEEP;
    self->list(done.candidates);
    return CC_REDISPLAY;
  }

  // The candidates below the line, in columns across the window.
  void list(const std::vector<std::string>& candidates) {
    winsize w{};
    const std::size_t cols = ::ioctl(::fileno(out_), TIOCGWINSZ, &w) == 0 && w.ws_col > 0 ? w.ws_col : 80;
    std::size_t widest = 0;
    for (const auto& c : candidates) widest = std::max(widest, c.size());
    const auto perRow = std::max<std::size_t>(1, cols / (widest + 2));
    std::string text = "\n";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      text += candidates[i];
      const bool last = (i + 1) % perRow == 0 || i + 1 == candidates.size();
      text += last ? std::string("\n") : std::string(widest + 2 - candidates[i].size(), ' ');
    }
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }

  // 1 with a character, 0 at the end of the input (or once woken), -1 on error.
  static int readChar(EditLine* el, elChar* out) {
    auto* self = of(el);
    for (;;) {
      if (std::exchange(self->enterPending_, false)) {
        *out = '\r';
        return 1;
      }
      if (self->interrupt_ && self->interrupt_->take()) {
#if !DEVBRIDGE_EDITLINE_NARROW
        self->decoding_ = {};
#endif
        *out = ctrlC;
        return 1;
      }
      const int which = self->waitInput();
      if (which == 0) return 0;
      if (which == 2) continue;
      char byte = 0;
      const auto n = ::read(STDIN_FILENO, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0 ? 0 : -1;
#if DEVBRIDGE_EDITLINE_NARROW
      *out = byte;
      return 1;
#else
      wchar_t wide = 0;
      const auto r = std::mbrtowc(&wide, &byte, 1, &self->decoding_);
      if (r == static_cast<std::size_t>(-2)) continue;  // the character goes on
      if (r == static_cast<std::size_t>(-1)) {
        // Not a character of the locale: pass the byte on rather than lose it.
        self->decoding_ = {};
        wide = static_cast<unsigned char>(byte);
      }
      *out = wide;
      return 1;
#endif
    }
  }

  // Waits for standard input, the wake pipe and the interrupt pipe: 1 when
  // standard input can be read, 2 for an interrupt, 0 once woken.
  int waitInput() const {
    pollfd fds[3] = {
        {wake_.fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}, {interrupt_ ? interrupt_->fd() : -1, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return 1;  // let the read report what is wrong with standard input
      }
      if (fds[0].revents) return 0;
      if (fds[2].revents) return 2;
      // End of input and errors show as POLLHUP or POLLERR; the read tells which.
      if (fds[1].revents) return 1;
    }
  }

  lineEditorOptions options_;
  const wakePipe& wake_;
  std::FILE* out_ = nullptr;
  EditLine* el_ = nullptr;
  History* history_ = nullptr;
  const interruptSignal* interrupt_ = nullptr;  // while el_gets runs
  bool interrupted_ = false;                    // the line ended with Ctrl-C
  bool enterPending_ = false;                   // readChar's next character is Enter
  bool historyWarned_ = false;
#if !DEVBRIDGE_EDITLINE_NARROW
  std::mbstate_t decoding_{};  // a character typed in several bytes
#endif
};

}  // namespace

std::unique_ptr<lineReader> newLineEditor(const char* program, lineEditorOptions options, const wakePipe& wake) {
  return std::make_unique<lineEditor>(program, std::move(options), wake);
}

}  // namespace devbridge
