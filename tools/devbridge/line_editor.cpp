// The line editor, on libedit's own interface (histedit.h), which every
// libedit has.
//
// libedit reads the terminal through a function of ours, one character at a
// time: it waits for a byte together with the wake pipe, and reports the end
// of the input once woken, so el_gets returns and restores the terminal.
// Newer libedits take that character wide and leave the decoding of the
// bytes to us; older ones (macOS's own) take it as a byte.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>

#include <histedit.h>

#include "line_reader.h"

namespace devbridge {
namespace {

#if DEVBRIDGE_EDITLINE_NARROW
using elChar = char;
#else
using elChar = wchar_t;
#endif

class lineEditor final : public lineReader {
 public:
  lineEditor(const char* program, std::string prompt, const wakePipe& wake)
      : prompt_(std::move(prompt)), wake_(wake) {
    history_ = ::history_init();
    HistEvent event;
    ::history(history_, &event, H_SETSIZE, 1000);
    ::history(history_, &event, H_SETUNIQUE, 1);
    // With standard output redirected, the prompt and the echo still belong on the terminal.
    el_ = ::el_init(program, stdin, ::isatty(STDOUT_FILENO) == 1 ? stdout : stderr, stderr);
    ::el_set(el_, EL_CLIENTDATA, this);
    ::el_set(el_, EL_PROMPT, &lineEditor::promptOf);
    ::el_set(el_, EL_EDITOR, "emacs");
    ::el_set(el_, EL_HIST, ::history, history_);
    ::el_set(el_, EL_GETCFN, &lineEditor::readChar);
    ::el_source(el_, nullptr);  // the user's ~/.editrc
  }

  ~lineEditor() override {
    ::el_end(el_);
    ::history_end(history_);
  }

  std::optional<std::string> next() override {
    int count = 0;
    const char* line = ::el_gets(el_, &count);
    if (!line || count <= 0) {
      // Ctrl-D leaves the cursor after the prompt.
      std::fputc('\n', stdout);
      return std::nullopt;
    }
    std::string text(line, static_cast<std::size_t>(count));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.find_first_not_of(" \t") != std::string::npos) {
      HistEvent event;
      ::history(history_, &event, H_ENTER, text.c_str());
    }
    return text;
  }

 private:
  static lineEditor* of(EditLine* el) {
    void* self = nullptr;
    ::el_get(el, EL_CLIENTDATA, &self);
    return static_cast<lineEditor*>(self);
  }

  static char* promptOf(EditLine* el) { return of(el)->prompt_.data(); }

  // 1 with a character, 0 at the end of the input (or once woken), -1 on error.
  static int readChar(EditLine* el, elChar* out) {
    auto* self = of(el);
    for (;;) {
      if (!waitReadable(STDIN_FILENO, self->wake_)) return 0;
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

  std::string prompt_;
  const wakePipe& wake_;
  EditLine* el_ = nullptr;
  History* history_ = nullptr;
#if !DEVBRIDGE_EDITLINE_NARROW
  std::mbstate_t decoding_{};  // a character typed in several bytes
#endif
};

}  // namespace

std::unique_ptr<lineReader> newLineEditor(const char* program, std::string prompt, const wakePipe& wake) {
  return std::make_unique<lineEditor>(program, std::move(prompt), wake);
}

}  // namespace devbridge
