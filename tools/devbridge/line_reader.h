// Where the console's lines come from: a line editor with history when
// standard input is a terminal, plain lines from a pipe or a file otherwise.
//
// Both wait for input together with a wake pipe: once a byte has been
// posted to it (from the stop signal, on another thread), every wait in
// progress or to come ends at once as if the input had ended, since nobody
// takes the byte. So a stop is never held up by a read that blocks.
//
// Thread safety: a reader belongs to the console's thread; the wake pipe's
// post may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/fd.h"

namespace devbridge {

using process::wakePipe;

// Waits until fd is readable or wake fires; false when woken.
bool waitReadable(int fd, const wakePipe& wake);

class lineReader {
 public:
  virtual ~lineReader() = default;
  // The next line without its line ending; nothing at the end of the input
  // or once woken.
  virtual std::optional<std::string> next() = 0;
};

// Lines from fd, read as they come; a last line without a line feed counts.
std::unique_ptr<lineReader> newPlainReader(int fd, const wakePipe& wake);

// What Tab does with the line up to the cursor: insert text there, and when
// that leaves a choice, list the candidates.
struct completion {
  std::string insert;
  std::vector<std::string> candidates;
};
using completer = std::function<completion(std::string_view lineBeforeCursor)>;

struct lineEditorOptions {
  std::string prompt;
  std::string historyFile;  // loaded at the start, saved after every line; empty: none
  completer complete;       // may be empty
};

// A line editor on the terminal of standard input and output, with the
// prompt, emacs key bindings, ~/.editrc, Tab completion and a history of the
// lines entered kept in a file. Ctrl-C clears the line being typed, however
// often; Ctrl-D on an empty line ends the input.
std::unique_ptr<lineReader> newLineEditor(const char* program, lineEditorOptions options, const wakePipe& wake);

}  // namespace devbridge
