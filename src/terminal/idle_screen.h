// What a shell prints while no command runs in it (a line or keys typed
// into it, a background job), kept as a terminal shows it: the raw output
// from the prompt the shell showed last, rendered like a run's output
// (prompts without their markers, in green).
//
// Invariants: at most maxRawOutputBuffer raw bytes, the newest.
//
// Thread safety: none; the session keeps it under its output lease.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace terminal {

class idleScreen {
 public:
  // seed: the prompt the screen begins with (may be empty).
  explicit idleScreen(std::string seed) : raw_(std::move(seed)) {}

  void append(std::string_view bytes);
  // The rendered lines at cols columns for a shell whose prompts begin with
  // marker; null when they show nothing but prompts waiting for input.
  std::shared_ptr<const std::vector<std::string>> render(int cols, std::string_view marker) const;

 private:
  std::string raw_;
};

// The tail of a shell's output from a prompt marker on is the whole prompt
// with nothing after it: no line break, and after the separator "$ " that
// ends every managed prompt nothing but escape sequences.
bool endsAtPrompt(std::string_view fromMarker);

}  // namespace terminal
